// FABCompoundOperation: runs a list of asynchronous operations as one, which
// finishes once all of them have finished.
//
// What a caller may rely on:
//  - Each sub-operation's own asyncCompletion and completion block still run,
//    one at a time on the compound operation's counting queue, before the
//    compound operation counts that sub-operation.
//  - The compound operation finishes once, after its last sub-operation:
//    without error when all succeeded, else with code 4294967293 in
//    kFABCompoundOperationErrorDomain carrying every sub-operation's error
//    (in the order they failed) under kFABCompoundOperationUnderlyingErrorsKey.
//  - Cancelled while running, it finishes at once with code 4294967294 and
//    "<name> cancelled"; cancelled before it started, it finishes through
//    start() without calling its asyncCompletion, and its sub-operations
//    still run as cancelled operations.
//  - With an empty list it finishes at once, without error (nothing would
//    ever finish it otherwise).
//  - cancel() waits on the counting queue: never call it from a block that
//    runs there.
#pragma once

#include <memory>
#include <vector>

#include "kit/FABAsyncOperation.h"
#include "os/dispatch/Dispatch.h"

inline constexpr const char* kFABCompoundOperationErrorDomain = "io.dezudo.compound-operation";
inline constexpr const char* kFABCompoundOperationUnderlyingErrorsKey =
    "io.dezudo.compound-operation.underlying-errors";
inline constexpr int64_t kFABCompoundOperationErrorCodeCancelled = 4294967294LL;
inline constexpr int64_t kFABCompoundOperationErrorCodeSubOperationFailed = 4294967293LL;

class FABCompoundOperation : public FABAsyncOperation {
 public:
  FABCompoundOperation();
  void setOperations(std::vector<std::shared_ptr<FABAsyncOperation>> operations);
  std::vector<std::shared_ptr<FABAsyncOperation>> operations() const;
  void main() override;
  void cancel() override;

  uint64_t completedOperations() const;
  os::Array errors() const;

 private:
  void injectCompoundAsyncCompletionInOperation(const std::shared_ptr<FABAsyncOperation>& op);
  void injectCompoundSyncCompletionInOperation(const std::shared_ptr<FABAsyncOperation>& op);
  void updateCompletionCountsWithError(const os::ErrorPtr& error);
  void attemptCompoundCompletion();

  std::vector<std::shared_ptr<FABAsyncOperation>> operations_;
  std::unique_ptr<os::dispatch::OperationQueue> compoundQueue_;
  uint64_t completedOperations_ = 0;
  std::vector<os::ErrorPtr> errors_;
  os::dispatch::QueuePtr countingQueue_;
};
