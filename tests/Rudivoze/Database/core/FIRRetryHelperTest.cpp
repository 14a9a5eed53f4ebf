#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "Rudivoze/Database/core/FIRRetryHelper.h"

namespace {

using os::dispatch::VirtualTime;

struct Helper {
  VirtualTime vt;
  os::dispatch::QueuePtr queue = os::dispatch::Queue::serial("retry");
  std::unique_ptr<FIRRetryHelper> helper =
      std::make_unique<FIRRetryHelper>(queue, 1.0, 30.0, double(1.3f), 0.7);
  std::atomic<int> runs{0};

  void retry() {
    queue->sync([&] { helper->retry([this] { ++runs; }); });
  }
  template <class F>
  auto onQueue(F f) {
    decltype(f()) r;
    queue->sync([&] { r = f(); });
    return r;
  }
};

TEST(FIRRetryHelperTest, FirstAttemptIsImmediateThenDelaysGrowToTheCap) {
  Helper h;
  h.retry();
  h.vt.runUntilIdle();
  EXPECT_EQ(h.runs, 1);

  // Failures without a success: 1.0, 1.3, 1.69, ... up to 30, each wait in
  // [30 %, 100 %) of the base.
  double expectedBase = 1.0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    h.retry();
    double base = h.onQueue([&] { return h.helper->currentRetryDelay(); });
    double wait = h.onQueue([&] { return h.helper->lastScheduledDelay(); });
    EXPECT_NEAR(base, expectedBase, 1e-6);
    EXPECT_GE(wait, 0.3 * base - 1e-9);
    EXPECT_LT(wait, base);
    EXPECT_LE(base, 30.0);
    // Not yet due just before the wait; due at it.
    h.vt.advance(std::max(0.0, wait - 0.001));
    EXPECT_EQ(h.runs, attempt + 1);
    h.vt.advance(0.002);
    EXPECT_EQ(h.runs, attempt + 2);
    expectedBase = std::min(30.0, expectedBase * double(1.3f));
  }
  EXPECT_NEAR(h.onQueue([&] { return h.helper->currentRetryDelay(); }), 30.0, 1e-9);

  // A success makes the next attempt immediate, and the one after restart
  // at the minimum.
  h.queue->sync([&] { h.helper->signalSuccess(); });
  h.retry();
  EXPECT_EQ(h.onQueue([&] { return h.helper->lastScheduledDelay(); }), 0.0);
  h.vt.runUntilIdle();
  h.retry();
  EXPECT_NEAR(h.onQueue([&] { return h.helper->currentRetryDelay(); }), 1.0, 1e-9);
}

TEST(FIRRetryHelperTest, ScriptedJitterGivesExactWaits) {
  Helper h;
  h.retry();  // immediate
  h.vt.runUntilIdle();
  // r = 0 gives 30 % of the base; r just below 1 gives almost all of it.
  h.vt.scriptRandom({0, 0xFFFFFFFFu});
  h.retry();
  EXPECT_NEAR(h.onQueue([&] { return h.helper->lastScheduledDelay(); }), 0.3, 1e-9);
  h.vt.advance(0.3);
  h.retry();
  EXPECT_NEAR(h.onQueue([&] { return h.helper->lastScheduledDelay(); }),
              1.3 * (0.3 + 0.7 * (4294967295.0 / 4294967296.0)), 1e-6);
}

TEST(FIRRetryHelperTest, CancelAndReplace) {
  Helper h;
  h.retry();
  h.vt.runUntilIdle();
  ASSERT_EQ(h.runs, 1);
  // A pending attempt replaced by a newer one: only the newer one runs.
  std::atomic<int> first{0}, second{0};
  h.queue->sync([&] {
    h.helper->retry([&] { ++first; });
    h.helper->retry([&] { ++second; });
  });
  h.vt.advance(60);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // cancel() drops the pending attempt; the next one is not immediate but
  // starts again at the minimum.
  h.retry();
  h.queue->sync([&] { h.helper->cancel(); });
  h.vt.advance(60);
  EXPECT_EQ(h.runs, 1);
  h.retry();
  EXPECT_NEAR(h.onQueue([&] { return h.helper->currentRetryDelay(); }), 1.0, 1e-9);
  EXPECT_GT(h.onQueue([&] { return h.helper->lastScheduledDelay(); }), 0.0);
  // Destroying the helper with an attempt pending runs nothing.
  h.queue->sync([&] { h.helper.reset(); });
  h.vt.advance(60);
  EXPECT_EQ(h.runs, 1);
}

}  // namespace
