// os::dispatch::Operation: a unit of work as an object, the way operation
// queues run it: it can be cancelled, depend on other operations, carry a
// completion block, and tell observers when its executing, finished, ready
// and cancelled states change.
//
// What a caller may rely on:
//  - A plain operation (isAsynchronous() false) runs main() inside start()
//    and is finished when start() returns. An asynchronous subclass
//    overrides start() (or builds on one that does), may return from it
//    before its work is done, and reports the end itself by changing
//    isFinished() between willChangeValueForKey("isFinished") and
//    didChangeValueForKey("isFinished").
//  - start() of an operation that is cancelled before it begins finishes it
//    at once without running main(), and it never reports executing.
//  - Observers added with addObserver() hear every will/did change, for the
//    keys "isExecuting", "isFinished", "isReady" and "isCancelled", on the
//    thread that makes the change, while the subclass still holds whatever
//    lock it changes the state under.
//  - The completion block runs once, on a worker thread, after the
//    operation has become finished (whether or not a queue ran it).
//  - isReady() is true when every dependency has finished, or once the
//    operation is cancelled (a cancelled operation ignores its dependencies).
//  - An OperationQueue starts an operation only when it is ready and a slot
//    is free; a slot stays taken until the operation is finished, so an
//    asynchronous operation holds its slot after start() returns. Time spent
//    waiting on I/O after start() returns does not count as queue activity
//    under VirtualTime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"

namespace os::dispatch {

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  virtual void start();
  virtual void main() {}
  virtual void cancel();

  bool isCancelled() const;
  virtual bool isExecuting() const;
  virtual bool isFinished() const;
  virtual bool isAsynchronous() const { return false; }
  bool isConcurrent() const { return isAsynchronous(); }
  bool isReady() const;

  // Adding a dependency on itself, or one that is already there, does nothing.
  void addDependency(const std::shared_ptr<Operation>& operation);
  void removeDependency(const std::shared_ptr<Operation>& operation);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  void setCompletionBlock(Block block);
  Block completionBlock() const;
  void setName(std::string name);
  std::string name() const;

  // Blocks the calling thread (real time) until the operation is finished.
  void waitUntilFinished();

  // Observation. `prior` is true for the will-change call.
  using Observer = std::function<void(Operation& operation, const std::string& key, bool prior)>;
  uint64_t addObserver(Observer observer);
  void removeObserver(uint64_t token);
  void willChangeValueForKey(const std::string& key);
  void didChangeValueForKey(const std::string& key);

  // For queues: called after each change of "isFinished", "isReady" or
  // "isCancelled" (no lock held by the operation itself). Listeners live as
  // long as the operation.
  void addStateListener(std::function<void()> listener);

 private:
  void finishedChanged();
  void notifyListeners();

  // Re-entrant by design: a subclass may send the will/did notifications
  // with it held, and an observer reads the state back on that thread.
  mutable std::recursive_mutex mu_;
  bool cancelled_ = false;
  bool executing_ = false;
  bool finished_ = false;
  bool completionRan_ = false;
  std::string name_;
  Block completion_;
  std::vector<std::shared_ptr<Operation>> dependencies_;
  std::vector<std::pair<uint64_t, Observer>> observers_;
  uint64_t nextToken_ = 1;
  std::vector<std::function<void()>> listeners_;
};
using OperationPtr = std::shared_ptr<Operation>;

// An operation that runs one block.
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> make(Block block);
  explicit BlockOperation(Block block) : block_(std::move(block)) {}
  void main() override {
    if (block_) block_();
  }

 private:
  Block block_;
};

}  // namespace os::dispatch
