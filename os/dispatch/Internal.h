// Private to os/dispatch: the pieces its classes share. Nothing outside this
// folder includes it.
//
//  - Activity: the count of runnable work (pending + running blocks) across
//    every queue, operation queue and counted run loop. VirtualTime waits for
//    it to drop to zero ("all queues idle"). Work that cannot progress on its
//    own (a suspended queue's blocks, a run loop nobody runs) is not counted.
//  - WorkerPool: an elastic pool of threads that runs queue drains and
//    concurrent blocks. A job never waits for a free thread: when none is
//    idle a new one starts, so blocks that wait on other blocks cannot starve
//    the pool. Idle threads end after a while.
//  - Scheduler: the clock's agenda of deadlines (integer nanoseconds of
//    uptime). In system mode one thread fires entries as they fall due; under
//    VirtualTime only VirtualTime fires them.
//  - RunLoopImpl: a thread's run loop; the main one also carries the main
//    queue's blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"

namespace os::dispatch::detail {

[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Activity -----------------------------------------------------------------

void activityAdd(int64_t n);
// `notify` false: the caller knows more counted work is runnable right now
// and will report again once that is done, so waiters need not wake yet.
void activitySub(int64_t n, bool notify = true);
// Wakes threads waiting for activity (used when the main run loop gets work,
// which a waiting main thread must pump).
void activityPoke();

// Marks the calling thread as running one counted block, so that a wait for
// idleness made from inside that block does not wait for itself.
class CountedScope {
 public:
  CountedScope();
  ~CountedScope();
  CountedScope(const CountedScope&) = delete;
  CountedScope& operator=(const CountedScope&) = delete;
};

// Runs main-loop work on the calling thread (when no other thread is pumping
// it) and waits until no counted work is left. Used by VirtualTime.
void settle();
// Waits (real time) up to `nanos` for activity to change or main-loop work to
// arrive. Returns at once when that happened since activityEpoch() returned
// `seenEpoch`: take the epoch before looking at what you wait for, so a change
// made between the look and the wait is not slept through.
uint64_t activityEpoch();
void waitForActivity(uint64_t seenEpoch, uint64_t nanos);

// ---- Main thread ----------------------------------------------------------------

// Main-loop pumping is owned by one thread at a time (re-entrant on it). The
// owner counts as the main thread while it pumps.
bool tryAcquireMainPump();
void acquireMainPump();
void releaseMainPump();

// ---- Worker pool -----------------------------------------------------------------

// Once the process is on its way out (exiting()) a posted job is dropped
// and a worker that finishes its job takes no other.
void poolPost(std::function<void()> job);
// Waits up to `seconds` until no pool job runs (the caller's own job, when it
// runs in one, does not count). Used by the way out.
void poolWaitIdle(double seconds);

// ---- Way out -----------------------------------------------------------------------

// Once the process is on its way out, parks the calling thread for good
// (it takes no more work) unless it is the thread ending the process.
void parkIfExiting();
// Keeps `what` alive until the process is gone. Work dropped on the way out
// stays where it was queued, and a queue whose blocks hold the queue itself
// would otherwise be reachable from nothing while the leak check runs.
void holdToTheEnd(std::shared_ptr<void> what);

// ---- Scheduler ---------------------------------------------------------------------

using EntryId = uint64_t;
// Schedules `fire` at `deadline` (uptime nanos). `fire` must be quick: it
// hands work to a queue or run loop. Returns an id for cancelScheduled.
EntryId scheduleAt(uint64_t deadline, Block fire);
EntryId scheduleAfter(uint64_t nanos, Block fire);
// Removes a pending entry; false when it fired or was dropped already.
bool cancelScheduled(EntryId id);
// Virtual mode: takes the earliest entry due at or before `limit`.
bool popDue(uint64_t limit, uint64_t* deadline, Block* fire);
// Earliest pending deadline, or UINT64_MAX.
uint64_t earliestDeadline();
// Switches the scheduler between system and virtual mode; pending entries of
// the old mode are dropped (their deadlines mean nothing on the new clock).
void setSchedulerVirtual(bool on);
// Virtual mode: fires entries due now without moving the clock; returns how
// many fired.
size_t fireDueNow();

bool virtualActive();
uint64_t saturatingAdd(uint64_t a, uint64_t b);

// ---- Queues ----------------------------------------------------------------------

// The queues the calling thread is running blocks for, innermost last (a sync
// call adds the target to the caller's chain).
std::vector<Queue*>& currentChain();

// ---- Run loops -------------------------------------------------------------------

class TimerImpl;

class RunLoopImpl : public RunLoop, public std::enable_shared_from_this<RunLoopImpl> {
 public:
  // `alwaysCounted`: its work counts as activity even while nobody is inside
  // run() (the main loop, and the loop of a Thread, which always runs).
  RunLoopImpl(bool isMain, bool alwaysCounted);
  ~RunLoopImpl() override;

  void addTimer(const TimerPtr& timer) override;
  void perform(Block block, double delay = 0) override;
  void run() override;
  void runFor(double seconds) override;
  void stop() override;
  std::weak_ptr<RunLoop> weakHandle() override { return weak_from_this(); }

  // Queues a task; false (task dropped) once the loop is closed.
  bool post(Block task, bool mainQueueItem = false);
  // Runs up to `max` queued tasks on the calling thread; returns how many ran.
  size_t pump(size_t max);
  bool hasTasks() const { return size_.load() > 0; }
  bool isMain() const { return isMain_; }
  // Stops accepting tasks and drops the queued ones (the thread is ending).
  void close();

  // Main queue suspension (main loop only).
  void suspendMainQueue();
  void resumeMainQueue();

 private:
  struct Task {
    Block block;
    bool mainQueueItem = false;
  };
  void enterRun();
  void exitRun();
  bool countingLocked() const { return alwaysCounted_ || runDepth_ > 0; }

  const bool isMain_;
  const bool alwaysCounted_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::deque<Task> heldMain_;  // main-queue items held while it is suspended
  int mainSuspend_ = 0;
  int runDepth_ = 0;
  bool stopRequested_ = false;
  bool closed_ = false;
  std::atomic<size_t> size_{0};
};

std::shared_ptr<RunLoopImpl> mainLoop();
std::shared_ptr<RunLoopImpl> currentLoop();
// Makes `loop` the calling thread's run loop (used by Thread).
void setThreadLoop(std::shared_ptr<RunLoopImpl> loop);

}  // namespace os::dispatch::detail
