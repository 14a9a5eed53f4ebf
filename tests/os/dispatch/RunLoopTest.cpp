/*
 * Checks that timers and performs, on the main run loop and on the loop of a Thread, run in order,
 * on the right thread and at exact times. Tests that need a clock hold a VirtualTime and move it
 * with advance or runUntilIdle, so seconds of timer work pass without real waiting. Handlers write
 * into locals of the test, and the results are read after the call that drives the loop or joins
 * the thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "os/dispatch/Dispatch.h"

namespace os::dispatch {
namespace {

// Nanoseconds in a millisecond, to compare with uptimeNanos(): 250 * kMs is 0.25 s.
constexpr uint64_t kMs = 1'000'000;

TEST(RunLoopTest, MainRunLoopTimersFireOnTheTestThreadDuringAdvance) {
  VirtualTime time;
  const auto testThread = std::this_thread::get_id();
  std::vector<uint64_t> ticks;
  bool allOnTestThread = true;
  auto timer = Timer::scheduled(0.25, true, [&](Timer&) {
    ticks.push_back(uptimeNanos());
    allOnTestThread = allOnTestThread && std::this_thread::get_id() == testThread;
  });
  // 1.1 s holds four periods of 0.25 s with 0.1 s left over. Inside the handler the clock reads
  // the due time of each tick, not the 1.1 s at which the advance ends.
  time.advance(1.1);
  EXPECT_EQ(ticks, (std::vector<uint64_t>{250 * kMs, 500 * kMs, 750 * kMs, 1000 * kMs}));
  EXPECT_TRUE(allOnTestThread);
  EXPECT_TRUE(timer->isValid());
  EXPECT_DOUBLE_EQ(timer->interval(), 0.25);

  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  time.advance(5);
  EXPECT_EQ(ticks.size(), 4u);
}

TEST(RunLoopTest, OneShotTimerFiresOnceAndInvalidatesItself) {
  VirtualTime time;
  int fired = 0;
  auto timer = Timer::scheduled(2, false, [&](Timer& t) {
    ++fired;
    // A one-shot timer is still valid while its handler runs; it is found invalid only after the
    // advance.
    EXPECT_TRUE(t.isValid());
  });
  time.advance(1.999);
  EXPECT_EQ(fired, 0);
  time.advance(0.001);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer->isValid());
  time.advance(10);
  EXPECT_EQ(fired, 1);
}

TEST(RunLoopTest, TimerInvalidatedFromItsHandlerStops) {
  VirtualTime time;
  int fired = 0;
  // The returned pointer is dropped, so the run loop alone has to keep the timer going, and the
  // handler reaches it through its argument.
  Timer::scheduled(1, true, [&](Timer& t) {
    if (++fired == 2) t.invalidate();
  });
  time.advance(10);
  EXPECT_EQ(fired, 2);
  // A negative deadline means nothing is pending: the invalidated timer left no entry in the
  // virtual clock.
  EXPECT_LT(time.nextDeadline(), 0);
}

TEST(RunLoopTest, UnscheduledTimerWaitsForAddTimerAndFireRunsItNow) {
  VirtualTime time;
  int fired = 0;
  auto timer = Timer::make(1, true, [&](Timer&) { ++fired; });
  time.advance(5);
  EXPECT_EQ(fired, 0);
  timer->fire();  // manual fire: runs now, a repeating timer stays valid
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(timer->isValid());
  // Its fire date (1 s after creation) has passed: it fires at once, then
  // every second from that date on.
  RunLoop::main().addTimer(timer);
  // The dates missed between 1 s and 5 s are not made up one by one: the count goes from 1 to 2,
  // not to 6.
  time.runUntilIdle();
  EXPECT_EQ(fired, 2);
  time.advance(1);
  EXPECT_EQ(fired, 3);
  timer->invalidate();
}

TEST(RunLoopTest, DelayedPerformOnTheMainRunLoop) {
  VirtualTime time;
  std::vector<std::string> order;
  RunLoop::main().perform([&] { order.push_back("later"); }, 0.5);
  RunLoop::main().perform([&] { order.push_back("now"); });
  // Runs only what is due without moving the clock, so "now" overtakes "later" although it was
  // queued second.
  drainMain();
  EXPECT_EQ(order, (std::vector<std::string>{"now"}));
  time.advance(0.5);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "later"}));
}

TEST(RunLoopTest, MainRunLoopRunsUntilStopped) {
  int ran = 0;
  asyncMain([&] { ++ran; });
  // run() blocks this thread, so the call to stop() has to be queued before it. The block queued
  // earlier through asyncMain runs first, in the same run.
  RunLoop::main().perform([&] {
    ++ran;
    RunLoop::main().stop();
  });
  RunLoop::main().run();
  EXPECT_EQ(ran, 2);

  // runFor(0) makes one pass over what is queued.
  asyncMain([&] { ++ran; });
  RunLoop::main().runFor(0);
  EXPECT_EQ(ran, 3);
}

TEST(RunLoopTest, ThreadRunsPerformsInOrderOnItsOwnThread) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::string runningName;
  {
    Thread thread("test.worker");
    EXPECT_EQ(thread.name(), "test.worker");
    for (int i = 0; i < 100; ++i) {
      // i is copied because the loop moves on before the block may run. The containers need no
      // lock: the worker alone touches them until the destructor has joined it.
      thread.perform([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
    thread.perform([&] {
      // Linux limits a thread name to 16 bytes with its terminator, so these 11 characters come
      // back whole.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      runningName = name;
    });
  }  // the destructor lets queued work finish, then joins
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(runningName, "test.worker");
}

TEST(RunLoopTest, TimerCreatedOnAThreadFiresOnThatThread) {
  VirtualTime time;
  Thread thread("test.timers");
  std::mutex mu;
  std::vector<uint64_t> ticks;
  std::set<std::thread::id> firedOn;
  std::thread::id threadId;
  TimerPtr timer;
  // Scheduling from inside a perform ties the timer to the run loop of that thread instead of the
  // main one.
  thread.perform([&] {
    threadId = std::this_thread::get_id();
    timer = Timer::scheduled(0.1, true, [&](Timer&) {
      std::lock_guard lock(mu);
      ticks.push_back(uptimeNanos());
      firedOn.insert(std::this_thread::get_id());
    });
  });
  time.advance(0.35);  // also waits for the perform above: the thread counts as a queue
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ticks, (std::vector<uint64_t>{100 * kMs, 200 * kMs, 300 * kMs}));
    EXPECT_EQ(firedOn, (std::set<std::thread::id>{threadId}));
  }
  // thread is declared before mu, ticks and firedOn and so is destroyed after them; the timer must
  // stop while they still exist.
  timer->invalidate();
}

}  // namespace
}  // namespace os::dispatch
