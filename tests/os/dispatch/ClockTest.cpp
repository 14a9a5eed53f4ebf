#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/dispatch/Dispatch.h"

namespace os::dispatch {
namespace {

// Thread-safe log of what ran, with the uptime at which it ran.
class Log {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
    times_.push_back(uptimeNanos());
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<uint64_t> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  std::vector<uint64_t> times_;
};

constexpr uint64_t kMillis = 1'000'000;

TEST(ClockTest, AfterRunsInDeadlineOrderWithTiesInScheduleOrder) {
  VirtualTime time;
  Log log;
  // Spread over different queues, so the order is the clock's, not a queue's.
  auto q1 = Queue::serial("test.q1");
  auto q2 = Queue::serial("test.q2");
  auto conc = Queue::concurrent("test.conc");
  q1->after(0.3, [&] { log.add("A"); });
  q2->after(0.1, [&] { log.add("B"); });
  conc->after(0.2, [&] { log.add("C"); });
  afterMain(0.1, [&] { log.add("D"); });
  q1->after(0.1, [&] { log.add("E"); });

  time.advance(0.15);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"B", "D", "E"}));
  EXPECT_DOUBLE_EQ(time.nextDeadline(), 0.2);
  EXPECT_EQ(uptimeNanos(), 150 * kMillis);

  time.advance(1);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"B", "D", "E", "C", "A"}));
  EXPECT_EQ(log.times(), (std::vector<uint64_t>{100 * kMillis, 100 * kMillis, 100 * kMillis,
                                                200 * kMillis, 300 * kMillis}));
  EXPECT_LT(time.nextDeadline(), 0);
  EXPECT_EQ(uptimeNanos(), 1150 * kMillis);
}

TEST(ClockTest, EveryKindOfScheduledItemSharesOneOrder) {
  VirtualTime time;
  Log log;
  auto source = TimerSource::create(Queue::serial("test.source"));
  source->setHandler([&] { log.add("source"); });
  Queue::global()->after(0.2, [&] { log.add("after"); });
  RunLoop::main().perform([&] { log.add("perform"); }, 0.2);
  source->schedule(0.2, 0);
  source->resume();
  auto timer = Timer::scheduled(0.2, false, [&](Timer&) { log.add("timer"); });
  Queue::global()->after(0.1, [&] { log.add("first"); });
  time.advance(0.2);
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{"first", "after", "perform", "source", "timer"}));
}

TEST(ClockTest, NothingFiresWithoutAdvance) {
  VirtualTime time;
  std::atomic<int> ran{0};
  Queue::global()->after(0.001, [&] { ++ran; });
  afterMain(0.001, [&] { ++ran; });
  EXPECT_FALSE(waitUntil([&] { return ran.load() > 0; }, 0.02));
  drainMain();
  EXPECT_EQ(ran.load(), 0);
  time.advance(0.001);
  EXPECT_EQ(ran.load(), 2);
}

TEST(ClockTest, WorkEnqueuedByItemsFinishesBeforeTheClockMovesOn) {
  VirtualTime time;
  Log log;
  auto a = Queue::serial("test.a");
  auto b = Queue::serial("test.b");
  a->after(0.1, [&] {
    b->async([&] {
      // Real work on another thread that takes a while, then more work.
      Semaphore s;
      std::thread([&] { s.signal(); }).detach();
      s.wait(10);
      asyncMain([&] { log.add("main@0.1"); });
      a->after(0, [&] { log.add("after0@0.1"); });
    });
  });
  b->after(0.2, [&] { log.add("b@0.2"); });
  time.advance(0.5);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"main@0.1", "after0@0.1", "b@0.2"}));
  EXPECT_EQ(log.times(), (std::vector<uint64_t>{100 * kMillis, 100 * kMillis, 200 * kMillis}));
}

TEST(ClockTest, ItemsScheduledDuringAnAdvanceFallDueInTheSameAdvance) {
  VirtualTime time;
  Log log;
  std::function<void()> chain = [&] {
    log.add("tick");
    if (log.entries().size() < 10) Queue::global()->after(0.1, chain);
  };
  Queue::global()->after(0.1, chain);
  time.advance(0.35);
  EXPECT_EQ(log.times(), (std::vector<uint64_t>{100 * kMillis, 200 * kMillis, 300 * kMillis}));
  time.runUntilIdle();  // no time passes
  EXPECT_EQ(log.entries().size(), 3u);
  EXPECT_EQ(uptimeNanos(), 350 * kMillis);
}

TEST(ClockTest, RunUntilIdleRunsWhatIsDueNowWithoutMovingTime) {
  VirtualTime time;
  std::atomic<int> ran{0};
  Queue::serial("test.zero")->after(0, [&] { ++ran; });
  Queue::global()->async([&] { ++ran; });
  time.runUntilIdle();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(uptimeNanos(), 0u);
}

