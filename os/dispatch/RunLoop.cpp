// Run loops, run-loop timers and named threads.
#include <pthread.h>

#include <chrono>
#include <optional>
#include <thread>

#include "os/dispatch/Internal.h"
#include "os/dispatch/ThreadHooks.h"

namespace os::dispatch {
namespace detail {

// ---- RunLoopImpl -------------------------------------------------------------------

RunLoopImpl::RunLoopImpl(bool isMain, bool alwaysCounted)
    : isMain_(isMain), alwaysCounted_(alwaysCounted) {}

RunLoopImpl::~RunLoopImpl() = default;

// False means the task was dropped unrun, because the process is ending or the loop is closed;
// TimerImpl::onDue() invalidates its timer on that answer. An item held for a suspended main queue
// still returns true, and enters neither size_ nor the activity count until it is resumed.
bool RunLoopImpl::post(Block task, bool mainQueueItem) {
  if (exiting()) return false;  // the process is ending: no new work
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (mainQueueItem && mainSuspend_ > 0) {
    heldMain_.push_back({std::move(task), true});
    return true;
  }
  tasks_.push_back({std::move(task), mainQueueItem});
  size_.fetch_add(1);
  if (countingLocked()) activityAdd(1);
  lock.unlock();
  cv_.notify_all();
  if (isMain_) activityPoke();
  return true;
}

size_t RunLoopImpl::pump(size_t max) {
  size_t ran = 0;
  while (ran < max) {
    if (exiting()) {
      parkIfExiting();  // the process is ending: this thread takes no more work
      break;
    }
    Task task;
    bool counted;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      size_.fetch_sub(1);
      // Remembered from the moment of the pop, since the block may itself enter or leave a run and
      // change the answer. exitRun() subtracts just what is still in tasks_, so a popped task has
      // to settle its own count below.
      counted = countingLocked();
      if (task.mainQueueItem && mainSuspend_ > 0) {
        // Suspended after this item was queued: hold it until resumed.
        heldMain_.push_back(std::move(task));
        if (counted) activitySub(1);
        continue;
      }
    }
    {
      std::optional<CountedScope> scope;
      if (counted) scope.emplace();
      threadHooksCatchUp();
      task.block();
    }
    // Destroys the block's captures while the task still counts, so whoever waits for the activity
    // to drop does not see it drop before they are gone.
    task.block = nullptr;
    if (counted) activitySub(1);
    ++ran;
  }
  return ran;
}

void RunLoopImpl::close() {
  // Declared outside the locked scope so that the dropped blocks are destroyed after mu_ is
  // released: a capture's destructor may call back into post(). Held items were not counted, hence
  // only tasks_.size() is subtracted.
  std::deque<Task> dropped;
  std::deque<Task> droppedHeld;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (countingLocked()) activitySub(static_cast<int64_t>(tasks_.size()));
    dropped.swap(tasks_);
    droppedHeld.swap(heldMain_);
    size_.store(0);
  }
}

// Suspensions nest. Main-queue items already in tasks_ stay there until pump() reaches them and
// sets them aside; other tasks, such as timer firings, keep running.
void RunLoopImpl::suspendMainQueue() {
  std::lock_guard lock(mu_);
  ++mainSuspend_;
}

void RunLoopImpl::resumeMainQueue() {
  {
    std::lock_guard lock(mu_);
    if (mainSuspend_ == 0) fatal("os::dispatch: resume of the main queue that is not suspended");
    if (--mainSuspend_ > 0) return;
    const auto n = heldMain_.size();
    // Moving from the back of one deque to the front of the other keeps the held order and puts it
    // ahead of newer tasks: held A, B and queued C become A, B, C.
    while (!heldMain_.empty()) {
      tasks_.push_front(std::move(heldMain_.back()));
      heldMain_.pop_back();
    }
    size_.fetch_add(n);
    if (countingLocked()) activityAdd(static_cast<int64_t>(n));
  }
  cv_.notify_all();
  activityPoke();
}

// On a loop that is not always counted, the outermost run brings the tasks already waiting into
// the activity count, and exitRun() takes out those still left. A run nested inside a task only
// changes the depth.
void RunLoopImpl::enterRun() {
  std::lock_guard lock(mu_);
  if (runDepth_++ == 0 && !alwaysCounted_) activityAdd(static_cast<int64_t>(tasks_.size()));
}

void RunLoopImpl::exitRun() {
  std::lock_guard lock(mu_);
  if (--runDepth_ == 0 && !alwaysCounted_) activitySub(static_cast<int64_t>(tasks_.size()));
}

void RunLoopImpl::perform(Block block, double delay) {
  if (!block) return;
  uint64_t nanos = secondsToNanos(delay);
  if (nanos == 0) {
    post(std::move(block));
    return;
  }
  // Weak, so a long delay does not keep the loop of an ended thread alive; the block is then
  // dropped unrun.
  std::weak_ptr<RunLoopImpl> weak = shared_from_this();
  scheduleAfter(nanos, [weak, b = std::move(block)]() mutable {
    if (auto loop = weak.lock()) loop->post(std::move(b));
  });
}

