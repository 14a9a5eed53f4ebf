/*
 * Drives OperationQueue with plain blocks through suspension, concurrency limits, cancellation and
 * destruction. The blocks run off the test thread, so results gather in atomics and the tests meet
 * them through semaphores, waitUntil or waitUntilAllOperationsAreFinished. operationCount covers
 * waiting as well as running operations, and drops when one finishes or is cancelled before it
 * starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "os/dispatch/Dispatch.h"

namespace os::dispatch {
namespace {

constexpr double kOperationCap = 10;

TEST(OperationQueueTest, SuspendedQueueStartsNothingUntilResumed) {
  VirtualTime time;
  OperationQueue queue("test.ops");
  queue.setSuspended(true);
  EXPECT_TRUE(queue.isSuspended());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) queue.addOperation([&] { ++ran; });
  EXPECT_EQ(queue.operationCount(), 5u);
  time.runUntilIdle();  // suspended work does not keep the clock waiting
  EXPECT_EQ(ran.load(), 0);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, MaxConcurrencyIsRespected) {
  struct Case {
    int limit;
    int expectedPeak;
  };
  // A limit of -1 means no cap, so all six operations are expected in flight together.
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{-1, 6}}) {
    SCOPED_TRACE(c.limit);
    OperationQueue queue("test.limit", c.limit);
    Semaphore release;
    std::atomic<int> inFlight{0}, peak{0}, started{0}, finished{0};
    for (int i = 0; i < 6; ++i) {
      queue.addOperation([&] {
        int now = ++inFlight;
        int seen = peak.load();
        // Raises peak to now without losing a higher value from another thread: a failed exchange
        // reloads seen, and the loop ends once peak is at least now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        ++started;
        release.wait(kOperationCap);
        --inFlight;
        ++finished;
      });
    }
    // Each operation holds its slot until released, one at a time.
    for (int i = 0; i < 6; ++i) {
      // Each release frees one slot for the next operation. With limit 2, rounds 0 to 5 expect 2,
      // 3, 4, 5, 6 and 6 starts, the last capped by the six operations.
      const int expectStarted = std::min(6, std::max(c.expectedPeak, 0) + i);
      ASSERT_TRUE(waitUntil([&] { return started.load() >= expectStarted; }, kOperationCap));
      // A finished operation leaves the queue just after its block returns.
      EXPECT_TRUE(waitUntil([&] { return queue.operationCount() == static_cast<size_t>(6 - i); },
                            kOperationCap))
          << queue.operationCount();
      release.signal();
      ASSERT_TRUE(waitUntil([&] { return finished.load() == i + 1; }, kOperationCap));
    }
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(peak.load(), c.expectedPeak);
  }
}

TEST(OperationQueueTest, RaisingTheLimitStartsWaitingOperations) {
  // With a limit of 0 nothing starts, so both operations are still counted below.
  OperationQueue queue("test.raise", 0);
  std::atomic<int> ran{0};
  queue.addOperation([&] { ++ran; });
  queue.addOperation([&] { ++ran; });
  EXPECT_EQ(queue.operationCount(), 2u);
  queue.setMaxConcurrentOperationCount(1);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 2);
}

TEST(OperationQueueTest, CancelAllDropsOperationsNotYetStarted) {
  OperationQueue queue("test.cancel", 1);
  Semaphore running, release;
  std::atomic<int> ran{0};
  queue.addOperation([&] {
    running.signal();
    release.wait(kOperationCap);
    ++ran;
  });
  for (int i = 0; i < 4; ++i) queue.addOperation([&] { ++ran; });
  // The first operation must be running before the cancel, or it could be dropped too and ran
  // would end at 0.
  ASSERT_TRUE(running.wait(kOperationCap));
  queue.cancelAllOperations();
  EXPECT_EQ(queue.operationCount(), 1u);  // the running one finishes
  release.signal();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 1);
}

TEST(OperationQueueTest, AdvanceWaitsForOperationsAndTheirFollowUps) {
  VirtualTime time;
  OperationQueue queue("test.idle");
  std::atomic<int> steps{0};
  queue.addOperation([&] {
    ++steps;
    // Added from inside a running operation, so the queue is not yet idle when the follow-up joins
    // it.
    queue.addOperation([&] { ++steps; });
  });
  time.runUntilIdle();
  EXPECT_EQ(steps.load(), 2);
}

TEST(OperationQueueTest, DestructorWaitsForQueuedOperations) {
  std::atomic<int> ran{0};
  {
    OperationQueue queue("test.dtor", 1);
    for (int i = 0; i < 10; ++i) queue.addOperation([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace os::dispatch
