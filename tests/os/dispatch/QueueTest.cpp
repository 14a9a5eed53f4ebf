#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/dispatch/Dispatch.h"

namespace os::dispatch {
namespace {

constexpr double kCap = 10;  // real-time cap for waits on worker threads

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { drainMain(); }
};

TEST_F(QueueTest, SerialQueueRunsBlocksOneAtATimeInOrder) {
  auto q = Queue::serial("test.serial");
  std::vector<int> order;  // only touched on the queue
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  for (int i = 0; i < 500; ++i) {
    q->async([&, i] {
      if (inFlight.fetch_add(1) != 0) overlaps.fetch_add(1);
      order.push_back(i);
      inFlight.fetch_sub(1);
    });
  }
  q->sync([] {});  // queued behind all of them
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(QueueTest, SyncWaitsForTheBlockAndPassesExceptionsBack) {
  auto q = Queue::serial("test.sync");
  int value = 0;
  q->sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
  EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue keeps working after a block threw.
  q->sync([&] { value = 8; });
  EXPECT_EQ(value, 8);
}

// The main thread is the process's first thread, asked as often as wanted;
// in a fork child it is the thread that forked, whichever that was.
TEST_F(QueueTest, TheThreadThatForksIsTheMainThreadOfTheChild) {
  auto childSaysMain = [] {
    pid_t child = fork();
    if (child == 0) _exit(isMainThread() ? 0 : 1);
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(isMainThread());
  EXPECT_TRUE(isMainThread());
  EXPECT_TRUE(childSaysMain());
  bool mainBefore = true, mainAfter = true, childMain = false;
  std::thread other([&] {
    mainBefore = isMainThread();
    childMain = childSaysMain();
    mainAfter = isMainThread();
  });
  other.join();
  EXPECT_FALSE(mainBefore);
  EXPECT_TRUE(childMain);
  EXPECT_FALSE(mainAfter);
  EXPECT_TRUE(isMainThread());
}

TEST_F(QueueTest, CurrentAndIsCurrent) {
  auto a = Queue::serial("test.a");
  auto b = Queue::serial("test.b");
  EXPECT_TRUE(isMainThread());
  EXPECT_EQ(Queue::current(), Queue::main());
  EXPECT_TRUE(Queue::main()->isCurrent());
  EXPECT_FALSE(a->isCurrent());

  QueuePtr seenInA, seenInB;
  bool aCurrentInB = false, bCurrentInA = true, mainInA = true;
  a->sync([&] {
    seenInA = Queue::current();
    bCurrentInA = b->isCurrent();
    mainInA = isMainThread();
    b->sync([&] {
      seenInB = Queue::current();
      aCurrentInB = a->isCurrent();  // a is waiting on b: it is part of the chain
    });
  });
  EXPECT_EQ(seenInA, a);
  EXPECT_EQ(seenInB, b);
  EXPECT_TRUE(aCurrentInB);
  EXPECT_FALSE(bCurrentInA);
  EXPECT_FALSE(mainInA);
  EXPECT_EQ(a->label(), "test.a");
  EXPECT_EQ(a->kind(), Queue::Kind::Serial);
  EXPECT_EQ(Queue::global()->kind(), Queue::Kind::Concurrent);
  EXPECT_EQ(Queue::main()->kind(), Queue::Kind::Main);

  QueuePtr onPlainThread = Queue::main();
  std::thread([&] { onPlainThread = Queue::current(); }).join();
  EXPECT_EQ(onPlainThread, nullptr);
}

TEST_F(QueueTest, SyncOntoTheCurrentSerialQueueIsFatal) {
  EXPECT_DEATH(
      {
        auto q = Queue::serial("test.self");
        q->sync([&] { q->sync([] {}); });
      },
      "sync onto queue \"test.self\"");
  EXPECT_DEATH(
      {
        auto a = Queue::serial("test.outer");
        auto b = Queue::serial("test.inner");
        a->sync([&] { b->sync([&] { a->sync([] {}); }); });
      },
      "sync onto queue \"test.outer\"");
  EXPECT_DEATH(Queue::main()->sync([] {}), "would deadlock");
}

TEST_F(QueueTest, SyncOntoAConcurrentQueueFromItselfIsAllowed) {
  auto q = Queue::concurrent("test.conc.nested");
  int ran = 0;
  q->sync([&] { q->sync([&] { ran = 1; }); });
  EXPECT_EQ(ran, 1);
}

TEST_F(QueueTest, ConcurrentQueueRunsBlocksAtTheSameTime) {
  // Each block waits for the other: this finishes only if both run at once.
  auto q = Queue::concurrent("test.conc");
  Semaphore aArrived, bArrived;
  Group group;
  std::atomic<bool> aOk{false}, bOk{false};
  group.async(q, [&] {
    aArrived.signal();
    aOk = bArrived.wait(kCap);
  });
  group.async(q, [&] {
    bArrived.signal();
    bOk = aArrived.wait(kCap);
  });
  ASSERT_TRUE(group.wait(kCap));
  EXPECT_TRUE(aOk);
  EXPECT_TRUE(bOk);
}

TEST_F(QueueTest, SuspendedSerialQueueHoldsItsBlocksUntilResumed) {
  VirtualTime time;
  auto q = Queue::serial("test.suspend");
  std::atomic<int> ran{0};
  q->suspend();
  q->suspend();
  for (int i = 0; i < 3; ++i) q->async([&] { ++ran; });
  time.runUntilIdle();  // a suspended queue's blocks do not keep the clock waiting
  EXPECT_EQ(ran.load(), 0);
  q->resume();
  time.runUntilIdle();
  EXPECT_EQ(ran.load(), 0);
  q->resume();
  time.runUntilIdle();
  EXPECT_EQ(ran.load(), 3);
}

TEST_F(QueueTest, SuspendedConcurrentAndMainQueuesHoldTheirBlocks) {
  VirtualTime time;
  auto q = Queue::concurrent("test.conc.suspend");
  std::atomic<int> ran{0};
  int mainRan = 0;
  q->suspend();
  Queue::main()->suspend();
  q->async([&] { ++ran; });
  asyncMain([&] { ++mainRan; });
  time.runUntilIdle();
  EXPECT_EQ(drainMain(), 0u);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(mainRan, 0);
  q->resume();
  Queue::main()->resume();
  time.runUntilIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(mainRan, 1);
}

TEST_F(QueueTest, ResumingAQueueThatIsNotSuspendedIsFatal) {
  EXPECT_DEATH(Queue::serial("test.over")->resume(), "not suspended");
}

TEST_F(QueueTest, AQueueReleasedWithWorkPendingStillRunsIt) {
  Semaphore gate, done;
  std::atomic<int> ran{0};
  {
    auto q = Queue::serial("test.released");
    q->async([&] { gate.wait(kCap); });
    for (int i = 0; i < 10; ++i) q->async([&] { ++ran; });
    q->async([&] { done.signal(); });
  }
  gate.signal();
  ASSERT_TRUE(done.wait(kCap));
  EXPECT_EQ(ran.load(), 10);
}

TEST_F(QueueTest, MainQueueBlocksRunOnTheThreadThatDrainsIt) {
  const auto testThread = std::this_thread::get_id();
  std::atomic<bool> posted{false};
  std::thread::id ranOn;
  bool wasMain = false;
  QueuePtr currentInBlock;
  Queue::global()->async([&] {
    asyncMain([&] {
      ranOn = std::this_thread::get_id();
      wasMain = isMainThread();
      currentInBlock = Queue::current();
    });
    posted = true;
  });
  ASSERT_TRUE(waitUntil([&] { return posted.load(); }, kCap));
  drainMain();
  EXPECT_EQ(ranOn, testThread);
  EXPECT_TRUE(wasMain);
  EXPECT_EQ(currentInBlock, Queue::main());
}

TEST_F(QueueTest, SyncOntoMainFromAWorkerRunsOnTheMainThread) {
  const auto testThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::atomic<bool> finished{false};
  Queue::serial("test.tomain")->async([&] {
    Queue::main()->sync([&] { ranOn = std::this_thread::get_id(); });
    finished = true;
  });
  ASSERT_TRUE(waitUntil([&] { return finished.load(); }, kCap));
  EXPECT_EQ(ranOn, testThread);
}

// asyncRunningHere runs an idle serial queue's blocks on the calling thread,
// and hands them to a worker otherwise.
TEST_F(QueueTest, AsyncRunningHereRunsAnIdleSerialQueueOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  auto q = Queue::serial("test.here");
  // Idle: the block and what it queues behind itself run here, in order,
  // with the queue current, before the call returns.
  std::vector<int> order;
  bool ranHere = false, current = false;
  q->asyncRunningHere([&] {
    ranHere = std::this_thread::get_id() == caller;
    current = q->isCurrent();
    order.push_back(1);
    q->async([&] { order.push_back(2); });
  });
  EXPECT_TRUE(ranHere);
  EXPECT_TRUE(current);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(q->isCurrent());

  // A long row goes to a worker thread once the caller's budget is spent,
  // still in order.
  std::vector<std::thread::id> threads;
  std::atomic<int> done{0};
  q->asyncRunningHere([&] {
    for (int i = 0; i < 100; ++i)
      q->async([&] {
        threads.push_back(std::this_thread::get_id());
        ++done;
      });
  });
  ASSERT_TRUE(waitUntil([&] { return done.load() == 100; }, kCap));
  q->sync([] {});
  EXPECT_EQ(threads.front(), caller);
  EXPECT_NE(threads.back(), caller);

  struct Case {
    const char* name;
    std::function<void(const Block&)> call;  // calls asyncRunningHere somehow
  };
  auto other = Queue::serial("test.here.other");
  const std::vector<Case> elsewhere = {
      // Busy on another thread: queued behind, run there.
      {"busy queue",
       [&](const Block& b) {
         auto entered = std::make_shared<std::atomic<bool>>(false);
         auto release = std::make_shared<std::atomic<bool>>(false);
         q->async([entered, release] {
           *entered = true;
           while (!*release) std::this_thread::yield();
         });
         while (!*entered) std::this_thread::yield();
         q->asyncRunningHere(b);
         *release = true;
       }},
      // Suspended: held until resumed, then run by a worker.
      {"suspended queue",
       [&](const Block& b) {
         q->suspend();
         q->asyncRunningHere(b);
         q->resume();
       }},
      // Called from inside another queue's block: drains never nest.
      {"inside a block", [&](const Block& b) { other->sync([&] { q->asyncRunningHere(b); }); }},
      // Other kinds of queue behave as async().
      {"concurrent queue",
       [&](const Block& b) { Queue::concurrent("test.here.c")->asyncRunningHere(b); }},
  };
  for (const auto& c : elsewhere) {
    std::atomic<bool> ran{false};
    std::atomic<bool> onCaller{false};
    c.call([&] {
      onCaller = std::this_thread::get_id() == caller;
      ran = true;
    });
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }, kCap)) << c.name;
    EXPECT_FALSE(onCaller.load()) << c.name;
  }
}

