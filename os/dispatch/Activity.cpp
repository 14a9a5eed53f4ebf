// Activity counting, idle waits, main-loop pump ownership, and the fatal-error
// path shared by the component.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "os/dispatch/Internal.h"

namespace os::dispatch::detail {
namespace {

struct Activity {
  std::atomic<int64_t> count{0};
  // Moves on every notification, so a waiter can tell whether one came
  // between its last look and the start of its wait.
  std::atomic<uint64_t> epoch{0};
  std::atomic<int> waiters{0};
  std::mutex mu;
  std::condition_variable cv;
};
Activity& activity() {
  static Activity* a = new Activity;  // never destroyed: worker threads use it until exit
  return *a;
}

thread_local int tl_counted = 0;    // counted blocks running on this thread
thread_local int tl_mainDepth = 0;  // main-pump ownership depth on this thread

// Who pumps the main queue. Re-entrant by design: a main item may pump the
// main queue again (a nested wait on the main thread), counted by
// tl_mainDepth.
std::recursive_mutex& mainPumpMutex() {
  static std::recursive_mutex* mu = new std::recursive_mutex;
  return *mu;
}

void notifyWaiters() {
  auto& a = activity();
  a.epoch.fetch_add(1);
  if (a.waiters.load() == 0) return;
  // Taking the lock orders this notification after a waiter's check.
  { std::lock_guard lock(a.mu); }
  a.cv.notify_all();
}

struct WaiterScope {
  WaiterScope() { activity().waiters.fetch_add(1); }
  ~WaiterScope() { activity().waiters.fetch_sub(1); }
};

}  // namespace

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void activityAdd(int64_t n) {
  if (n != 0) activity().count.fetch_add(n);
}

void activitySub(int64_t n, bool notify) {
  if (n == 0) return;
  if (activity().count.fetch_sub(n) - n < 0) {
    fatal("os::dispatch: activity count went negative (unbalanced accounting)");
  }
  if (notify) notifyWaiters();
}

void activityPoke() {
  notifyWaiters();
}

CountedScope::CountedScope() {
  ++tl_counted;
}
CountedScope::~CountedScope() {
  --tl_counted;
}

bool tryAcquireMainPump() {
  if (!mainPumpMutex().try_lock()) return false;
  ++tl_mainDepth;
  return true;
}

void acquireMainPump() {
  mainPumpMutex().lock();
  ++tl_mainDepth;
}

void releaseMainPump() {
  --tl_mainDepth;
  mainPumpMutex().unlock();
}

void settle() {
  auto& a = activity();
  WaiterScope waiting;
  auto loop = mainLoop();
  for (;;) {
    bool pumpBusy = false;
    if (loop->hasTasks()) {
      if (tryAcquireMainPump()) {
        size_t ran = loop->pump(SIZE_MAX);
        releaseMainPump();
        if (ran > 0) continue;
      } else {
        pumpBusy = true;
      }
    }
    std::unique_lock lock(a.mu);
    // Work this thread is itself running (when settle is called from inside a
    // block) can never finish while we wait for it.
    if (a.count.load() <= tl_counted) return;
    if (loop->hasTasks()) {
      // Another thread owns the main pump: give it a moment. Otherwise the
      // work arrived just now and the next pass pumps it.
      if (pumpBusy) a.cv.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    a.cv.wait(lock);
  }
}

uint64_t activityEpoch() {
  return activity().epoch.load();
}

void waitForActivity(uint64_t seenEpoch, uint64_t nanos) {
  auto& a = activity();
  WaiterScope waiting;
  std::unique_lock lock(a.mu);
  a.cv.wait_for(lock, std::chrono::nanoseconds(nanos), [&] { return a.epoch.load() != seenEpoch; });
}

}  // namespace os::dispatch::detail

namespace os::dispatch {

namespace {

// This thread's ID and the process's, learnt once (each is a system call);
// a fork child forgets them on the thread that forked, its only thread.
thread_local pid_t tl_threadID = 0;
std::atomic<pid_t> g_processID{0};

void forgetIDsInChild() {
  tl_threadID = 0;
  g_processID.store(0, std::memory_order_relaxed);
}

}  // namespace

bool isMainThread() {
  if (detail::tl_mainDepth > 0) return true;
  static const bool forgetsInChild = [] {
    return pthread_atfork(nullptr, nullptr, forgetIDsInChild) == 0;
  }();
  if (!forgetsInChild) return gettid() == getpid();
  if (tl_threadID == 0) tl_threadID = gettid();
  pid_t process = g_processID.load(std::memory_order_relaxed);
  if (process == 0) {
    process = getpid();
    g_processID.store(process, std::memory_order_relaxed);
  }
  return tl_threadID == process;
}

}  // namespace os::dispatch
