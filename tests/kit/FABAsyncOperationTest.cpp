// Asynchronous operations and the compound operation on real operation
// queues.
#include <gtest/gtest.h>

#include "kit/FABAsyncOperation.h"
#include "kit/FABCompoundOperation.h"

namespace {

// Finishes when told, like a request.
class Pending : public FABAsyncOperation {
 public:
  // Returns without finishing, so the operation stays executing until a test calls
  // finishWithError. The signal comes after ran is set, so a test that waits on started also finds
  // ran true.
  void main() override {
    ran = true;
    started.signal();
  }
  std::atomic<bool> ran{false};
  os::dispatch::Semaphore started;
};

TEST(FABAsyncOperationTest, CancelledBeforeStartItFinishesWithoutEverExecuting) {
  auto op = std::make_shared<Pending>();
  std::vector<std::string> changes;
  op->addObserver([&](os::dispatch::Operation& o, const std::string& key, bool prior) {
    changes.push_back((prior ? "will " : "did ") + key + (o.isExecuting() ? " +x" : ""));
  });
  op->cancel();
  // Cancelling may notify observers too; dropping those entries leaves only what start() reports
  // to be checked.
  changes.clear();
  op->start();
  EXPECT_FALSE(op->ran.load());
  EXPECT_TRUE(op->isFinished());
  for (const auto& c : changes) EXPECT_EQ(std::string::npos, c.find("+x")) << c;
}

TEST(FABAsyncOperationTest, CompletionRunsWhileStillExecutingThenItFinishes) {
  auto op = std::make_shared<Pending>();
  std::atomic<bool> executingInCompletion{false};
  op->setAsyncCompletion([&](const os::ErrorPtr& e) {
    ASSERT_NE(nullptr, e);
    EXPECT_EQ("E", e->domain);
    // Sampled inside the completion and checked after finishWithError returns. True here and false
    // on the later isExecuting() fixes the order: completion first, end of execution second.
    executingInCompletion = op->isExecuting();
  });
  os::dispatch::OperationQueue queue("ops");
  queue.addOperation(op);
  ASSERT_TRUE(op->started.wait(20));
  EXPECT_TRUE(op->isExecuting());
  op->finishWithError(os::makeError("E", 1));
  EXPECT_TRUE(executingInCompletion.load());
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->isExecuting());
  queue.waitUntilAllOperationsAreFinished();
}

TEST(FABCompoundOperationTest, OneFailureOfThreeFinishesOnceWithAllUnderlyingErrors) {
  std::vector<std::shared_ptr<Pending>> subs = {
      std::make_shared<Pending>(), std::make_shared<Pending>(), std::make_shared<Pending>()};
  std::atomic<int> ownCompletions{0}, ownBlocks{0};
  for (auto& s : subs) {
    s->setAsyncCompletion([&](const os::ErrorPtr&) { ++ownCompletions; });
    s->setCompletionBlock([&] { ++ownBlocks; });
  }
  auto compound = std::make_shared<FABCompoundOperation>();
  compound->setName("upload");
  compound->setOperations({subs.begin(), subs.end()});
  std::atomic<int> finished{0};
  os::ErrorPtr result;
  compound->setAsyncCompletion([&](const os::ErrorPtr& e) {
    // result is a plain pointer, so it is written before the atomic count is raised; a reader that
    // sees 1 also sees the error.
    result = e;
    ++finished;
  });
  compound->start();
  // None of the three has been told to finish yet, so all three starting shows that the compound
  // does not wait for one before starting the next.
  for (auto& s : subs) ASSERT_TRUE(s->started.wait(20));
  subs[0]->finishWithError(nullptr);
  subs[1]->finishWithError(os::makeError("Sub", -7));
  // Two of three are done and one has failed, yet the compound still waits for the last: a failure
  // does not end it early.
  EXPECT_EQ(0, finished.load());
  subs[2]->finishWithError(nullptr);
  compound->waitUntilFinished();
  ASSERT_EQ(1, finished.load());
  ASSERT_NE(nullptr, result);
  // 4294967293 is 2^32 - 3, the 32-bit pattern of -3 read as unsigned, so a comparison with -3
  // would fail.
  EXPECT_EQ(4294967293LL, result->code);
  EXPECT_EQ(kFABCompoundOperationErrorDomain, result->domain);
  const auto& underlying = result->userInfo.at(kFABCompoundOperationUnderlyingErrorsKey);
  ASSERT_EQ(1u, underlying.size());
  EXPECT_EQ(os::Value(-7), underlying[size_t{0}]["code"]);
  EXPECT_EQ(3, ownCompletions.load());
  // Counts the sub-operations that ended without an error: 3 finished, 1 failed, 2 remain.
  EXPECT_EQ(2u, compound->completedOperations());
}

TEST(FABCompoundOperationTest, CancelledWhileRunningFinishesAtOnceWithItsCode) {
  auto sub = std::make_shared<Pending>();
  auto compound = std::make_shared<FABCompoundOperation>();
  compound->setName("batch");
  compound->setOperations({sub});
  std::atomic<int> finished{0};
  os::ErrorPtr result;
  compound->setAsyncCompletion([&](const os::ErrorPtr& e) {
    result = e;
    ++finished;
  });
  compound->start();
  ASSERT_TRUE(sub->started.wait(20));
  compound->cancel();
  // No wait comes before this check: the completion has to run inside cancel(), though the
  // sub-operation is still unfinished.
  ASSERT_EQ(1, finished.load());
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(4294967294LL, result->code);
  EXPECT_EQ(os::Value("batch cancelled"), result->userInfo.at(os::kLocalizedDescriptionKey));
  sub->finishWithError(nullptr);
  compound->waitUntilFinished();
  EXPECT_EQ(1, finished.load());
}

TEST(FABCompoundOperationTest, AnEmptyListFinishesAtOnce) {
  auto compound = std::make_shared<FABCompoundOperation>();
  std::atomic<int> finished{0};
  compound->setAsyncCompletion([&](const os::ErrorPtr& e) {
    EXPECT_EQ(nullptr, e);
    ++finished;
  });
  compound->start();
  // With no sub-operation to trigger the end, start() itself has to finish the compound; nothing
  // here waits.
  EXPECT_TRUE(compound->isFinished());
  EXPECT_EQ(1, finished.load());
}

}  // namespace