// A thread that keeps queues (an I/O loop): a serial queue it ran through
// asyncRunningHere stays with it for a moment, and a block queued meanwhile
// (the request that follows a reply) runs on it at its next turn instead of
// on a worker. The keeper here queues that block itself right after its
// reply ran, as quiet as a keeper can be; a keeper the machine takes away
// for long hands the block to a worker instead (the rule below), so a few
// rounds may go that way, but not all of them. What the keeping saves is
// measured by the benchmarks, never here.
TEST_F(QueueTest, AKeepingThreadRunsWhatFollowsOnTheQueueItJustRan) {
  auto q = Queue::serial("test.keep");
  std::vector<int> order;  // only touched on the queue
  std::atomic<int> notCurrent{0}, followedHere{0}, sent{0};
  std::thread keeper([&] {
    const std::thread::id self = std::this_thread::get_id();
    keepQueuesHere();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kCap);
    for (int i = 0;
         (i < 200 || followedHere.load() == 0) && std::chrono::steady_clock::now() < until; ++i) {
      q->asyncRunningHere([&, i] {
        if (!q->isCurrent()) ++notCurrent;
        order.push_back(2 * i);
      });
      q->async([&, i, self] {
        if (!q->isCurrent()) ++notCurrent;
        if (std::this_thread::get_id() == self) ++followedHere;
        order.push_back(2 * i + 1);
      });
      sent += 2;
      while (runKeptQueue()) {
      }
      // The round's blocks all ran before the next reply comes, so that a
      // round a worker took does not leave the queue busy for the next.
      q->sync([] {});
    }
    keepQueuesHere(false);
  });
  keeper.join();
  q->sync([] {});
  EXPECT_EQ(notCurrent.load(), 0);
  EXPECT_GT(followedHere.load(), 0);
  // Each block ran once, in the order it was queued, wherever it ran.
  ASSERT_EQ(order.size(), static_cast<size_t>(sent.load()));
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i));
}

