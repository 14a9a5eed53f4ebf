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
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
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

inline uint64_t secondsToNanos(double s) {
  return s <= 0 ? 0 : static_cast<uint64_t>(s * 1e9 + 0.5);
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
  // Runs the block on the queue and waits for it. Calling sync on the serial
  // queue one is already running on deadlocks on the phone; here it is a
  // fatal error.
  virtual void sync(Block block) = 0;
  // Runs the block on this queue after `seconds` on the clock.
  virtual void after(double seconds, Block block) = 0;
  virtual void suspend() = 0;
  virtual void resume() = 0;
  virtual bool isCurrent() const = 0;
  virtual const std::string& label() const = 0;
  virtual Kind kind() const = 0;
};
using QueuePtr = std::shared_ptr<Queue>;

// Convenience: Queue::main()->async / after.
void asyncMain(Block block);
void afterMain(double seconds, Block block);
bool isMainThread();
// Runs queued main-queue blocks on the calling (main) thread until none is
// left. Returns how many ran.
size_t drainMain();
// Waits (real time, at most `capSeconds`) until `done()` is true, pumping the
// main queue meanwhile. For tests waiting on real I/O. Returns done().
bool waitUntil(const std::function<bool()>& done, double capSeconds = 10);

// Once: runs `block` exactly once per flag, even when calls race.
struct OnceFlag {
  std::once_flag flag;
};
void once(OnceFlag& flag, const Block& block);

// ---- Groups and semaphores -------------------------------------------------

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

class RunLoop {
 public:
  static RunLoop& main();
  // The calling thread's run loop (created on first use).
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
  virtual void stop() = 0;
};

// A named thread with its own run loop, for components that need one.
class Thread {
 public:
  explicit Thread(std::string name);
  ~Thread();  // stops the run loop and joins
  RunLoop& runLoop();
  void perform(Block block);
  const std::string& name() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- Operation queues ------------------------------------------------------

class OperationQueue {
 public:
  explicit OperationQueue(std::string name = {}, int maxConcurrent = -1);
  ~OperationQueue();  // waits for running operations
  void addOperation(Block block);
  void setMaxConcurrentOperationCount(int n);  // -1 = unlimited
  void setSuspended(bool suspended);
  bool isSuspended() const;
  size_t operationCount() const;
  void waitUntilAllOperationsAreFinished();
  void cancelAllOperations();  // drops operations not yet started

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace os::dispatch
