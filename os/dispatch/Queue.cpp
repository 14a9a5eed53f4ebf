// Serial, concurrent and main queues, and the main-thread helpers.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include "os/dispatch/Internal.h"

namespace os::dispatch {
namespace detail {

std::vector<Queue*>& currentChain() {
  thread_local std::vector<Queue*> chain;
  return chain;
}

}  // namespace detail

namespace {

using detail::activityAdd;
using detail::activitySub;

// A block waiting in a queue. A sync call's item carries the caller's queue
// chain (so a nested sync back onto a queue in it is caught) and the caller's
// completion flag.
struct SyncWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};
struct Item {
  Block block;
  std::shared_ptr<SyncWait> sync;
  std::vector<Queue*> callerChain;
};

// This thread's slot of the published queue labels, claimed at first use
// and freed when the thread ends; nullptr when the table is full.
struct LabelSlot {
  ThreadQueueLabel* slot = nullptr;
  LabelSlot() {
    const auto tid = static_cast<int32_t>(gettid());
    ThreadQueueLabel* table = threadQueueLabels();
    for (size_t i = 0; i < kThreadQueueLabelCount; ++i) {
      int32_t expected = 0;
      if (table[i].tid.compare_exchange_strong(expected, tid)) {
        table[i].label.store(nullptr);
        slot = &table[i];
        return;
      }
    }
  }
  ~LabelSlot() {
    if (!slot) return;
    slot->label.store(nullptr);
    slot->tid.store(0);
  }
};

// Publishes `label` as this thread's current queue until the scope ends.
class PublishedLabel {
 public:
  explicit PublishedLabel(const char* label) {
    thread_local LabelSlot mine;
    slot_ = mine.slot;
    if (slot_) previous_ = slot_->label.exchange(label);
  }
  ~PublishedLabel() {
    if (slot_) slot_->label.store(previous_);
  }

 private:
  ThreadQueueLabel* slot_ = nullptr;
  const char* previous_ = nullptr;
};

// Runs an item as a block of `q` on the calling thread. The caller accounts
// for it as activity (and holds a CountedScope).
void runItem(Queue* q, Item& item) {
  {
    // The label is taken back before a sync caller is released, so the
    // caller never sees this thread still publishing it.
    PublishedLabel published(q->label().c_str());
    auto& chain = detail::currentChain();
    std::vector<Queue*> saved;
    saved.swap(chain);
    if (item.sync) chain = item.callerChain;
    chain.push_back(q);
    if (item.sync) {
      try {
        item.block();
      } catch (...) {
        item.sync->error = std::current_exception();
      }
    } else {
      item.block();
    }
    chain.swap(saved);
    item.block = nullptr;
  }
  if (item.sync) {
    {
      std::lock_guard lock(item.sync->mu);
      item.sync->done = true;
    }
    item.sync->cv.notify_all();
  }
}

bool inChain(const Queue* q) {
  for (Queue* c : detail::currentChain()) {
    if (c == q) return true;
  }
  return false;
}

class QueueBase : public Queue {
 public:
  QueueBase(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {}

  void async(Block block) override {
    if (!block) return;
    enqueue(Item{std::move(block), nullptr, {}});
  }

  void sync(Block block) override {
    if (!block) return;
    if (kind_ != Kind::Concurrent && (inChain(this) || (kind_ == Kind::Main && isMainThread()))) {
      detail::fatal(
          "os::dispatch: sync onto queue \"%s\" from code already running on it would "
          "deadlock",
          label_.c_str());
    }
    auto wait = std::make_shared<SyncWait>();
    enqueue(Item{std::move(block), wait, detail::currentChain()});
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->done; });
    if (wait->error) std::rethrow_exception(wait->error);
  }

  void after(double seconds, Block block) override {
    if (!block) return;
    uint64_t nanos = secondsToNanos(seconds);
    if (nanos == 0 && !detail::virtualActive()) {
      async(std::move(block));
      return;
    }
    // The entry holds the queue, so a queue released meanwhile still runs it.
    detail::scheduleAfter(nanos, [q = shared_from_this(), b = std::move(block)]() mutable {
      q->async(std::move(b));
    });
  }