void RunLoopImpl::run() {
  if (isMain_) acquireMainPump();
  enterRun();
  for (;;) {
    // One task at a time, so a stop() made by a task takes effect before the next one. A stop()
    // made before run() is remembered too: at most one task runs, then the request is used up.
    pump(1);
    std::unique_lock lock(mu_);
    if (stopRequested_) {
      stopRequested_ = false;
      break;
    }
    cv_.wait(lock, [&] { return !tasks_.empty() || stopRequested_; });
  }
  exitRun();
  if (isMain_) releaseMainPump();
}

void RunLoopImpl::runFor(double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(secondsToNanos(seconds));
  if (isMain_) acquireMainPump();
  enterRun();
  if (seconds <= 0) {
    // Bounded by the size at entry, so tasks that post more cannot prolong the call: with three
    // queued and the first posting a fourth, three run and the fourth waits.
    pump(size_.load());
    std::lock_guard lock(mu_);
    stopRequested_ = false;
  } else {
    for (;;) {
      pump(1);
      std::unique_lock lock(mu_);
      if (stopRequested_) {
        stopRequested_ = false;
        break;
      }
      // False means the deadline passed with nothing queued and no stop requested.
      if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty() || stopRequested_; })) {
        break;
      }
    }
  }
  exitRun();
  if (isMain_) releaseMainPump();
}

void RunLoopImpl::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so it cannot slip in between a runner's check of the condition and its sleep,
    // which would lose the wake-up.
    stopRequested_ = true;
  }
  cv_.notify_all();
}

namespace {
thread_local std::shared_ptr<RunLoopImpl> tl_loop;
}

std::shared_ptr<RunLoopImpl> mainLoop() {
  // Allocated and never freed, so the loop remains usable while static objects are destroyed at
  // exit.
  static auto* loop = new std::shared_ptr<RunLoopImpl>(std::make_shared<RunLoopImpl>(true, true));
  return *loop;
}

std::shared_ptr<RunLoopImpl> currentLoop() {
  if (isMainThread()) return mainLoop();
  // Created on first use and not always counted: tasks posted here wait until the thread runs its
  // loop.
  if (!tl_loop) tl_loop = std::make_shared<RunLoopImpl>(false, false);
  return tl_loop;
}

void setThreadLoop(std::shared_ptr<RunLoopImpl> loop) {
  tl_loop = std::move(loop);
}

// ---- TimerImpl -------------------------------------------------------------------------

class TimerImpl final : public Timer {
 public:
  // The first deadline counts from construction, not from attach().
  TimerImpl(double interval, bool repeats, Handler handler)
      // A non-positive interval would fire endlessly at one instant; take the
      // smallest interval instead (0.1 ms).
      : interval_(interval > 0 ? interval : 0.0001),
        intervalNs_(std::max<uint64_t>(1, secondsToNanos(interval_))),
        repeats_(repeats),
        handler_(std::move(handler)),
        nextDeadline_(saturatingAdd(uptimeNanos(), intervalNs_)) {}

  ~TimerImpl() override = default;

  void invalidate() override {
    Handler dropped;
    EntryId entry = 0;
    {
      std::lock_guard lock(mu_);
      if (!valid_) return;
      valid_ = false;
      // Moved out to be destroyed after the lock is released, as its captures may call back into
      // this timer and mu_ is not recursive. A handler that invalidates its own timer is
      // unaffected, because fire() and runOnLoop() call a copy.
      dropped = std::move(handler_);
      entry = entry_;
      entry_ = 0;
    }
    if (entry) cancelScheduled(entry);
  }

  bool isValid() const override {
    std::lock_guard lock(mu_);
    return valid_;
  }

  // Runs the handler on the calling thread and leaves the schedule alone: a repeating timer keeps
  // its next deadline, while a one-shot is used up and its pending entry cancelled.
  void fire() override {
    auto self = shared_from_this();  // the handler may drop the last reference
    Handler h;
    {
      std::lock_guard lock(mu_);
      if (!valid_) return;
      h = handler_;
    }
    if (h) h(*this);
    if (!repeats_) invalidate();
  }

  double interval() const override { return interval_; }

  void attach(const std::shared_ptr<RunLoopImpl>& loop) {
    std::lock_guard lock(mu_);
    // The first loop wins; attaching again, even to another loop, does nothing.
    if (!valid_ || attached_) return;
    attached_ = true;
    loop_ = loop;
    armLocked();
  }

 private:
  // The scheduled entry holds a strong reference, so an attached timer lives on without its
  // creator's pointer until it is invalidated or, for a one-shot, has fired.
  void armLocked() {
    auto self = std::static_pointer_cast<TimerImpl>(shared_from_this());
    const uint64_t deadline = nextDeadline_;
    entry_ = scheduleAt(deadline, [self, deadline] { self->onDue(deadline); });
  }

