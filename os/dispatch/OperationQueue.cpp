#include <algorithm>

#include "os/dispatch/Internal.h"
#include "os/dispatch/Operation.h"

namespace os::dispatch {

// Pending blocks count as activity unless the queue is suspended; running
// blocks always do. An operation counts while a worker runs its start() (and
// while a rescan after one of its state changes is on its way); one waiting
// for a dependency, or an asynchronous one waiting for its I/O after start()
// returned, does not: neither can progress on its own.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  struct Entry {
    Block block;
    OperationPtr op;
  };
  std::string name;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> pending;
  int running = 0;  // blocks running, and operations started and not finished
  std::vector<OperationPtr> started;
  int maxConcurrent = -1;
  bool suspended = false;

  static int64_t countedBlocks(const std::deque<Entry>& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.op; });
  }

  // Starts what may start now. Called with `lock` held; releases it.
  void startLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<Entry> starting;
    for (auto it = pending.begin();
         !suspended && it != pending.end() && (maxConcurrent < 0 || running < maxConcurrent);) {
      // Readiness asks the operation and its dependencies; none of them ever
      // waits for this queue's lock while holding its own (state changes
      // reach the queue through a posted rescan).
      if (it->op && !it->op->isReady()) {
        ++it;
        continue;
      }
      if (it->op) started.push_back(it->op);
      starting.push_back(std::move(*it));
      it = pending.erase(it);
      ++running;
    }
    lock.unlock();
    for (auto& entry : starting) {
      if (entry.op) {
        detail::activityAdd(1);
        detail::poolPost(
            [self = shared_from_this(), op = std::move(entry.op)] { self->runStart(op); });
      } else {
        detail::poolPost([self = shared_from_this(), block = std::move(entry.block)]() mutable {
          self->runBlock(block);
        });
      }
    }
  }

  void runBlock(Block& block) {
    {
      detail::CountedScope counted;
      const State* saved = current();
      current() = this;
      block();
      current() = saved;
    }
    block = nullptr;
    std::unique_lock lock(mu);
    --running;
    detail::activitySub(1);
    cv.notify_all();
    startLocked(lock);
  }

  void runStart(const OperationPtr& op) {
    {
      detail::CountedScope counted;
      const State* saved = current();
      current() = this;
      op->start();
      current() = saved;
    }
    reap();
    detail::activitySub(1);
  }

  // Frees the slots of started operations that have finished, then starts
  // what may start.
  void reap() {
    std::vector<OperationPtr> finished;
    std::unique_lock lock(mu);
    for (auto it = started.begin(); it != started.end();) {
      if ((*it)->isFinished()) {
        finished.push_back(std::move(*it));
        it = started.erase(it);
        --running;
      } else {
        ++it;
      }
    }
    if (!finished.empty()) cv.notify_all();
    startLocked(lock);
  }

  // A state change of one of our operations (or of a dependency).
  void postRescan() {
    detail::activityAdd(1);
    detail::poolPost([self = shared_from_this()] {
      {
        detail::CountedScope counted;
        self->reap();
      }
      detail::activitySub(1);
    });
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
    std::deque<State::Entry> dropped;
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
  s_->pending.push_back({std::move(block), nullptr});
  if (!s_->suspended) detail::activityAdd(1);
  s_->startLocked(lock);
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
  if (!operation || operation->isFinished()) return;
  std::weak_ptr<State> weak = s_;
  operation->addStateListener([weak] {
    if (auto state = weak.lock()) state->postRescan();
  });
  std::unique_lock lock(s_->mu);
  s_->pending.push_back({nullptr, operation});
  s_->startLocked(lock);
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations,
                                   bool waitUntilFinished) {
  for (const auto& operation : operations) addOperation(operation);
  if (waitUntilFinished) {
    for (const auto& operation : operations) {
      if (operation) operation->waitUntilFinished();
    }
  }
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::shared_ptr<Operation>> out = s_->started;
  for (const auto& entry : s_->pending) {
    if (entry.op) out.push_back(entry.op);
  }
  return out;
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
  const auto n = State::countedBlocks(s_->pending);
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
  std::deque<State::Entry> dropped;
  std::vector<OperationPtr> toCancel;
  {
    std::lock_guard lock(s_->mu);
    // Blocks not yet started are dropped; operations are cancelled (those
    // not started still start, and finish at once).
    for (auto& entry : s_->pending) {
      if (entry.op) {
        toCancel.push_back(entry.op);
      } else {
        dropped.push_back(std::move(entry));
      }
    }
    std::erase_if(s_->pending, [](const State::Entry& e) { return !e.op; });
    toCancel.insert(toCancel.end(), s_->started.begin(), s_->started.end());
    if (!s_->suspended) detail::activitySub(static_cast<int64_t>(dropped.size()));
    s_->cv.notify_all();
  }
  for (auto& op : toCancel) op->cancel();
}

}  // namespace os::dispatch
