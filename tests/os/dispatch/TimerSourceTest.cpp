/*
 * Checks a timer source that delivers to a queue: it gets a handler and a schedule of first delay
 * and interval, and fires only once resumed. Handlers may run on workers, hence the atomic
 * counters, which are read straight after the virtual clock has been moved.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "os/dispatch/Dispatch.h"

namespace os::dispatch {
namespace {

TEST(TimerSourceTest, RepeatingTimerTicksOnIntegerNanoseconds) {
  // 126 steps of 0.01 s summed as doubles fall short of 1.26; integer
  // nanoseconds do not.
  struct Case {
    const char* name;
    int steps;
    double step;
  };
  // Each case covers the same 1.26 s (126 * 0.01 or 252 * 0.005), so 126 ticks are due however the
  // time is cut up.
  for (const Case& c : {Case{"one advance", 1, 1.26}, Case{"126 advances", 126, 0.01},
                        Case{"252 half steps", 252, 0.005}}) {
    SCOPED_TRACE(c.name);
    VirtualTime time;
    std::atomic<int> fired{0};
    auto timer = TimerSource::create(Queue::serial("test.tick"));
    timer->setHandler([&] { ++fired; });
    timer->schedule(0.01, 0.01);
    timer->resume();
    for (int i = 0; i < c.steps; ++i) time.advance(c.step);
    EXPECT_EQ(fired.load(), 126);
    timer->cancel();
  }
}

TEST(TimerSourceTest, StartsSuspendedAndOneShotFiresOnce) {
  VirtualTime time;
  std::atomic<int> fired{0};
  auto timer = TimerSource::create(Queue::global());
  timer->setHandler([&] { ++fired; });
  // An interval of 0 makes it a one-shot.
  timer->schedule(0.5, 0);
  time.advance(1);
  EXPECT_EQ(fired.load(), 0);  // not resumed: nothing fires
  timer->resume();             // the start was due long ago: fires at once
  time.runUntilIdle();
  EXPECT_EQ(fired.load(), 1);
  time.advance(10);
  EXPECT_EQ(fired.load(), 1);
}

TEST(TimerSourceTest, CancelStopsItForGoodEvenFromItsOwnHandler) {
  VirtualTime time;
  std::atomic<int> fired{0};
  auto timer = TimerSource::create(Queue::serial("test.cancel"));
  timer->setHandler([&] {
    // Ticks come at 1, 2 and 3 s; the third cancels, and the other 7 s of the advance bring none.
    if (++fired == 3) timer->cancel();
  });
  timer->schedule(1, 1);
  timer->resume();
  time.advance(10);
  EXPECT_EQ(fired.load(), 3);
  EXPECT_TRUE(timer->isCancelled());
  // Cancelling is final: neither a resume nor a new schedule revives the source or leaves a
  // deadline behind.
  timer->resume();
  timer->schedule(1, 1);
  time.advance(10);
  EXPECT_EQ(fired.load(), 3);
  EXPECT_LT(time.nextDeadline(), 0);
}

TEST(TimerSourceTest, RescheduleReplacesThePendingSchedule) {
  VirtualTime time;
  std::atomic<int> fired{0};
  auto timer = TimerSource::create(Queue::global());
  timer->setHandler([&] { ++fired; });
  timer->schedule(1, 0);
  timer->resume();
  time.advance(0.5);
  timer->schedule(1, 0);  // now due at 1.5
  // The clock now reads 1.4 s, past the first due time of 1 s, which must no longer count; the
  // next 0.1 s reaches 1.5 s.
  time.advance(0.9);
  EXPECT_EQ(fired.load(), 0);
  time.advance(0.1);
  EXPECT_EQ(fired.load(), 1);
}

TEST(TimerSourceTest, ReleasedTimerStopsFiring) {
  VirtualTime time;
  std::atomic<int> fired{0};
  auto timer = TimerSource::create(Queue::global());
  timer->setHandler([&] { ++fired; });
  timer->schedule(1, 1);
  timer->resume();
  time.advance(2);
  EXPECT_EQ(fired.load(), 2);
  // Dropping this last reference is enough to end the ticks, without a cancel.
  timer.reset();
  time.advance(5);
  EXPECT_EQ(fired.load(), 2);
}

}  // namespace
}  // namespace os::dispatch