// The rule for every load: the queue is never kept from a waiting caller. A
// sync call never waits for the keeper; a block queued while the keeper is
// away (here: blocked, as a thread the machine does not run) goes to a
// worker; and whatever mix of keeper, blocks from outside and sync calls,
// nothing is lost, doubled or run out of order.
TEST_F(QueueTest, AKeptQueueIsNeverKeptFromAWaitingCaller) {
  auto q = Queue::serial("test.keep.away");
  // The keeper runs a block here, keeps the queue and goes away (no turn
  // until it is told to come back) while `meanwhile` runs; answers whether
  // `meanwhile` held.
  auto whileTheKeeperIsAway =
      [&](const std::function<bool(std::chrono::steady_clock::time_point)>& meanwhile) {
        std::atomic<bool> kept{false}, comeBack{false};
        std::chrono::steady_clock::time_point keptAt;
        std::thread keeper([&] {
          keepQueuesHere();
          q->asyncRunningHere([] {});
          keptAt = std::chrono::steady_clock::now();
          kept = true;
          while (!comeBack) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          while (runKeptQueue()) {
          }
          keepQueuesHere(false);
        });
        const bool held = waitUntil([&] { return kept.load(); }, kCap) && meanwhile(keptAt);
        comeBack = true;
        keeper.join();
        return held;
      };
  // A sync caller, at once: it never waits for the keeper.
  std::atomic<bool> synced{false};
  std::thread syncer;
  EXPECT_TRUE(whileTheKeeperIsAway([&](auto) {
    syncer = std::thread([&] {
      q->sync([] {});
      synced = true;
    });
    return waitUntil([&] { return synced.load(); }, kCap);
  })) << "a sync call waited for the keeper";
  syncer.join();
  // A block queued once the keeper has been away for a while (well past the
  // moment a keeper counts as away) runs on a worker meanwhile.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(whileTheKeeperIsAway([&](std::chrono::steady_clock::time_point keptAt) {
    while (std::chrono::steady_clock::now() - keptAt < std::chrono::milliseconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    q->async([&] { ran = true; });
    return waitUntil([&] { return ran.load(); }, kCap);
  })) << "a block waited for an absent keeper";
  q->sync([] {});

  // The keeper at work while another thread queues blocks and now and then
  // waits in a sync call: every block runs once, each thread's in order.
  std::atomic<bool> stop{false};
  std::vector<int> order;  // only touched on the queue
  std::atomic<int> notCurrent{0}, outsideRan{0};
  std::atomic<int> next{0}, keeperRan{0};
  auto record = [&](int i) {
    return [&, i] {
      if (!q->isCurrent()) ++notCurrent;
      order.push_back(i);
      ++keeperRan;
    };
  };
  std::thread keeper([&] {
    keepQueuesHere();
    while (!stop) {
      // Once its last one ran, an event runs the queue here again, as the
      // reply to a request would.
      if (!runKeptQueue() && keeperRan.load() == next.load()) q->asyncRunningHere(record(next++));
    }
    keepQueuesHere(false);
  });
  const bool keeperStarted = waitUntil([&] { return keeperRan.load() > 0; }, kCap);
  int sent = 0;
  while (keeperStarted && sent < 2000) {
    q->async([&, i = sent] {
      if (!q->isCurrent()) ++notCurrent;
      order.push_back(-1 - i);
      ++outsideRan;
    });
    if (++sent % 100 == 0) q->sync([] {});  // a waiting caller gets its turn
    std::this_thread::yield();
  }
  const bool allRan = waitUntil([&] { return outsideRan.load() == sent; }, kCap);
  stop = true;
  keeper.join();
  ASSERT_TRUE(keeperStarted);
  ASSERT_TRUE(allRan) << outsideRan.load() << " of " << sent << " ran";
  q->sync([] {});
  EXPECT_EQ(notCurrent.load(), 0);
  int outside = 0, expected = 0;
  for (int v : order) {
    if (v < 0) {
      EXPECT_EQ(v, -1 - outside);
      ++outside;
    } else {
      EXPECT_EQ(v, expected);
      expected = v + 1;
    }
  }
  EXPECT_EQ(outside, sent);
  EXPECT_EQ(expected, next.load());

  // Given back (or its time up), the queue drains on workers as before.
  std::atomic<bool> later{false};
  q->async([&] { later = true; });
  ASSERT_TRUE(waitUntil([&] { return later.load(); }, kCap));

  // A keeper's own sync call onto the queue it keeps goes to a worker.
  std::atomic<bool> selfSynced{false};
  std::thread selfSync([&] {
    keepQueuesHere();
    q->asyncRunningHere([] {});
    runKeptQueue();  // still kept, unless this thread was away meanwhile
    q->sync([&] { selfSynced = true; });
    keepQueuesHere(false);
  });
  selfSync.join();
  EXPECT_TRUE(selfSynced.load());

  // A keeping thread that ends gives its queue back.
  std::thread ends([&] {
    keepQueuesHere();
    q->asyncRunningHere([] {});
  });
  ends.join();
  std::atomic<bool> afterEnd{false};
  q->async([&] { afterEnd = true; });
  EXPECT_TRUE(waitUntil([&] { return afterEnd.load(); }, kCap));
}

