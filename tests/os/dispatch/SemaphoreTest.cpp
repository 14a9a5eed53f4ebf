/*
 * Checks the counting semaphore: waits that run out, counts that add up and signals sent between
 * threads. wait() answers true when it took a count and false when the time ran out; wait(0) only
 * polls.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "os/dispatch/Dispatch.h"

namespace os::dispatch {
namespace {

TEST(SemaphoreTest, WaitTimesOutWithoutASignal) {
  Semaphore s;
  EXPECT_FALSE(s.wait(0));
  EXPECT_FALSE(s.wait(0.01));
}

TEST(SemaphoreTest, InitialValueAndSignalsAreCounted) {
  Semaphore s(2);
  EXPECT_TRUE(s.wait(0));
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
  s.signal();
  s.signal();
  EXPECT_TRUE(s.wait(0));
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
}

TEST(SemaphoreTest, TimeoutIsRealTimeEvenUnderVirtualTime) {
  VirtualTime time;
  Semaphore s;
  Queue::global()->async([&] { s.signal(); });
  EXPECT_TRUE(s.wait(10));  // a worker signals without any advance
}

TEST(SemaphoreTest, WakesAWaiterOnAnotherThread) {
  Semaphore ready, go;
  std::atomic<bool> passed{false};
  Queue::global()->async([&] {
    ready.signal();
    passed = go.wait(10);
  });
  // Once ready arrives, the worker is at or just before go.wait(). A signal that comes before the
  // wait is kept as a count, so either order passes.
  ASSERT_TRUE(ready.wait(10));
  go.signal();
  EXPECT_TRUE(waitUntil([&] { return passed.load(); }, 10));
}

}  // namespace
}  // namespace os::dispatch
