/*
 * Pins down how auth work is ordered and delayed: a single shared serial queue, a task queue that
 * holds back the next task until the running one calls its completion, and a dispatcher for
 * delayed blocks whose scheduling can be replaced. Cases with delays move a virtual clock, so they
 * can stop just short of a deadline and then step onto it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "auth/FIRAuthDispatcher.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthSerialTaskQueue.h"

namespace {

using os::dispatch::Queue;
using os::dispatch::VirtualTime;

// Blocks on different queues add entries while the test thread reads, so both methods take the
// lock. entries() returns a copy, which lets the caller compare without holding it.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(FIRAuthWorkQueueTest, TheGlobalWorkQueueIsOneSerialQueue) {
  auto queue = FIRAuthGlobalWorkQueue();
  ASSERT_NE(nullptr, queue);
  EXPECT_EQ(queue, FIRAuthGlobalWorkQueue());
  EXPECT_EQ(Queue::Kind::Serial, queue->kind());
  EXPECT_EQ(0u, queue->label().find("com.rudivoze."));
}

TEST(FIRAuthWorkQueueTest, TasksRunOneAtATimeInOrderOnTheGlobalWorkQueue) {
  VirtualTime time;
  FIRAuthSerialTaskQueue tasks;
  auto other = Queue::serial("completer");
  Journal journal;
  // Raised by the first two tasks only, hence the 2 expected at the end.
  std::atomic<int> onGlobalQueue{0};

  // The first task completes two seconds later, from another queue.
  tasks.enqueueTask([&](FIRAuthSerialTaskCompletionBlock complete) {
    onGlobalQueue += FIRAuthGlobalWorkQueue()->isCurrent();
    journal.add("first started");
    // `complete` is captured by value because this block runs long after the task itself has
    // returned.
    other->after(2.0, [&journal, complete] {
      journal.add("first done");
      complete();
    });
  });
  tasks.enqueueTask([&](FIRAuthSerialTaskCompletionBlock complete) {
    onGlobalQueue += FIRAuthGlobalWorkQueue()->isCurrent();
    journal.add("second started");
    complete();
  });
  tasks.enqueueTask([&](FIRAuthSerialTaskCompletionBlock complete) {
    journal.add("third started");
    complete();
    complete();  // a second call changes nothing
  });
  tasks.enqueueTask([&](FIRAuthSerialTaskCompletionBlock complete) {
    journal.add("fourth started");
    complete();
  });

  // Runs what is due now without moving the clock to the two-second timer, so the first task has
  // started but not completed.
  time.runUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"first started"}), journal.entries());
  time.advance(1.9);
  EXPECT_EQ(1u, journal.entries().size()) << "the queue waits for the first completion";
  time.advance(0.1);
  EXPECT_EQ((std::vector<std::string>{"first started", "first done", "second started",
                                      "third started", "fourth started"}),
            journal.entries());
  EXPECT_EQ(2, onGlobalQueue.load());
}

TEST(FIRAuthWorkQueueTest, DelayedTasksRunOnTheirQueueInVirtualTime) {
  VirtualTime time;
  auto queue = Queue::serial("delayed");
  std::atomic<int> ran{0};
  std::atomic<bool> onQueue{false};
  FIRAuthDispatcher::sharedInstance().dispatchAfterDelay(2.5, queue, [&] {
    onQueue = queue->isCurrent();
    ++ran;
  });
  // One nanosecond short of the 2.5 s delay; the next advance supplies exactly that nanosecond.
  time.advance(2.499999999);
  EXPECT_EQ(0, ran.load());
  time.advance(0.000000001);
  EXPECT_EQ(1, ran.load());
  EXPECT_TRUE(onQueue.load());
}

TEST(FIRAuthWorkQueueTest, AReplacementImplementationReceivesEveryDelayedTask) {
  VirtualTime time;
  auto queue = Queue::serial("replaced");
  std::vector<double> delays;
  std::vector<os::dispatch::Block> tasks;
  FIRAuthDispatcher::sharedInstance().setDispatchAfterImplementation(
      [&](double delay, os::dispatch::QueuePtr q, os::dispatch::Block task) {
        EXPECT_EQ(queue, q);
        delays.push_back(delay);
        tasks.push_back(std::move(task));
      });
  // A plain int is enough, since the collected tasks are run on the test's own thread.
  int ran = 0;
  FIRAuthDispatcher::sharedInstance().dispatchAfterDelay(3600, queue, [&] { ++ran; });
  FIRAuthDispatcher::sharedInstance().dispatchAfterDelay(0.5, queue, [&] { ++ran; });
  EXPECT_LT(time.nextDeadline(), 0) << "nothing is scheduled on the clock";
  EXPECT_EQ((std::vector<double>{3600, 0.5}), delays);
  for (auto& task : tasks) task();  // a test runs them at once
  EXPECT_EQ(2, ran);
  // The dispatcher is shared by the whole process and the replacement refers to this case's
  // locals, so it must be removed before they go away.
  FIRAuthDispatcher::sharedInstance().setDispatchAfterImplementation(nullptr);
  EXPECT_FALSE(FIRAuthDispatcher::sharedInstance().dispatchAfterImplementation());
}

}  // namespace
