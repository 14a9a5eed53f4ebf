// FIRRetryHelper: schedules the protocol client's connection attempts with
// exponential back-off and jitter on a dispatch queue (and so on the dispatch
// clock). At most one attempt is pending; a newer retry() replaces it.
//
// What a caller may rely on:
//  - The first retry(), and the first after signalSuccess(), runs at once
//    (after a zero delay on the queue).
//  - After failures the base delay runs minimum, minimum x exponent, ... up to
//    the maximum; each wait lies in [(1 - jitter) x base, base).
//  - cancel() drops the pending attempt and restarts the base at the minimum
//    without making the next attempt immediate.
//  - All calls come on the helper's queue, where the attempts run too.
#pragma once

#include <functional>
#include <memory>

#include "os/dispatch/Dispatch.h"

class FIRRetryHelperTask {
 public:
  explicit FIRRetryHelperTask(std::function<void()> block) : block_(std::move(block)) {}
  bool isCanceled() const { return !block_; }
  void cancel() { block_ = nullptr; }
  void execute() {
    if (block_) block_();
  }

 private:
  std::function<void()> block_;
};

class FIRRetryHelper {
 public:
  FIRRetryHelper(os::dispatch::QueuePtr dispatchQueue, double minRetryDelayAfterFailure,
                 double maxRetryDelay, double retryExponent, double jitterFactor);
  ~FIRRetryHelper();
  FIRRetryHelper(const FIRRetryHelper&) = delete;
  FIRRetryHelper& operator=(const FIRRetryHelper&) = delete;

  void retry(std::function<void()> block);
  void signalSuccess();
  void cancel();

  // For tests: the base delay of the last scheduled attempt (0 = none).
  double currentRetryDelay() const { return currentRetryDelay_; }
  // The wait of the last scheduled attempt, jitter applied.
  double lastScheduledDelay() const { return lastDelay_; }

 private:
  bool lastWasSuccess_ = true;
  os::dispatch::QueuePtr dispatchQueue_;
  double minRetryDelayAfterFailure_;
  double maxRetryDelay_;
  double retryExponent_;
  double jitterFactor_;
  double currentRetryDelay_ = 0;
  double lastDelay_ = 0;
  std::shared_ptr<FIRRetryHelperTask> scheduledRetry_;
};
