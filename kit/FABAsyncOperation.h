// FABAsyncOperation: the base of the kit framework's operations whose work
// ends after main() has returned (a request finishes later, elsewhere).
//
// What a caller may rely on:
//  - Subclasses override main() and call finishWithError() once their work
//    has ended (null on success). asyncCompletion, when set, is called with
//    that error before the operation is marked finished, so it runs while
//    the operation still counts as executing.
//  - An operation cancelled before it starts finishes without running
//    main() and never reports executing. cancel() of a running operation
//    only marks it; the subclass decides when to finish.
//  - Every change of the executing and finished flags is wrapped in
//    will/did change notifications for "isExecuting" / "isFinished", sent
//    while the operation's recursive lock is held (an observer may read the
//    flags on the notifying thread).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "os/dispatch/Operation.h"
#include "os/foundation/Error.h"

class FABAsyncOperation : public os::dispatch::Operation {
 public:
  using AsyncCompletion = std::function<void(const os::ErrorPtr& error)>;

  FABAsyncOperation();
  bool isAsynchronous() const final { return true; }
  bool isExecuting() const final;
  bool isFinished() const final;
  void start() final;

  void finishWithError(const os::ErrorPtr& error);
  AsyncCompletion asyncCompletion() const;
  void setAsyncCompletion(AsyncCompletion completion);

 protected:
  void changeValueForKey(const std::string& key, const std::function<void()>& block);
  void lock(const std::function<void()>& block);
  bool checkForCancellation();
  void markStarted();
  void markDone();

 private:
  void unlockedMarkFinished();
  void unlockedMarkStarted();
  void unlockedMarkComplete();

  // Re-entrant by design: the state notifications are sent with it held,
  // and an observer may read the flags (or lock() again) on that thread.
  mutable std::recursive_mutex lock_;
  bool internalExecuting_ = false;
  bool internalFinished_ = false;
  AsyncCompletion asyncCompletion_;
};