  bool isCurrent() const override {
    if (kind_ == Kind::Main && isMainThread()) return true;
    return inChain(this);
  }
  const std::string& label() const override { return label_; }
  Kind kind() const override { return kind_; }

 protected:
  virtual void enqueue(Item item) = 0;

 private:
  std::string label_;
  Kind kind_;
};

// Blocks run one at a time in order. While it has work, a drain job on the
// pool owns the queue (and keeps it alive).
class SerialQueue final : public QueueBase {
 public:
  explicit SerialQueue(std::string label) : QueueBase(std::move(label), Kind::Serial) {}

  void suspend() override {
    std::lock_guard lock(mu_);
    if (suspendCount_++ == 0) activitySub(static_cast<int64_t>(items_.size()));
  }

  void resume() override {
    std::unique_lock lock(mu_);
    if (suspendCount_ == 0) {
      detail::fatal("os::dispatch: resume of queue \"%s\" that is not suspended", label().c_str());
    }
    if (--suspendCount_ > 0) return;
    activityAdd(static_cast<int64_t>(items_.size()));
    startDrainLocked(lock);
  }

  void asyncRunningHere(Block block) override {
    if (!block) return;
    std::unique_lock lock(mu_);
    items_.push_back(Item{std::move(block), nullptr, {}});
    if (suspendCount_ == 0) activityAdd(1);
    if (draining_ || suspendCount_ > 0) return;
    if (!detail::currentChain().empty()) {
      // Inside another block: drains never nest.
      startDrainLocked(lock);
      return;
    }
    draining_ = true;
    lock.unlock();
    auto self = shared_from_this();  // alive until the drain ends
    drain(kRunHereBudget);
  }

 protected:
  void enqueue(Item item) override {
    std::unique_lock lock(mu_);
    items_.push_back(std::move(item));
    if (suspendCount_ == 0) activityAdd(1);
    startDrainLocked(lock);
  }

 private:
  void startDrainLocked(std::unique_lock<std::mutex>& lock) {
    if (draining_ || suspendCount_ > 0 || items_.empty()) return;
    draining_ = true;
    lock.unlock();
    auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
    detail::poolPost([self] { self->drain(); });
  }

  // Blocks a caller of asyncRunningHere runs at most before it hands the
  // rest to a worker thread.
  static constexpr size_t kRunHereBudget = 16;

  void drain(size_t budget = SIZE_MAX) {
    for (;; --budget) {
      Item item;
      {
        std::lock_guard lock(mu_);
        if (suspendCount_ > 0 || items_.empty()) {
          draining_ = false;
          return;
        }
        if (budget == 0) {
          // Still draining: the pool's job takes over.
          auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
          detail::poolPost([self] { self->drain(); });
          return;
        }
        item = std::move(items_.front());
        items_.pop_front();
      }
      {
        detail::CountedScope counted;
        runItem(this, item);
      }
      bool more;
      {
        std::lock_guard lock(mu_);
        more = suspendCount_ == 0 && !items_.empty();
      }
      // While the queue goes straight on to its next block, waiters hear of
      // this one when that one (or the last in the row) ends: a wake-up per
      // block would cost every waiting thread a trip for each.
      activitySub(1, !more);
    }
  }

  std::mutex mu_;
  std::deque<Item> items_;
  int suspendCount_ = 0;
  bool draining_ = false;
};

// Every block goes to the pool at once; a suspended queue holds them back.
class ConcurrentQueue final : public QueueBase {
 public:
  ConcurrentQueue(std::string label, bool isGlobal)
      : QueueBase(std::move(label), Kind::Concurrent), isGlobal_(isGlobal) {}

  void suspend() override {
    if (isGlobal_) return;  // the shared queue cannot be suspended
    std::lock_guard lock(mu_);
    ++suspendCount_;
  }

  void resume() override {
    if (isGlobal_) return;
    std::deque<Item> release;
    {
      std::lock_guard lock(mu_);
      if (suspendCount_ == 0) {
        detail::fatal("os::dispatch: resume of queue \"%s\" that is not suspended",
                      label().c_str());
      }
      if (--suspendCount_ > 0) return;
      release.swap(held_);
    }
    for (auto& item : release) submit(std::move(item));
  }