  // At the deadline: re-arm first (from the deadline, not from now, so ticks
  // never drift), then hand one firing to the run loop unless one is still
  // waiting there.
  void onDue(uint64_t deadline) {
    std::shared_ptr<RunLoopImpl> loop;
    {
      std::lock_guard lock(mu_);
      if (!valid_) return;
      entry_ = 0;
      loop = loop_.lock();
      if (loop) {
        if (repeats_) {
          uint64_t next = saturatingAdd(deadline, intervalNs_);
          const uint64_t now = uptimeNanos();
          if (next <= now) {
            // Skips missed ticks but stays on the original grid. With deadline 100, interval 10
            // and now 135, next starts at 110 and moves by (25 / 10 + 1) * 10 = 30 to 140.
            next = saturatingAdd(next, ((now - next) / intervalNs_ + 1) * intervalNs_);
          }
          nextDeadline_ = next;
          armLocked();
        }
        if (firePending_) return;
        firePending_ = true;
      }
    }
    // A loop that is gone (its thread ended) never runs the timer again.
    auto self = std::static_pointer_cast<TimerImpl>(shared_from_this());
    if (!loop || !loop->post([self] { self->runOnLoop(); })) invalidate();
  }

  void runOnLoop() {
    Handler h;
    {
      std::lock_guard lock(mu_);
      // Cleared before the handler runs, so a tick that falls due during a long handler can queue
      // one more firing.
      firePending_ = false;
      if (!valid_) return;
      h = handler_;
    }
    if (h) h(*this);
    if (!repeats_) invalidate();
  }

  const double interval_;
  // At least 1, because onDue() divides by it, and declared before nextDeadline_, whose
  // initializer reads it.
  const uint64_t intervalNs_;
  const bool repeats_;
  mutable std::mutex mu_;
  Handler handler_;
  bool valid_ = true;
  bool attached_ = false;
  bool firePending_ = false;
  uint64_t nextDeadline_;
  EntryId entry_ = 0;
  std::weak_ptr<RunLoopImpl> loop_;
};

void RunLoopImpl::addTimer(const TimerPtr& timer) {
  // A null timer, or a Timer of another class, is ignored.
  if (auto impl = std::dynamic_pointer_cast<TimerImpl>(timer)) impl->attach(shared_from_this());
}

}  // namespace detail

// ---- Public entry points ------------------------------------------------------------

std::shared_ptr<Timer> Timer::make(double interval, bool repeats, Handler handler) {
  return std::make_shared<detail::TimerImpl>(interval, repeats, std::move(handler));
}

std::shared_ptr<Timer> Timer::scheduled(double interval, bool repeats, Handler handler) {
  auto timer = make(interval, repeats, std::move(handler));
  detail::currentLoop()->addTimer(timer);
  return timer;
}

RunLoop& RunLoop::main() {
  return *detail::mainLoop();
}

RunLoop& RunLoop::current() {
  // The loop object outlives this call: the main loop is never destroyed, and
  // a thread's loop lives as long as the thread.
  return *detail::currentLoop();
}

// ---- Thread ------------------------------------------------------------------------------

struct Thread::State {
  std::string name;
  std::shared_ptr<detail::RunLoopImpl> loop;
  // Shared with the thread rather than reached through State, which is gone before the thread ends
  // when a Thread is destroyed from its own loop.
  std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

Thread::Thread(std::string name) : s_(std::make_unique<State>()) {
  s_->name = std::move(name);
  // Always counted: the thread runs its loop for its whole life.
  s_->loop = std::make_shared<detail::RunLoopImpl>(false, true);
  // Captures copies and never `this`, for the same reason. A stop() from elsewhere ends just one
  // run(); the thread goes back in until `exiting` is set.
  s_->thread = std::thread([loop = s_->loop, exiting = s_->exiting, name = s_->name] {
    // Linux allows 15 characters plus the terminator and rejects longer names; name() still gives
    // the full one.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    detail::threadHooksStart();
    detail::setThreadLoop(loop);
    while (!exiting->load()) loop->run();
    loop->close();
    detail::setThreadLoop(nullptr);
    detail::threadHooksEnd();
  });
}

Thread::~Thread() {
  // Queued behind everything performed so far, so that work still runs.
  auto loop = s_->loop;
  s_->loop->post([loop, exiting = s_->exiting] {
    // Set before stop(), so that the thread sees it as soon as run() returns.
    exiting->store(true);
    loop->stop();
  });
  if (s_->thread.get_id() == std::this_thread::get_id()) {
    s_->thread.detach();  // destroyed from its own run loop: it ends after this task
  } else {
    s_->thread.join();
  }
}

RunLoop& Thread::runLoop() {
  return *s_->loop;
}

void Thread::perform(Block block) {
  s_->loop->perform(std::move(block));
}

const std::string& Thread::name() const {
  return s_->name;
}

}  // namespace os::dispatch
