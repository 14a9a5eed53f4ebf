#include <chrono>

#include "os/dispatch/Internal.h"

namespace os::dispatch {

struct Group::State {
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  std::vector<std::pair<QueuePtr, Block>> notifications;

  void leave() {
    std::vector<std::pair<QueuePtr, Block>> due;
    {
      std::lock_guard lock(mu);
      if (count == 0) detail::fatal("os::dispatch: Group::leave() without a matching enter()");
      if (--count > 0) return;
      due.swap(notifications);
      // Under the lock: a waiter may destroy the group once it can lock.
      cv.notify_all();
    }
    for (auto& [queue, block] : due) queue->async(std::move(block));
  }
};

Group::Group() : s_(std::make_shared<State>()) {}
Group::~Group() = default;

void Group::enter() {
  std::lock_guard lock(s_->mu);
  ++s_->count;
}

void Group::leave() {
  s_->leave();
}

void Group::async(const QueuePtr& queue, Block block) {
  enter();
  // The state, not the Group, rides with the block: the Group may be gone
  // before the block runs.
  queue->async([s = s_, b = std::move(block)] {
    if (b) b();
    s->leave();
  });
}

void Group::notify(const QueuePtr& queue, Block block) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->count > 0) {
      s_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

bool Group::wait(double timeoutSeconds) {
  std::unique_lock lock(s_->mu);
  auto empty = [&] { return s_->count == 0; };
  if (timeoutSeconds < 0) {
    s_->cv.wait(lock, empty);
    return true;
  }
  return s_->cv.wait_for(lock, std::chrono::nanoseconds(secondsToNanos(timeoutSeconds)), empty);
}

}  // namespace os::dispatch
