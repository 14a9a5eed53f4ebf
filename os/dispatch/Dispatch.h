// os::dispatch: queues, timers, run loops and the one clock of the process.
//
// Time: every wait in the program (after, timer sources, run-loop timers,
// animation steps, stream intervals, sensor sampling) is scheduled on the
// clock below. Production uses the system clock. A test installs a virtual
// clock (VirtualTime); then nothing scheduled ever fires on its own:
// VirtualTime::advance(T) runs every item falling due within T, in deadline
// order (first scheduled first on ties), each on its own queue or run loop,
// and returns once all queues are idle. Deadlines are integer nanoseconds.
//
// Queues: serial queues run their blocks one at a time, in order, on a real
// worker thread. The main queue and the main run loop are pumped by the
// thread that owns them (the app's main loop, or the test itself through
// drainMain()/VirtualTime).
//
// The main thread is the process's initial thread; a thread that pumps main
// work (drainMain, waitUntil, VirtualTime::advance, RunLoop::main().run())
// counts as the main thread while it does. One thread pumps at a time.
//
// Under VirtualTime:
//  - uptime starts at 0; the wall clock starts at `wallStart` and moves with
//    uptime until setWall() sets it.
//  - after(0) is scheduled on the clock like any delay (so ties keep schedule
//    order): it runs at the next advance()/runUntilIdle()/waitUntil().
//  - "idle" means no block pending or running on any queue, operation queue,
//    the main run loop or a Thread's run loop. A suspended queue's blocks and
//    a run loop nobody runs do not count. Real I/O threads are not waited for.
//  - Drive the clock from the test thread, not from a block on a worker
//    queue (that block would wait for the queues, itself among them).
//  - Items still scheduled when a VirtualTime is installed or removed are
//    dropped: their deadlines mean nothing on the other clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace os::dispatch {

using Block = std::function<void()>;

// ---- Clock -----------------------------------------------------------------

// Wall time: seconds since 1970 (may jump, even backwards, under VirtualTime).
double now();
// Monotonic seconds since an arbitrary origin; only moves forward.
double uptime();
uint64_t uptimeNanos();
// Random numbers from the clock's source (seeded or scripted under VirtualTime;
// the system's otherwise). Not for secrets: use os/security for those.
uint32_t random32();
uint64_t random64();
// Uniform in [0, upperBound); 0 when upperBound is 0.
uint32_t randomUniform(uint32_t upperBound);

// Rounded to the nearest nanosecond; 0 for negative or NaN, UINT64_MAX for
// anything too large to represent (an "infinite" delay never falls due).
inline uint64_t secondsToNanos(double s) {
  if (!(s > 0)) return 0;
  const double n = s * 1e9 + 0.5;
  return n >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(n);
}

// Installs a virtual clock for the lifetime of the object (one at a time;
// tests create it first, before any queue or timer they use).
class VirtualTime {
 public:
  explicit VirtualTime(double wallStart = 1700000000.0, uint64_t seed = 42);
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  // Moves time forward by `seconds`, running each item that falls due in
  // deadline order on its own queue/run loop (main-queue and main-run-loop
  // items on the calling thread), then waits until every queue is idle.
  // A negative or NaN amount, or one that would take the clock past the end
  // of its range (where "never" lies), is refused with std::invalid_argument
  // and the clock stays where it is.
  void advance(double seconds);
  void advanceNanos(uint64_t nanos);
  // Runs everything that is runnable now (no time passes) until idle.
  void runUntilIdle();
  // Sets the wall clock (uptime is unaffected).
  void setWall(double secondsSince1970);
  // Random values to hand out next, in order, before the seeded source.
  void scriptRandom(std::vector<uint64_t> values);
  // Deadline of the next scheduled item, in seconds of uptime; <0 if none.
  double nextDeadline() const;
  // Called on the advancing thread before an advance moves the clock
  // forward, with the wall time (seconds since 1970) the advance will reach,
  // so that a program can keep the time it is about to reach before anything
  // happens there. The hook must not advance the clock. nullptr removes it;
  // a new VirtualTime starts without one.
  void setAdvanceHook(std::function<void(double wallTarget)> hook);

  static bool active();
};

