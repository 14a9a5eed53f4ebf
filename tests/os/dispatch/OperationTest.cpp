// Operation objects on operation queues: state changes and their
// notifications, cancellation, dependencies, completion blocks, and
// asynchronous operations that hold their slot until they finish.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "os/dispatch/Operation.h"

namespace os::dispatch {
namespace {

// Writes down every will/did change of the observed operation.
struct ChangeLog {
  std::mutex mu;
  std::vector<std::string> changes;
  // The observer keeps a pointer to this log, so the log must stay alive until the operation has
  // made its last change.
  void attach(Operation& op) {
    op.addObserver([this](Operation&, const std::string& key, bool prior) {
      std::lock_guard lock(mu);
      changes.push_back((prior ? "will " : "did ") + key);
    });
  }
  // Returns a copy under the lock and leaves the record in place, so a second call would see the
  // same changes again.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return changes;
  }
};

// Finishes only when told to, like a network request.
class ManualOperation : public Operation {
 public:
  // Tells the queue that the operation is not over when start() returns; it keeps its slot until
  // isFinished turns true.
  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override {
    std::lock_guard lock(mu);
    return executing;
  }
  bool isFinished() const override {
    std::lock_guard lock(mu);
    return finished;
  }
  // Only marks the operation as executing and returns, leaving finish() to end it. The signal
  // comes last, so a test that has waited on started finds isExecuting() true.
  void start() override {
    std::lock_guard lock(mu);
    willChangeValueForKey("isExecuting");
    executing = true;
    didChangeValueForKey("isExecuting");
    started.signal();
  }
  // Clears executing before setting finished, so no observer sees an operation that is both
  // finished and executing. Each change is made between its will and did calls.
  void finish() {
    std::lock_guard lock(mu);
    willChangeValueForKey("isExecuting");
    executing = false;
    didChangeValueForKey("isExecuting");
    willChangeValueForKey("isFinished");
    finished = true;
    didChangeValueForKey("isFinished");
  }
  Semaphore started;

