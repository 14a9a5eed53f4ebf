/*
 * Keeps the executing and finished flags of an operation that outlives its main(). start() either
 * finishes a cancelled operation on the spot or marks it executing and calls main();
 * finishWithError() later runs the completion and marks it done. One recursive lock guards both
 * flags and the completion.
 */
#include "kit/FABAsyncOperation.h"

FABAsyncOperation::FABAsyncOperation() = default;

bool FABAsyncOperation::isExecuting() const {
  std::lock_guard lock(lock_);
  return internalExecuting_;
}

bool FABAsyncOperation::isFinished() const {
  std::lock_guard lock(lock_);
  return internalFinished_;
}

void FABAsyncOperation::start() {
  if (checkForCancellation()) return;
  markStarted();
  main();
}

void FABAsyncOperation::finishWithError(const os::ErrorPtr& error) {
  // The getter returns a copy taken under the lock, so the completion runs with the lock free and
  // may replace or clear itself. Each call runs it again, so a subclass should finish once.
  if (auto completion = asyncCompletion()) completion(error);
  markDone();
}

FABAsyncOperation::AsyncCompletion FABAsyncOperation::asyncCompletion() const {
  std::lock_guard lock(lock_);
  return asyncCompletion_;
}

void FABAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
  std::lock_guard lock(lock_);
  asyncCompletion_ = std::move(completion);
}

void FABAsyncOperation::changeValueForKey(const std::string& key,
                                          const std::function<void()>& block) {
  willChangeValueForKey(key);
  block();
  didChangeValueForKey(key);
}

void FABAsyncOperation::lock(const std::function<void()>& block) {
  std::lock_guard lock(lock_);
  block();
}

bool FABAsyncOperation::checkForCancellation() {
  if (!isCancelled()) return false;
  markDone();
  return true;
}

void FABAsyncOperation::unlockedMarkFinished() {
  changeValueForKey("isFinished", [this] { internalFinished_ = true; });
}

void FABAsyncOperation::unlockedMarkStarted() {
  changeValueForKey("isExecuting", [this] { internalExecuting_ = true; });
}

void FABAsyncOperation::unlockedMarkComplete() {
  changeValueForKey("isExecuting", [this] { internalExecuting_ = false; });
}

void FABAsyncOperation::markStarted() {
  lock([this] { unlockedMarkStarted(); });
}

// Both changes happen under one hold of the lock, so another thread cannot read the state between
// them, neither executing nor finished. An operation cancelled before its start also passes
// through here, with executing already false.
void FABAsyncOperation::markDone() {
  lock([this] {
    unlockedMarkComplete();
    unlockedMarkFinished();
  });
}
