/*
 * Passes a delayed task either to the installed replacement or to the queue's own timer; the mutex
 * guards the stored replacement.
 */
#include "auth/FIRAuthDispatcher.h"

#include <cmath>
#include <cstdint>

FIRAuthDispatcher& FIRAuthDispatcher::sharedInstance() {
  static FIRAuthDispatcher* instance = new FIRAuthDispatcher();
  return *instance;
}

void FIRAuthDispatcher::setDispatchAfterImplementation(
    FIRAuthDispatchAfterImplementation implementation) {
  std::lock_guard<std::mutex> lock(mu_);
  implementation_ = std::move(implementation);
}

FIRAuthDispatchAfterImplementation FIRAuthDispatcher::dispatchAfterImplementation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return implementation_;
}

void FIRAuthDispatcher::dispatchAfterDelay(double delay, const os::dispatch::QueuePtr& queue,
                                           os::dispatch::Block task) {
  // Works on a copy, so the lock is already released when the replacement runs and may call back
  // into this object.
  FIRAuthDispatchAfterImplementation implementation = dispatchAfterImplementation();
  if (implementation) {
    implementation(delay, queue, std::move(task));
    return;
  }
  double nanos = delay * 1e9;
  // Negative and NaN delays become 0, and 1.5e-9 seconds becomes 1 nanosecond. Positive infinity
  // is raised to INT64_MAX below.
  int64_t whole = nanos > 0 && std::isfinite(nanos) ? static_cast<int64_t>(nanos) : 0;
  if (!std::isfinite(nanos) && nanos > 0) whole = INT64_MAX;
  queue->after(static_cast<double>(whole) / 1e9, std::move(task));
}
