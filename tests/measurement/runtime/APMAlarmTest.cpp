/*
 * Checks a one-shot timer that runs its block on a given queue, with virtual time in place of real
 * waiting. Each test schedules a block, moves the clock, and then compares the pending timestamp,
 * the runs counted and the captured log codes. The clock runs what is due now in runUntilIdle and
 * moves forward only through advance, which lets a test look at a timer just before and just after
 * it is due.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "measurement/runtime/APMAlarm.h"
#include "os/foundation/Container.h"
#include "tests/measurement/runtime/LogCapture.h"

namespace {

class APMAlarmTest : public ::testing::Test {
 protected:
  void SetUp() override { os::Container::useTemporaryRoot(); }

  // The fixed start makes due times exact: a delay of 10 is due at 1700000010.
  os::dispatch::VirtualTime clock_{1700000000.0};
  morvi_test::LogCapture log_;
  os::dispatch::QueuePtr worker_ = os::dispatch::Queue::serial("worker");
};

TEST_F(APMAlarmTest, FiresOnceOnItsQueueAfterTheDelay) {
  APMAlarm alarm(worker_, "Measurement timer");
  int runs = 0;
  bool onWorker = false;
  alarm.runAfterDelay(10, [&] {
    ++runs;
    onWorker = worker_->isCurrent();
  });
  ASSERT_TRUE(alarm.scheduledTimestamp().has_value());
  EXPECT_DOUBLE_EQ(alarm.scheduledTimestamp()->secondsSince1970, 1700000010.0);
  EXPECT_TRUE(alarm.hasActiveTimer());
  // 9.9 s is just short of the delay; the next step brings the total to 10.1 s and past it.
  clock_.advance(9.9);
  EXPECT_EQ(runs, 0);
  clock_.advance(0.2);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(onWorker);
  EXPECT_FALSE(alarm.scheduledTimestamp().has_value());
  // A long further wait shows that the timer does not repeat.
  clock_.advance(100);
  EXPECT_EQ(runs, 1);
  const auto fired = log_.withCode("I-ACS002001");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].message, "Measurement timer fired");
  const auto scheduled = log_.withCode("I-ACS002002");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].message, "Measurement timer scheduled to fire in approx. (s): 10");
}

TEST_F(APMAlarmTest, SchedulingAgainKeepsOnlyTheSecondBlock) {
  APMAlarm alarm(worker_, "");
  std::vector<int> ran;
  alarm.runAfterDelay(5, [&] { ran.push_back(1); });
  // Scheduling over a pending block cancels it, which logs one cancel line; with an empty name
  // that line starts with "Timer".
  alarm.runAfterDelay(8, [&] { ran.push_back(2); });
  clock_.runUntilIdle();
  EXPECT_EQ(log_.withCode("I-ACS002003").size(), 1u);
  EXPECT_EQ(log_.withCode("I-ACS002003")[0].message, "Timer canceled");
  clock_.advance(20);
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_TRUE(log_.withCode("I-ACS002004").empty());
}

TEST_F(APMAlarmTest, BlockMayScheduleTheTimerAgain) {
  APMAlarm alarm(worker_, "Session timer");
  int runs = 0;
  // The block captures itself by reference, so it must outlive the scheduled runs. It runs at 1, 2
  // and 3 s, and the third run schedules nothing, so the rest of the 10 s stays quiet.
  std::function<void()> tick = [&] {
    if (++runs < 3) alarm.runAfterDelay(1, tick);
  };
  alarm.runAfterDelay(1, tick);
  clock_.advance(10);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(alarm.scheduledTimestamp().has_value());
}

TEST_F(APMAlarmTest, CancelAndEmptyBlocks) {
  APMAlarm alarm(worker_, "Engagement timer");
  alarm.cancel();  // idle: nothing
  // An empty block is refused with a log line and leaves no timer pending.
  alarm.runAfterDelay(1, nullptr);
  EXPECT_FALSE(alarm.scheduledTimestamp().has_value());
  bool ran = false;
  alarm.runAfterDelay(1, [&] { ran = true; });
  alarm.cancel();
  EXPECT_FALSE(alarm.hasActiveTimer());
  clock_.advance(5);
  EXPECT_FALSE(ran);
  // The idle cancel adds no code: the list holds the refused block, the accepted one and its
  // cancel, in that order.
  EXPECT_EQ(log_.codes(), (std::vector<std::string>{"I-ACS002000", "I-ACS002002", "I-ACS002003"}));
  EXPECT_EQ(log_.withCode("I-ACS002000")[0].message,
            "Engagement timer tried to schedule an empty block");
}

TEST_F(APMAlarmTest, DestroyingTheTimerCancelsIt) {
  // Declared outside the scope because the block refers to it and the clock moves on after the
  // alarm is gone.
  bool ran = false;
  {
    APMAlarm alarm(worker_, "Timer");
    alarm.runAfterDelay(1, [&] { ran = true; });
  }
  clock_.advance(5);
  EXPECT_FALSE(ran);
}

TEST_F(APMAlarmTest, UnrepresentableDelaysAreCappedAndNegativeOnesFireAtOnce) {
  struct Case {
    double delay;
    double due;  // seconds from now
  } cases[] = {
      {-5, 0},
      {std::nan(""), 0},
      {0, 0},
      {1e300, kAPMAlarmMaxDelay},
      {std::numeric_limits<double>::infinity(), kAPMAlarmMaxDelay},
      {2e10, kAPMAlarmMaxDelay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    APMAlarm alarm(worker_, "Timer");
    bool ran = false;
    // Read anew for each case, since a capped case moves the clock on by 1e6 s.
    const double now = os::dispatch::now();
    alarm.runAfterDelay(c.delay, [&] { ran = true; });
    // Even a delay of 0 is pending at first: the block runs from the queue in runUntilIdle, not
    // inside runAfterDelay.
    ASSERT_TRUE(alarm.scheduledTimestamp().has_value());
    EXPECT_DOUBLE_EQ(alarm.scheduledTimestamp()->secondsSince1970, now + c.due);
    clock_.runUntilIdle();
    EXPECT_EQ(ran, c.due == 0);
    if (c.due > 0) {
      // Far in the future, but due: still pending after a long while.
      clock_.advance(1e6);
      EXPECT_FALSE(ran);
      EXPECT_TRUE(alarm.hasActiveTimer());
    }
  }
}

}  // namespace
