/*
 * Runs sub-operations on a private queue and finishes itself when their results add up. main()
 * wraps the two callbacks of each sub-operation: the async completion records success or failure,
 * and the completion block then checks whether the whole is done. The counters and the error list
 * are touched only on the serial counting queue, which also runs the wrapped callbacks. Cancelling
 * takes a shortcut through the same check.
 */
#include "kit/FABCompoundOperation.h"

namespace {

// Dereferences the error, so it must not be null; errors_ only ever receives non-null ones.
os::Value errorAsValue(const os::ErrorPtr& error) {
  return os::Dictionary{
      {"domain", error->domain}, {"code", error->code}, {"userInfo", error->userInfo}};
}

}  // namespace

FABCompoundOperation::FABCompoundOperation()
    : compoundQueue_(std::make_unique<os::dispatch::OperationQueue>("io.dezudo.compound")),
      countingQueue_(os::dispatch::Queue::serial("io.dezudo.compound.counting")) {}

// Call this before the start: main() wraps and queues the list as it stands, and the completion
// check compares against its size.
void FABCompoundOperation::setOperations(
    std::vector<std::shared_ptr<FABAsyncOperation>> operations) {
  operations_ = std::move(operations);
}

std::vector<std::shared_ptr<FABAsyncOperation>> FABCompoundOperation::operations() const {
  return operations_;
}

uint64_t FABCompoundOperation::completedOperations() const {
  uint64_t out = 0;
  countingQueue_->sync([&] { out = completedOperations_; });
  return out;
}

os::Array FABCompoundOperation::errors() const {
  os::Array out;
  countingQueue_->sync([&] {
    for (const auto& e : errors_) out.push_back(errorAsValue(e));
  });
  return out;
}

void FABCompoundOperation::main() {
  if (operations_.empty()) {
    finishWithError(nullptr);
    return;
  }
  // A sub-operation may end before the next one is queued. That cannot finish the compound early,
  // as the check uses the size of the full list.
  for (const auto& op : operations_) {
    injectCompoundAsyncCompletionInOperation(op);
    injectCompoundSyncCompletionInOperation(op);
    compoundQueue_->addOperation(op);
  }
}

void FABCompoundOperation::cancel() {
  // With nothing queued, the sub-operations are cancelled first and then queued, so that each
  // passes through start() and is marked finished without its main(). The compound itself is only
  // marked cancelled here.
  if (compoundQueue_->operationCount() == 0) {
    for (const auto& op : operations_) op->cancel();
    std::vector<os::dispatch::OperationPtr> ops(operations_.begin(), operations_.end());
    compoundQueue_->addOperations(ops, false);
    FABAsyncOperation::cancel();
    return;
  }
  compoundQueue_->cancelAllOperations();
  // Marked cancelled before the attempt, so that the attempt finishes the
  // compound operation now rather than at its next sub-operation's end.
  FABAsyncOperation::cancel();
  countingQueue_->sync([this] { attemptCompoundCompletion(); });
}

void FABCompoundOperation::injectCompoundAsyncCompletionInOperation(
    const std::shared_ptr<FABAsyncOperation>& op) {
  auto previous = op->asyncCompletion();
  // The compound owns its sub-operations, so a strong reference in their callbacks would form a
  // cycle. shared_from_this() requires that the compound is itself held by a shared_ptr.
  std::weak_ptr<FABCompoundOperation> weak =
      std::static_pointer_cast<FABCompoundOperation>(shared_from_this());
  op->setAsyncCompletion([weak, previous](const os::ErrorPtr& error) {
    auto self = weak.lock();
    if (!self) return;
    // This block must end before the count is updated, since the update does its own sync on the
    // same serial queue.
    if (previous) self->countingQueue_->sync([&] { previous(error); });
    self->updateCompletionCountsWithError(error);
  });
}

void FABCompoundOperation::injectCompoundSyncCompletionInOperation(
    const std::shared_ptr<FABAsyncOperation>& op) {
  auto previous = op->completionBlock();
  std::weak_ptr<FABCompoundOperation> weak =
      std::static_pointer_cast<FABCompoundOperation>(shared_from_this());
  op->setCompletionBlock([weak, previous] {
    auto self = weak.lock();
    if (!self) return;
    if (previous) self->countingQueue_->sync(previous);
    self->countingQueue_->sync([&] { self->attemptCompoundCompletion(); });
  });
}

void FABCompoundOperation::updateCompletionCountsWithError(const os::ErrorPtr& error) {
  countingQueue_->sync([&] {
    if (error) {
      errors_.push_back(error);
    } else {
      ++completedOperations_;
    }
  });
}

// Runs on the counting queue, and so does the compound's own asyncCompletion when called from
// here; that completion must not call completedOperations(), errors() or cancel(), which would
// wait on the queue they occupy.
void FABCompoundOperation::attemptCompoundCompletion() {
  // Sub-operations that end after a cancellation still arrive here; this check keeps the compound
  // from finishing twice.
  if (isFinished()) return;
  if (isCancelled()) {
    finishWithError(os::makeError(kFABCompoundOperationErrorDomain,
                                  kFABCompoundOperationErrorCodeCancelled,
                                  {{os::kLocalizedDescriptionKey, name() + " cancelled"}}));
    setAsyncCompletion(nullptr);
    return;
  }
  // Failures count as ended too: of three sub-operations, two successes and one error give 2 + 1 =
  // 3, and the compound finishes with that one error as the underlying list.
  if (completedOperations_ + errors_.size() != operations_.size()) return;
  if (errors_.empty()) {
    finishWithError(nullptr);
    return;
  }
  os::Array underlying;
  for (const auto& e : errors_) underlying.push_back(errorAsValue(e));
  finishWithError(os::makeError(kFABCompoundOperationErrorDomain,
                                kFABCompoundOperationErrorCodeSubOperationFailed,
                                {{kFABCompoundOperationUnderlyingErrorsKey, underlying}}));
}