// ---- Queues ----------------------------------------------------------------

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  enum class Kind { Serial, Concurrent, Main };
  virtual ~Queue() = default;

  static std::shared_ptr<Queue> serial(std::string label);
  static std::shared_ptr<Queue> concurrent(std::string label);
  static std::shared_ptr<Queue> main();
  // The shared concurrent queue.
  static std::shared_ptr<Queue> global();
  // The queue whose block is running on this thread, or nullptr.
  static std::shared_ptr<Queue> current();

  virtual void async(Block block) = 0;
  // Queues the block like async(). When the queue is serial and idle and the
  // caller runs no queue's block, the calling thread runs the block itself
  // (with what is queued behind it, up to a short budget, the rest going to
  // a worker thread) before returning, sparing a thread hand-off: for a
  // thread that owns I/O and passes each event to the queue. The caller must
  // hold no lock the queue's blocks take. Other kinds: async().
  virtual void asyncRunningHere(Block block) { async(std::move(block)); }
  // Runs the block on the queue and waits for it (on a worker thread; on the
  // main thread for the main queue). An exception the block throws comes back
  // to the caller. Calling sync on the serial queue one is already running on
  // (directly or through nested syncs), or on the main queue from the main
  // thread, deadlocks on the phone; here it is a fatal error.
  virtual void sync(Block block) = 0;
  // Runs the block on this queue after `seconds` on the clock. The queue is
  // kept alive until then.
  virtual void after(double seconds, Block block) = 0;
  // Suspensions nest; blocks queued meanwhile wait. A block already running
  // finishes. Resuming a queue that is not suspended is a fatal error. The
  // global queue ignores both.
  virtual void suspend() = 0;
  virtual void resume() = 0;
  // True inside this queue's blocks (including blocks of other queues it is
  // waiting on through sync); for the main queue, on the main thread.
  virtual bool isCurrent() const = 0;
  virtual const std::string& label() const = 0;
  virtual Kind kind() const = 0;
};
using QueuePtr = std::shared_ptr<Queue>;

// Convenience: Queue::main()->async / after.
// The label of the queue whose block each thread runs now, published for the
// crash reporter in a fixed table that is read without locks (a crashing
// process reads it while other threads are stopped). A slot with tid 0 is
// free; a thread claims one the first time it runs a block and frees it when
// it ends. `label` is null between blocks; it points into the queue's own
// label, so a reader copies it with a fault-tolerant read.
struct ThreadQueueLabel {
  std::atomic<int32_t> tid;
  std::atomic<const char*> label;
};
inline constexpr size_t kThreadQueueLabelCount = 256;
ThreadQueueLabel* threadQueueLabels();

// For a thread that owns I/O and passes its events through
// Queue::asyncRunningHere. After this call, a serial queue the thread ran
// that way stays with it for a moment once empty (at most one queue, about
// 0.1 ms after it last ran): a block queued meanwhile, such as the next
// request after a reply, is run by the thread's next runKeptQueue() instead
// of waking a worker. The thread must call runKeptQueue() on every turn of
// its loop, outside any block, and must not sleep while it returns true. A
// sync call, or a block queued while the keeper has been away for a while,
// goes to a worker as usual. keepQueuesHere(false) stops this and gives a
// kept queue back (what waits on it goes to a worker).
void keepQueuesHere(bool keep = true);
// Runs what was queued on the kept queue (up to asyncRunningHere's budget),
// or gives the queue back once its time is up. Yields the core when there
// was nothing to run. Returns whether a queue is still kept.
bool runKeptQueue();

void asyncMain(Block block);
void afterMain(double seconds, Block block);
bool isMainThread();
// Runs queued main-queue blocks on the calling (main) thread until none is
// left. Returns how many ran.
size_t drainMain();
// Waits (real time, at most `capSeconds`) until `done()` is true, pumping the
// main queue meanwhile (and, under VirtualTime, running items already due,
// without moving the clock). For tests waiting on real I/O. Returns done().
bool waitUntil(const std::function<bool()>& done, double capSeconds = 10);

// Once: runs `block` exactly once per flag, even when calls race.
struct OnceFlag {
  std::once_flag flag;
};
void once(OnceFlag& flag, const Block& block);

// ---- Groups and semaphores -------------------------------------------------