 protected:
  void enqueue(Item item) override {
    {
      std::lock_guard lock(mu_);
      if (suspendCount_ > 0) {
        held_.push_back(std::move(item));
        return;
      }
    }
    submit(std::move(item));
  }

 private:
  void submit(Item item) {
    activityAdd(1);
    auto self = shared_from_this();
    detail::poolPost([self, item = std::move(item)]() mutable {
      {
        detail::CountedScope counted;
        runItem(self.get(), item);
      }
      activitySub(1);
    });
  }

  const bool isGlobal_;
  std::mutex mu_;
  int suspendCount_ = 0;
  std::deque<Item> held_;
};

// Blocks become tasks of the main run loop, run by whichever thread pumps it.
class MainQueue final : public QueueBase {
 public:
  MainQueue() : QueueBase("com.apple.main-thread", Kind::Main) {}
  void suspend() override { detail::mainLoop()->suspendMainQueue(); }
  void resume() override { detail::mainLoop()->resumeMainQueue(); }

 protected:
  void enqueue(Item item) override {
    auto self = shared_from_this();
    detail::mainLoop()->post(
        [self, item = std::move(item)]() mutable { runItem(self.get(), item); }, true);
  }
};

}  // namespace

ThreadQueueLabel* threadQueueLabels() {
  static ThreadQueueLabel table[kThreadQueueLabelCount];
  return table;
}

std::shared_ptr<Queue> Queue::serial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<Queue> Queue::concurrent(std::string label) {
  return std::make_shared<ConcurrentQueue>(std::move(label), false);
}

std::shared_ptr<Queue> Queue::main() {
  static auto* q = new std::shared_ptr<Queue>(std::make_shared<MainQueue>());
  return *q;
}

std::shared_ptr<Queue> Queue::global() {
  static auto* q = new std::shared_ptr<Queue>(
      std::make_shared<ConcurrentQueue>("com.apple.root.default-qos", true));
  return *q;
}

std::shared_ptr<Queue> Queue::current() {
  auto& chain = detail::currentChain();
  if (!chain.empty()) return chain.back()->shared_from_this();
  return isMainThread() ? main() : nullptr;
}

void asyncMain(Block block) {
  Queue::main()->async(std::move(block));
}

void afterMain(double seconds, Block block) {
  Queue::main()->after(seconds, std::move(block));
}

size_t drainMain() {
  if (!detail::tryAcquireMainPump()) return 0;
  size_t ran = 0;
  auto loop = detail::mainLoop();
  for (;;) {
    size_t n = loop->pump(SIZE_MAX);
    if (n == 0) break;
    ran += n;
  }
  detail::releaseMainPump();
  return ran;
}

bool waitUntil(const std::function<bool()>& done, double capSeconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::nanoseconds(secondsToNanos(capSeconds < 0 ? 0 : capSeconds));
  // What work just handed on sends back (a reply to a request) often comes
  // sooner than a sleeping thread wakes. For a moment after work moved, look
  // again (yielding the core) before sleeping.
  constexpr auto kSpin = std::chrono::microseconds(200);
  auto spinUntil = Clock::now() + kSpin;
  for (;;) {
    const uint64_t epoch = detail::activityEpoch();
    if (done()) return true;
    size_t progressed = drainMain() + detail::fireDueNow();
    auto now = Clock::now();
    if (progressed > 0) {
      spinUntil = now + kSpin;
      continue;
    }
    auto left = deadline - now;
    if (left <= std::chrono::nanoseconds(0)) return done();
    if (now < spinUntil) {
      const auto end = std::min(spinUntil, deadline);
      while (detail::activityEpoch() == epoch && Clock::now() < end) std::this_thread::yield();
      if (detail::activityEpoch() != epoch) spinUntil = Clock::now() + kSpin;
      continue;
    }
    // Real I/O completes without telling us; look again every few ms, or as
    // soon as queued work changes (also when it changed since `epoch`, while
    // we were looking).
    auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(2));
    detail::waitForActivity(epoch, static_cast<uint64_t>(slice.count()));
    if (detail::activityEpoch() != epoch) spinUntil = Clock::now() + kSpin;
  }
}

void once(OnceFlag& flag, const Block& block) {
  std::call_once(flag.flag, block);
}

}  // namespace os::dispatch
