/*
 * Runs a block on the dispatch queue after a wait that depends on how earlier attempts went.
 * retry() works out the wait, wraps the block in a task and gives the queue a step that holds it;
 * through that shared task a later retry(), cancel() or the destructor disarms a step already
 * queued. signalSuccess() makes the next wait zero.
 */
#include "Rudivoze/Database/core/FIRRetryHelper.h"

#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FUtilities.h"

FIRRetryHelper::FIRRetryHelper(os::dispatch::QueuePtr dispatchQueue,
                               double minRetryDelayAfterFailure, double maxRetryDelay,
                               double retryExponent, double jitterFactor)
    : dispatchQueue_(std::move(dispatchQueue)),
      minRetryDelayAfterFailure_(minRetryDelayAfterFailure),
      maxRetryDelay_(maxRetryDelay),
      retryExponent_(retryExponent),
      jitterFactor_(jitterFactor) {}

void FIRRetryHelper::retry(std::function<void()> block) {
  if (scheduledRetry_) {
    FFDebug("I-RDB054001", "Canceling existing retry attempt");
    scheduledRetry_->cancel();
    scheduledRetry_.reset();
  }
  double delay;
  if (lastWasSuccess_) {
    delay = 0;
  } else {
    // Zero marks a fresh series, so it starts at the minimum; multiplying zero would never grow.
    if (currentRetryDelay_ == 0) {
      currentRetryDelay_ = minRetryDelayAfterFailure_;
    } else {
      double next = currentRetryDelay_ * retryExponent_;
      currentRetryDelay_ = next < maxRetryDelay_ ? next : maxRetryDelay_;
    }
    // With jitter 0.7 and base 10 the fixed part is 3; a random 0.5 adds 3.5, giving 6.5.
    delay = (1 - jitterFactor_) * currentRetryDelay_ +
            jitterFactor_ * currentRetryDelay_ * FUtilities::randomDouble();
    FFDebug("I-RDB054002", "Scheduling retry in %fs", delay);
  }
  lastDelay_ = delay;
  // Failure is assumed until signalSuccess() says otherwise.
  lastWasSuccess_ = false;
  auto task = std::make_shared<FIRRetryHelperTask>(std::move(block));
  scheduledRetry_ = task;
  // Truncated to whole nanoseconds, as the delay is handed to the clock.
  const double nanos = static_cast<double>(static_cast<int64_t>(delay * 1e9));
  dispatchQueue_->after(nanos / 1e9, [this, task] {
    if (task->isCanceled()) return;
    // Cleared before the block runs: a retry() from inside the block would otherwise cancel, and
    // so empty, the function being executed.
    if (scheduledRetry_ == task) scheduledRetry_.reset();
    task->execute();
  });
}

FIRRetryHelper::~FIRRetryHelper() {
  // The scheduled step checks its task before it touches the helper.
  if (scheduledRetry_) scheduledRetry_->cancel();
}

void FIRRetryHelper::signalSuccess() {
  lastWasSuccess_ = true;
  currentRetryDelay_ = 0;
}

void FIRRetryHelper::cancel() {
  if (scheduledRetry_) {
    FFDebug("I-RDB054003", "Canceling existing retry attempt");
    scheduledRetry_->cancel();
    scheduledRetry_.reset();
  } else {
    FFDebug("I-RDB054004", "No existing retry attempt to cancel");
  }
  currentRetryDelay_ = 0;
}
