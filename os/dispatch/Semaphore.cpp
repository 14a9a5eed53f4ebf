#include <chrono>

#include "os/dispatch/Internal.h"

namespace os::dispatch {

struct Semaphore::State {
  std::mutex mu;
  std::condition_variable cv;
  long value = 0;
};

Semaphore::Semaphore(long value) : s_(std::make_unique<State>()) {
  s_->value = value;
}
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  // Notify under the lock: a waiter that wakes may destroy the semaphore as
  // soon as it can take the lock.
  std::lock_guard lock(s_->mu);
  ++s_->value;
  s_->cv.notify_one();
}

bool Semaphore::wait(double timeoutSeconds) {
  std::unique_lock lock(s_->mu);
  auto available = [&] { return s_->value > 0; };
  if (timeoutSeconds < 0) {
    s_->cv.wait(lock, available);
  } else if (!s_->cv.wait_for(lock, std::chrono::nanoseconds(secondsToNanos(timeoutSeconds)),
                              available)) {
    return false;
  }
  --s_->value;
  return true;
}

}  // namespace os::dispatch
