#include "os/dispatch/Internal.h"

namespace os::dispatch {

// Pending operations count as activity unless the queue is suspended;
// running ones always do.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  std::string name;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Block> pending;
  int running = 0;
  int maxConcurrent = -1;
  bool suspended = false;

  // Starts what may start now. Called with `lock` held; releases it.
  void startLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<Block> starting;
    while (!suspended && !pending.empty() && (maxConcurrent < 0 || running < maxConcurrent)) {
      starting.push_back(std::move(pending.front()));
      pending.pop_front();
      ++running;
    }
    lock.unlock();
    for (auto& op : starting) {
      detail::poolPost(
          [self = shared_from_this(), op = std::move(op)]() mutable { self->runOperation(op); });
    }
  }

  void runOperation(Block& op) {
    {
      detail::CountedScope counted;
      const State* saved = current();
      current() = this;
      op();
      current() = saved;
    }
    op = nullptr;
    std::unique_lock lock(mu);
    --running;
    detail::activitySub(1);
    cv.notify_all();
    startLocked(lock);
  }

  static const State*& current() {
    thread_local const State* state = nullptr;
    return state;
  }
};

OperationQueue::OperationQueue(std::string name, int maxConcurrent)
    : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->maxConcurrent = maxConcurrent < 0 ? -1 : maxConcurrent;
}

OperationQueue::~OperationQueue() {
  // Waiting from inside one of our own operations would wait for itself; the
  // state lives on with the operations in that case.
  if (State::current() == s_.get()) return;
  std::unique_lock lock(s_->mu);
  if (s_->suspended) {
    // Nothing would ever start them.
    std::deque<Block> dropped;
    dropped.swap(s_->pending);
    s_->cv.wait(lock, [&] { return s_->running == 0; });
    lock.unlock();
    return;
  }
  s_->cv.wait(lock, [&] { return s_->pending.empty() && s_->running == 0; });
}

void OperationQueue::addOperation(Block block) {
  if (!block) return;
  std::unique_lock lock(s_->mu);
  s_->pending.push_back(std::move(block));
  if (!s_->suspended) detail::activityAdd(1);
  s_->startLocked(lock);
}

void OperationQueue::setMaxConcurrentOperationCount(int n) {
  std::unique_lock lock(s_->mu);
  s_->maxConcurrent = n < 0 ? -1 : n;
  s_->startLocked(lock);
}

void OperationQueue::setSuspended(bool suspended) {
  std::unique_lock lock(s_->mu);
  if (s_->suspended == suspended) return;
  s_->suspended = suspended;
  const auto n = static_cast<int64_t>(s_->pending.size());
  if (suspended) {
    detail::activitySub(n);
    return;
  }
  detail::activityAdd(n);
  s_->startLocked(lock);
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(s_->mu);
  return s_->suspended;
}

size_t OperationQueue::operationCount() const {
  std::lock_guard lock(s_->mu);
  return s_->pending.size() + static_cast<size_t>(s_->running);
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(s_->mu);
  // From inside one of our operations, that operation itself is excluded.
  const int self = State::current() == s_.get() ? 1 : 0;
  s_->cv.wait(lock, [&] { return s_->pending.empty() && s_->running <= self; });
}

void OperationQueue::cancelAllOperations() {
  std::deque<Block> dropped;
  {
    std::lock_guard lock(s_->mu);
    dropped.swap(s_->pending);
    if (!s_->suspended) detail::activitySub(static_cast<int64_t>(dropped.size()));
    s_->cv.notify_all();
  }
}

}  // namespace os::dispatch