TEST_F(QueueTest, WaitUntilGivesUpAtTheCap) {
  EXPECT_FALSE(waitUntil([] { return false; }, 0.02));
  EXPECT_TRUE(waitUntil([] { return true; }, 0));
}

TEST_F(QueueTest, OnceRunsExactlyOnceUnderRaces) {
  for (int round = 0; round < 20; ++round) {
    OnceFlag flag;
    std::atomic<int> calls{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 8) {
        }
        once(flag, [&] { calls.fetch_add(1); });
        // Every caller returns only after the block has finished.
        EXPECT_EQ(calls.load(), 1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

// The label of the queue a thread runs a block of is published for the crash
// reporter; nested sync blocks show the innermost queue, and the label goes
// away when the block ends.
TEST_F(QueueTest, RunningQueueLabelsArePublishedPerThread) {
  auto labelOf = [](int32_t tid) -> std::string {
    const auto* table = os::dispatch::threadQueueLabels();
    for (size_t i = 0; i < os::dispatch::kThreadQueueLabelCount; ++i) {
      if (table[i].tid.load() == tid) {
        const char* label = table[i].label.load();
        return label ? label : "(none)";
      }
    }
    return "(no slot)";
  };
  auto outer = os::dispatch::Queue::serial("com.morvi.test.outer");
  auto inner = os::dispatch::Queue::serial("com.morvi.test.inner");
  std::string inOuter, inInner, afterInner;
  int32_t worker = 0;
  outer->sync([&] {
    worker = static_cast<int32_t>(gettid());
    inOuter = labelOf(worker);
    inner->sync([&] { inInner = labelOf(static_cast<int32_t>(gettid())); });
    afterInner = labelOf(worker);
  });
  EXPECT_EQ("com.morvi.test.outer", inOuter);
  EXPECT_EQ("com.morvi.test.inner", inInner);
  EXPECT_EQ("com.morvi.test.outer", afterInner);
  EXPECT_EQ("(none)", labelOf(worker));
}

}  // namespace
}  // namespace os::dispatch
