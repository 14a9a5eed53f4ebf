/*
 * Pushes blocks through an APMScheduler worker queue and checks, from captured log lines and from
 * variables the blocks set, what happens when a block throws, is empty or is nested. Asynchronous
 * tests follow the order schedule, drain, assert, while synchronous dispatch needs no drain
 * because it returns after the block has run. Log checks first poll log_ with waitFor and then
 * index into the captured lines.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "measurement/runtime/APMScheduler.h"
#include "os/foundation/Container.h"
#include "os/foundation/Error.h"
#include "tests/measurement/runtime/LogCapture.h"

namespace {

class APMSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { os::Container::useTemporaryRoot(); }
  // Waits for every block queued so far.
  void drain() {
    scheduler_.workerQueue()->sync([] {});
  }

  // Declared before scheduler_, so the logger sink is in place before the scheduler is constructed
  // and is removed after the scheduler is destroyed.
  morvi_test::LogCapture log_;
  APMScheduler scheduler_{"com.rarivu.measurement.worker"};
};

TEST_F(APMSchedulerTest, ThrowingBlockIsLoggedWithItsIDAndTheNextBlockRuns) {
  std::atomic<bool> ran{false};
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:687", [] {
    throw os::Exception(os::kInvalidArgumentException, "bad argument");
  });
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:700", [&] { ran = true; });
  // The second block writes ran by reference, so the queue has to be empty before ran is read or
  // goes out of scope.
  drain();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(log_.waitFor("I-ACS030000"));
  auto lines = log_.withCode("I-ACS030000");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Exception on worker queue. Block ID=APMMeasurement:687. Exception: "
            "NSInvalidArgumentException: bad argument");
  EXPECT_EQ(lines[0].level, GULLoggerLevelError);
}

TEST_F(APMSchedulerTest, ThrowingSynchronousBlockGivesBothCodesAndReturns) {
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMDatabase:12",
                                              [] { throw std::runtime_error("disk full"); });
  ASSERT_TRUE(log_.waitFor("I-ACS030004"));
  // Compares the complete list in print order: the exception line comes first, then the warning
  // that the synchronous task failed. Waiting for the second code is therefore enough for both to
  // be present.
  EXPECT_EQ(log_.codes(), (std::vector<std::string>{"I-ACS030003", "I-ACS030004"}));
  auto lines = log_.lines();
  EXPECT_EQ(lines[0].message,
            "Exception on worker queue when processing sync block. Block ID=APMDatabase:12. "
            "Exception: std::exception: disk full");
  EXPECT_EQ(lines[1].message, "Synchronous task failed. Block ID=APMDatabase:12");
  EXPECT_EQ(lines[1].level, GULLoggerLevelWarning);
}

TEST_F(APMSchedulerTest, SynchronousBlockRunsOnTheWorkerQueueAndCompletes) {
  bool onWorker = false;
  scheduler_.dispatchSyncOnWorkerQueueBlockID(
      "A:1", [&] { onWorker = scheduler_.workerQueue()->isCurrent(); });
  EXPECT_TRUE(onWorker);
  // From the worker queue itself the block runs in place instead of waiting
  // for itself.
  int order = 0, inner = -1, after = -1;
  scheduler_.dispatchSyncOnWorkerQueueBlockID("A:2", [&] {
    // A:3 runs to its end inside A:2: inner takes 0 and order becomes 1, then after takes 1. If
    // A:3 were queued behind A:2 instead, the worker would wait for itself and the test would
    // hang.
    scheduler_.dispatchSyncOnWorkerQueueBlockID("A:3", [&] { inner = order++; });
    after = order++;
  });
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(after, 1);
  scheduler_.workerQueue()->sync([] {});
  os::dispatch::Queue::serial("probe")->sync([] {});
  EXPECT_TRUE(log_.withCode("I-ACS030004").empty());
}

TEST_F(APMSchedulerTest, EmptyBlocksAreRefused) {
  scheduler_.scheduleOnWorkerQueueBlockID("A:1", nullptr);
  scheduler_.dispatchSyncOnWorkerQueueBlockID("A:2", nullptr);
  ASSERT_TRUE(log_.waitFor("I-ACS030002"));
  auto lines = log_.lines();
  // Stops the test before lines[1] is indexed, and also shows that refusing an empty block prints
  // one line per call and nothing else.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Nil block dispatched asynchronously on worker queue. Block ID=A:1.");
  EXPECT_EQ(lines[1].message, "Nil block dispatched synchronously on worker queue. Block ID=A:2.");
}

TEST_F(APMSchedulerTest, BackgroundThreadCheck) {
  // The false answer expected next means something only if the test body itself runs on the main
  // thread, so that is asserted first.
  ASSERT_TRUE(os::dispatch::isMainThread());
  EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName(""));
  ASSERT_TRUE(log_.waitFor("I-ACS030001"));
  EXPECT_EQ(log_.withCode("I-ACS030001")[0].message,
            "Method <empty method name> should execute on background thread: (nil)");
  bool background = false;
  scheduler_.dispatchSyncOnWorkerQueueBlockID("A:1", [&] {
    background = APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  });
  EXPECT_TRUE(background);
}

}  // namespace