// With a repeating timer live, advancing to the clock's end would never
// return: amounts it cannot stand for are refused and leave it where it was,
// and an item put off "for ever" never falls due.
TEST(ClockTest, AdvancesThatCannotBeRepresentedAreRefused) {
  VirtualTime time;
  int ticks = 0;
  auto timer = Timer::scheduled(0.05, true, [&](Timer&) { ++ticks; });
  bool never = false;
  afterMain(std::numeric_limits<double>::infinity(), [&] { never = true; });
  time.advance(0.1);
  ASSERT_EQ(ticks, 2);
  for (double seconds :
       {std::numeric_limits<double>::infinity(), std::nan(""), -5.0, -0.001, 1e300, 2e10}) {
    EXPECT_THROW(time.advance(seconds), std::invalid_argument) << seconds;
  }
  EXPECT_THROW(time.advanceNanos(std::numeric_limits<uint64_t>::max()), std::invalid_argument);
  EXPECT_THROW(time.advanceNanos(std::numeric_limits<uint64_t>::max() - 100 * kMillis),
               std::invalid_argument)
      << "the clock already stands at 0.1 s";
  EXPECT_EQ(uptimeNanos(), 100 * kMillis);
  EXPECT_EQ(ticks, 2);
  time.advance(0.1);
  EXPECT_EQ(ticks, 4) << "the clock still runs";
  EXPECT_FALSE(never);
  timer->invalidate();
}

TEST(ClockTest, WallClockFollowsUptimeAndMayJumpBackwards) {
  VirtualTime time(1'000'000.0);
  EXPECT_DOUBLE_EQ(now(), 1'000'000.0);
  time.advance(2.5);
  EXPECT_DOUBLE_EQ(now(), 1'000'002.5);

  std::atomic<int> fired{0};
  Queue::global()->after(1.0, [&] { ++fired; });
  time.setWall(500.0);  // a backwards jump of the wall clock
  EXPECT_DOUBLE_EQ(now(), 500.0);
  EXPECT_DOUBLE_EQ(uptime(), 2.5);
  time.advance(0.999);
  EXPECT_EQ(fired.load(), 0);
  time.advance(0.001);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_DOUBLE_EQ(uptime(), 3.5);
  EXPECT_DOUBLE_EQ(now(), 501.0);
}

// The advance hook hears where each advance is going before anything there
// happens: an item due on the way sees the hook's word already given. A
// nested advance tells it too; advancing by nothing does not; a removed hook
// and a new clock hear nothing.
TEST(ClockTest, TheAdvanceHookHearsTheWallTimeAheadOfTheClock) {
  std::vector<double> heard;
  std::vector<std::string> order;
  {
    VirtualTime time(1000.0);
    time.setAdvanceHook([&](double wall) {
      heard.push_back(wall);
      order.push_back("hook " + std::to_string(static_cast<int>(wall * 10)));
    });
    afterMain(0.5, [&] {
      order.push_back("item at " + std::to_string(static_cast<int>(now() * 10)));
      time.advance(0.25);  // an item may move the clock on: told too
    });
    time.advance(2.0);
    time.runUntilIdle();
    time.advance(0);
    time.setWall(50.0);
    time.advance(1.0);
    time.setAdvanceHook(nullptr);
    time.advance(1.0);
  }
  EXPECT_EQ(heard, (std::vector<double>{1002.0, 1000.75, 51.0}));
  EXPECT_EQ(order, (std::vector<std::string>{"hook 10020", "item at 10005", "hook 10007", "hook 510"}));
  VirtualTime fresh;
  fresh.advance(1.0);
  EXPECT_EQ(heard.size(), 3u);
}

TEST(ClockTest, SeededRandomIsRepeatableAndScriptedValuesComeFirst) {
  std::vector<uint64_t> first, second;
  {
    VirtualTime time(0, 7);
    for (int i = 0; i < 4; ++i) first.push_back(random64());
  }
  {
    VirtualTime time(0, 7);
    time.scriptRandom({5, 0x1'0000'0003ull});
    EXPECT_EQ(random64(), 5u);
    EXPECT_EQ(random32(), 3u);  // the low 32 bits of the scripted value
    for (int i = 0; i < 4; ++i) second.push_back(random64());
    time.scriptRandom({17});
    EXPECT_EQ(randomUniform(10), 7u);  // a scripted value is taken modulo the bound
  }
  EXPECT_EQ(first, second);
  VirtualTime time(0, 8);
  EXPECT_NE(random64(), first[0]);
}

TEST(ClockTest, RandomUniformStaysInRange) {
  EXPECT_EQ(randomUniform(0), 0u);
  EXPECT_EQ(randomUniform(1), 0u);
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t r = randomUniform(6);
    ASSERT_LT(r, 6u);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST(ClockTest, SystemClockIsRealTime) {
  ASSERT_FALSE(VirtualTime::active());
  EXPECT_GT(now(), 1.6e9);  // after 2020
  uint64_t a = uptimeNanos();
  uint64_t b = uptimeNanos();
  EXPECT_LE(a, b);
  // In system mode `after` fires on its own.
  Semaphore fired;
  Queue::global()->after(0.001, [&] { fired.signal(); });
  EXPECT_TRUE(fired.wait(10));
}

TEST(ClockTest, OnlyOneVirtualTimeAtATime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        VirtualTime a;
        VirtualTime b;
      },
      "already installed");
}

}  // namespace
}  // namespace os::dispatch
