// Serial, concurrent and main queues, and the main-thread helpers.
#include <unistd.h>

#include <atomic>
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

// How long a thread keeps a queue after it last ran it (runKeptQueue), and
// how long it may stay away before a block queued meanwhile goes to a worker
// instead.
constexpr int64_t kKeepFor = 100'000;      // ns
constexpr int64_t kKeeperAbsent = 50'000;  // ns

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
    queued_.store(items_.size(), std::memory_order_relaxed);
    if (suspendCount_ == 0) activityAdd(1);
    if (suspendCount_ > 0) return;
    if (!detail::currentChain().empty()) {
      // Inside another block: drains never nest.
      startDrainLocked(lock);
      return;
    }
    if (draining_ && kept_ && keptHere()) {
      kept_ = false;  // this thread keeps the queue: it runs the block now
    } else if (!claimDrainLocked(false)) {
      return;
    }
    lock.unlock();
    auto self = shared_from_this();  // alive until the drain ends
    drain(kRunHereBudget, true);
  }

  // The keeping thread's turn (see runKeptQueue). Returns whether the queue
  // is still kept by it afterwards.
  bool serviceKept() {
    std::unique_lock lock(mu_);
    if (!kept_) return false;  // taken over by a worker meanwhile
    const int64_t now = steadyNanos();
    if (suspendCount_ == 0 && !items_.empty()) {
      kept_ = false;
      lock.unlock();
      drain(kRunHereBudget, true);
      std::lock_guard again(mu_);
      return kept_;
    }
    if (now >= keptUntil_) {
      kept_ = false;
      draining_ = false;
      return false;
    }
    keeperBeat_.store(now, std::memory_order_relaxed);
    lock.unlock();
    std::this_thread::yield();
    if (steadyNanos() - now < kKeeperAbsent) return true;
    // The core went to other work for long: a thread that keeps yielding
    // would wait behind it for what it waits for, where a sleeping one is
    // woken. Give the queue back unless something came meanwhile.
    lock.lock();
    if (!kept_) return false;
    if (suspendCount_ == 0 && !items_.empty()) return true;
    kept_ = false;
    draining_ = false;
    return false;
  }

  // The keeping thread gives the queue back: what waits goes to a worker.
  void giveBack() {
    std::unique_lock lock(mu_);
    if (!kept_) return;
    kept_ = false;
    draining_ = false;
    startDrainLocked(lock);
  }

 protected:
  void enqueue(Item item) override {
    std::unique_lock lock(mu_);
    // A sync caller waits: its block never waits for a keeping thread.
    const bool waited = item.sync != nullptr;
    items_.push_back(std::move(item));
    queued_.store(items_.size(), std::memory_order_relaxed);
    if (suspendCount_ == 0) activityAdd(1);
    startDrainLocked(lock, waited);
  }

 private:
  // True when the caller now owns the drain: nobody drained, or a thread
  // keeps the queue (see runKeptQueue) and has not come back to it for a
  // while, or `evenFromKeeper`. A keeper so passed over finds out at its
  // next look and leaves the queue to the new drain.
  bool claimDrainLocked(bool evenFromKeeper) {
    if (!draining_) {
      draining_ = true;
      return true;
    }
    if (!kept_) return false;
    if (!evenFromKeeper &&
        steadyNanos() - keeperBeat_.load(std::memory_order_relaxed) < kKeeperAbsent) {
      return false;
    }
    kept_ = false;
    return true;
  }

  void startDrainLocked(std::unique_lock<std::mutex>& lock, bool evenFromKeeper = false) {
    if (suspendCount_ > 0 || items_.empty() || !claimDrainLocked(evenFromKeeper)) return;
    lock.unlock();
    auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
    detail::poolPost([self] { self->drain(); });
  }

  // Blocks a caller of asyncRunningHere runs at most before it hands the
  // rest to a worker thread.
  static constexpr size_t kRunHereBudget = 16;

  // `mayKeep`: the caller runs no block and may keep the queue once it is
  // empty (when it asked to, keepQueuesHere).
  void drain(size_t budget = SIZE_MAX, bool mayKeep = false) {
    for (;; --budget) {
      Item item;
      bool ending = false;
      {
        std::lock_guard lock(mu_);
        if (suspendCount_ > 0 || items_.empty()) {
          if (!mayKeep || suspendCount_ > 0 || !keepHereLocked()) draining_ = false;
          return;
        }
        // The process is ending: what waits is not run (draining_ stays set,
        // so no other thread starts on it either).
        ending = exiting();
        if (!ending) {
          if (budget == 0) {
            // Still draining: the pool's job takes over.
            auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
            detail::poolPost([self] { self->drain(); });
            return;
          }
          item = std::move(items_.front());
          items_.pop_front();
          queued_.store(items_.size(), std::memory_order_relaxed);
        }
      }
      if (ending) {
        // Its blocks may hold the queue itself: it is kept to the end, so
        // that the leak check on the way out does not take them for a leak.
        detail::holdToTheEnd(shared_from_this());
        return;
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

  static int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  bool keptHere() const;
  bool keepHereLocked();

  std::mutex mu_;
  std::deque<Item> items_;
  std::atomic<size_t> queued_{0};  // items_.size(), for a look without the lock
  int suspendCount_ = 0;
  bool draining_ = false;
  // Kept by a thread (draining_ stays set meanwhile): see runKeptQueue.
  bool kept_ = false;
  int64_t keptUntil_ = 0;
  std::atomic<int64_t> keeperBeat_{0};  // when the keeper last looked
};

struct Keeping {
  bool enabled = false;
  std::shared_ptr<SerialQueue> queue;
  ~Keeping() {
    if (queue) queue->giveBack();  // the thread ends
  }
};
Keeping& keeping() {
  thread_local Keeping k;
  return k;
}

bool SerialQueue::keptHere() const {
  return keeping().queue.get() == this;
}

bool SerialQueue::keepHereLocked() {
  Keeping& k = keeping();
  if (!k.enabled) return false;
  // One queue at a time: one kept before is given back at its keeper's next
  // turn (runKeptQueue), never from here under this queue's lock.
  if (k.queue.get() != this) {
    if (k.queue) return false;
    k.queue = std::static_pointer_cast<SerialQueue>(shared_from_this());
  }
  const int64_t now = steadyNanos();
  kept_ = true;
  keptUntil_ = now + kKeepFor;
  keeperBeat_.store(now, std::memory_order_relaxed);
  return true;
}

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

void keepQueuesHere(bool keep) {
  Keeping& k = keeping();
  k.enabled = keep;
  if (keep || !k.queue) return;
  auto queue = std::move(k.queue);
  queue->giveBack();
}

bool runKeptQueue() {
  Keeping& k = keeping();
  if (!k.queue) return false;
  auto queue = k.queue;  // alive through its turn
  if (queue->serviceKept()) return true;
  if (k.queue == queue) k.queue.reset();
  return k.queue != nullptr;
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
