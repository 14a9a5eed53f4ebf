// The process's activities: counted while active, and a program that ends
// on purpose can wait (within a cap) until none is left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/foundation/ProcessActivities.h"

namespace os {
namespace {

TEST(ProcessActivitiesTest, WaitingEndsWhenTheLastActivityEndsOrAtTheCap) {
  ASSERT_TRUE(ProcessActivities::waitUntilNoneActive(0));
  const uint64_t first = ProcessActivities::beginActivity(0, "first");
  const uint64_t second = ProcessActivities::beginActivity(0, "second");
  EXPECT_NE(first, second);
  EXPECT_EQ(ProcessActivities::activeCount(), 2u);
  // Time up with one still active: false.
  EXPECT_FALSE(ProcessActivities::waitUntilNoneActive(0.02));

  // Ended on other threads, one after the other, while the caller waits.
  std::atomic<bool> waiting{false};
  std::thread ender([&] {
    while (!waiting) std::this_thread::yield();
    ProcessActivities::endActivity(first);
    ProcessActivities::endActivity(first);  // twice: nothing
    ProcessActivities::endActivity(second);
  });
  waiting = true;
  EXPECT_TRUE(ProcessActivities::waitUntilNoneActive(60));
  ender.join();
  EXPECT_EQ(ProcessActivities::activeCount(), 0u);
}

}  // namespace
}  // namespace os