// Leaving a group more often than it was entered is a fatal error.
class Group {
 public:
  Group();
  ~Group();
  void enter();
  void leave();
  void async(const QueuePtr& queue, Block block);
  // Calls block on queue once the group is (or becomes) empty.
  void notify(const QueuePtr& queue, Block block);
  // Waits up to timeoutSeconds (real time; <0 = forever). True if empty.
  bool wait(double timeoutSeconds = -1);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  ~Semaphore();
  void signal();
  // True when acquired, false on timeout (real time; <0 = forever).
  bool wait(double timeoutSeconds = -1);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- Timer sources ---------------------------------------------------------

// A repeating (or one-shot) timer delivering to a queue. Created suspended;
// resume() starts it; cancel() stops it for good (a running handler finishes).
// Ticks are at start + k * interval in integer nanoseconds; a tick that comes
// while the previous delivery still waits on the queue is merged into it, and
// ticks missed by a late system clock are skipped, not bunched. Releasing the
// last reference stops the timer.
class TimerSource {
 public:
  static std::shared_ptr<TimerSource> create(QueuePtr queue);
  virtual ~TimerSource() = default;
  // First fire after `startSeconds`, then every `intervalSeconds` (0 = once).
  virtual void schedule(double startSeconds, double intervalSeconds) = 0;
  virtual void setHandler(Block handler) = 0;
  virtual void resume() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

// ---- Run loops and run-loop timers -----------------------------------------

class RunLoop;
// A run-loop timer. Its first fire date is fixed at creation (now + interval);
// a repeating one then fires every interval from that date. An interval <= 0
// is taken as 0.1 ms. The run loop keeps a scheduled timer alive until it is
// invalidated (a one-shot timer is invalidated after it fired).
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Handler = std::function<void(Timer&)>;
  // Creates a timer and adds it to the current thread's run loop.
  static std::shared_ptr<Timer> scheduled(double interval, bool repeats, Handler handler);
  // Creates an unscheduled timer; add it with RunLoop::addTimer.
  static std::shared_ptr<Timer> make(double interval, bool repeats, Handler handler);
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
  // Runs the handler now (a one-shot timer is invalidated afterwards).
  virtual void fire() = 0;
  virtual double interval() const = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

// A thread's run loop: performed blocks and fired timers, run in order by the
// thread that runs the loop. The main run loop also carries the main queue.
class RunLoop {
 public:
  static RunLoop& main();
  // The calling thread's run loop (created on first use; the main run loop on
  // the main thread). Work posted to a loop nobody runs waits forever.
  static RunLoop& current();
  virtual ~RunLoop() = default;
  virtual void addTimer(const TimerPtr& timer) = 0;
  // Performs block on this run loop's thread (after `delay` seconds).
  virtual void perform(Block block, double delay = 0) = 0;
  // Runs until stop() (real time waits; virtual time drives timers instead).
  virtual void run() = 0;
  // Runs ready work for up to `seconds` real time; returns after one pass
  // when seconds is 0.
  virtual void runFor(double seconds) = 0;
  // Makes run()/runFor() return after the task in progress. A stop() while
  // the loop is not running is kept for its next run.
  virtual void stop() = 0;
  // A handle that does not keep the loop alive: it expires when the loop's
  // thread has ended (work posted meanwhile is dropped, as on a dead thread).
  virtual std::weak_ptr<RunLoop> weakHandle() = 0;
};

// A named thread with its own run loop, for components that need one.
class Thread {
 public:
  explicit Thread(std::string name);
  ~Thread();  // runs what was performed so far, then stops the loop and joins
  RunLoop& runLoop();
  void perform(Block block);
  const std::string& name() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- Operation queues ------------------------------------------------------

class Operation;  // os/dispatch/Operation.h

// Operations run on worker threads, at most maxConcurrent at once (0 starts
// none), in the order they were added; an operation object starts only once
// it is ready (see Operation.h) and holds its slot until it is finished.
class OperationQueue {
 public:
  explicit OperationQueue(std::string name = {}, int maxConcurrent = -1);
  // Waits for every operation added (a suspended queue drops those not yet
  // started and waits for the running ones). From inside one of its own
  // operations it does not wait.
  ~OperationQueue();
  void addOperation(Block block);
  // Adding a finished operation does nothing; an operation belongs to one
  // queue.
  void addOperation(const std::shared_ptr<Operation>& operation);
  void addOperations(const std::vector<std::shared_ptr<Operation>>& operations,
                     bool waitUntilFinished);
  // The operation objects waiting or running (blocks are not listed).
  std::vector<std::shared_ptr<Operation>> operations() const;
  void setMaxConcurrentOperationCount(int n);  // -1 = unlimited
  void setSuspended(bool suspended);
  bool isSuspended() const;
  size_t operationCount() const;  // waiting + running
  // On a suspended queue with operations waiting, this waits until resumed.
  void waitUntilAllOperationsAreFinished();
  // Drops blocks not yet started and cancels every operation object.
  void cancelAllOperations();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace os::dispatch