 private:
  // Recursive because the will and did calls are made with the lock held, and an observer they
  // reach may call isExecuting() or isFinished() on the same thread.
  mutable std::recursive_mutex mu;
  bool executing = false;
  bool finished = false;
};

TEST(OperationTest, APlainOperationRunsOnceThenCompletesAfterItIsFinished) {
  OperationQueue queue("ops");
  std::atomic<int> runs{0};
  auto op = BlockOperation::make([&] { ++runs; });
  ChangeLog log;
  log.attach(*op);
  Semaphore completed;
  std::atomic<bool> finishedBeforeCompletion{false};
  op->setCompletionBlock([&] {
    finishedBeforeCompletion = op->isFinished();
    completed.signal();
  });
  queue.addOperation(op);
  ASSERT_TRUE(completed.wait(20));
  // The completion block can run before the queue has let go of the operation, so the count is
  // checked only after this wait.
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(1, runs.load());
  EXPECT_TRUE(finishedBeforeCompletion.load());
  EXPECT_FALSE(op->isExecuting());
  // isExecuting changes twice, to true at the start and back to false at the end, and isFinished
  // once after that.
  EXPECT_EQ((std::vector<std::string>{"will isExecuting", "did isExecuting", "will isExecuting",
                                      "did isExecuting", "will isFinished", "did isFinished"}),
            log.take());
  EXPECT_EQ(0u, queue.operationCount());
}

TEST(OperationTest, CancelledBeforeStartFinishesWithoutRunningOrEverExecuting) {
  for (bool throughQueue : {false, true}) {
    SCOPED_TRACE(throughQueue);
    std::atomic<int> runs{0};
    auto op = BlockOperation::make([&] { ++runs; });
    ChangeLog log;
    // Cancelled before the log is attached, so the log holds only what start or the queue causes
    // afterwards.
    op->cancel();
    log.attach(*op);
    if (throughQueue) {
      OperationQueue queue("ops");
      queue.addOperation(op);
      queue.waitUntilAllOperationsAreFinished();
    } else {
      op->start();
    }
    EXPECT_TRUE(op->isFinished());
    EXPECT_TRUE(op->isCancelled());
    EXPECT_EQ(0, runs.load());
    EXPECT_EQ((std::vector<std::string>{"will isFinished", "did isFinished"}), log.take());
  }
}

TEST(OperationTest, DependentsWaitForTheirDependenciesAcrossQueuesUnlessCancelled) {
  OperationQueue first("first"), second("second");
  auto gate = std::make_shared<ManualOperation>();
  std::atomic<bool> ran{false};
  auto dependent = BlockOperation::make([&] { ran = true; });
  dependent->addDependency(gate);
  // Adding the same dependency twice must count once, hence the size of 1 below.
  dependent->addDependency(gate);
  EXPECT_EQ(1u, dependent->dependencies().size());
  EXPECT_FALSE(dependent->isReady());
  // The dependent is queued first, on another queue, so only the dependency can be holding it
  // back.
  second.addOperation(dependent);
  first.addOperation(gate);
  // Once the gate has started but not finished, the dependent must still be waiting: starting a
  // dependency is not enough.
  ASSERT_TRUE(gate->started.wait(20));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(1u, second.operationCount());
  gate->finish();
  dependent->waitUntilFinished();
  EXPECT_TRUE(ran.load());

  // A cancelled operation ignores its dependencies and finishes at once.
  auto never = std::make_shared<ManualOperation>();
  // Running this block would turn ran back to false, so ran still being true at the end shows that
  // it was skipped. Its dependency is never queued or started, so only the cancel can let it
  // finish.
  auto waiting = BlockOperation::make([&] { ran = false; });
  waiting->addDependency(never);
  second.addOperation(waiting);
  waiting->cancel();
  waiting->waitUntilFinished();
  EXPECT_TRUE(ran.load());
}

TEST(OperationTest, AnAsynchronousOperationHoldsItsSlotUntilItFinishes) {
  OperationQueue queue("serial ops", 1);
  auto slow = std::make_shared<ManualOperation>();
  std::atomic<bool> nextRan{false};
  auto next = BlockOperation::make([&] { nextRan = true; });
  queue.addOperation(slow);
  queue.addOperation(next);
  // By now start() has been entered and will return without finishing, yet the single slot stays
  // taken and both operations remain counted.
  ASSERT_TRUE(slow->started.wait(20));
  EXPECT_TRUE(slow->isExecuting());
  EXPECT_EQ(2u, queue.operationCount());
  EXPECT_FALSE(nextRan.load());
  slow->finish();
  next->waitUntilFinished();
  EXPECT_TRUE(nextRan.load());
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(0u, queue.operationCount());
}

TEST(OperationTest, CancelAllCancelsOperationsAndTheyStillFinish) {
  OperationQueue queue("ops", 1);
  auto running = std::make_shared<ManualOperation>();
  std::atomic<int> runs{0};
  auto waiting = BlockOperation::make([&] { ++runs; });
  queue.addOperation(running);
  queue.addOperation(waiting);
  // Makes sure the first operation is past its start; cancelled earlier, it would finish without
  // executing and the test would not cover a running one.
  ASSERT_TRUE(running->started.wait(20));
  EXPECT_EQ(2u, queue.operations().size());
  queue.cancelAllOperations();
  EXPECT_TRUE(running->isCancelled());
  EXPECT_TRUE(waiting->isCancelled());
  // Cancel only marks a running operation; it decides when to finish.
  EXPECT_FALSE(running->isFinished());
  // Without this call the running operation would keep the only slot and the wait below would not
  // return.
  running->finish();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(waiting->isFinished());
  EXPECT_EQ(0, runs.load());
}

TEST(OperationTest, UnderVirtualTimeOperationsSettleWithTheQueues) {
  VirtualTime time;
  OperationQueue queue("ops");
  std::atomic<int> runs{0};
  auto a = BlockOperation::make([&] { ++runs; });
  auto b = BlockOperation::make([&] { ++runs; });
  std::atomic<bool> completed{false};
  b->setCompletionBlock([&] { completed = true; });
  b->addDependency(a);
  // b goes in before the a it depends on, so the order of adding cannot be what makes this work.
  // runUntilIdle must settle both blocks and the completion block, as nothing else here waits for
  // them.
  queue.addOperation(b);
  queue.addOperation(a);
  time.runUntilIdle();
  EXPECT_EQ(2, runs.load());
  EXPECT_TRUE(completed.load());
}

}  // namespace
}  // namespace os::dispatch
