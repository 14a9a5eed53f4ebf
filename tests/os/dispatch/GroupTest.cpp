/*
 * Checks that a Group counts manual enters and async work alike, and that notify and wait hold
 * until that count is back to zero. Work runs on worker queues while notifications go to the main
 * queue, so they run only when the test thread drains it, through drainMain or inside waitUntil.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "os/dispatch/Dispatch.h"

namespace os::dispatch {
namespace {

constexpr double kGroupCap = 10;

TEST(GroupTest, NotifyRunsOnceAllWorkHasLeft) {
  Group group;
  std::atomic<int> done{0};
  Semaphore gate;
  auto q = Queue::concurrent("test.group");
  for (int i = 0; i < 8; ++i) {
    group.async(q, [&] {
      gate.wait(kGroupCap);
      ++done;
    });
  }
  group.enter();  // plus one manual piece of work
  int notifiedWith = -1;
  group.notify(Queue::main(), [&] { notifiedWith = done.load(); });
  for (int i = 0; i < 8; ++i) gate.signal();
  EXPECT_FALSE(waitUntil([&] { return notifiedWith >= 0; }, 0.02));  // still entered once
  group.leave();
  ASSERT_TRUE(waitUntil([&] { return notifiedWith >= 0; }, kGroupCap));
  EXPECT_EQ(notifiedWith, 8);
  EXPECT_TRUE(group.wait(0));
}

TEST(GroupTest, NotifyOnAnEmptyGroupRunsAtOnceButAsynchronously) {
  Group group;
  bool ran = false;
  group.notify(Queue::main(), [&] { ran = true; });
  EXPECT_FALSE(ran);
  drainMain();
  EXPECT_TRUE(ran);
}

TEST(GroupTest, WaitTimesOutWhileWorkRemains) {
  Group group;
  group.enter();
  EXPECT_FALSE(group.wait(0.01));
  Queue::global()->async([&] { group.leave(); });
  EXPECT_TRUE(group.wait(kGroupCap));
  EXPECT_TRUE(group.wait());
}

TEST(GroupTest, UnbalancedLeaveIsFatal) {
  // The threadsafe style starts the child by running the test binary afresh, so it does not depend
  // on worker threads already running here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Group().leave(), "without a matching enter");
}

}  // namespace
}  // namespace os::dispatch
