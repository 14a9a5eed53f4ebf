// The process's way out, each case in a child process that ends while its
// queues, pool jobs and timers still work: the end steps run once each,
// newest first, on the exiting thread; nothing posted after the beginning
// runs; the process ends with the status asked for, in time, without a
// sanitizer report. And the pool: a thread that cannot be started leaves it
// sound (the caller hears nothing, the work runs on the threads there are,
// one line tells why).
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"
#include "tests/support/ExitChild.h"

namespace {

using morvi_test::countOf;
using morvi_test::exitChildRequested;
using morvi_test::expectCleanEnd;
using morvi_test::runExitChild;

// ---- Children ----------------------------------------------------------------------

std::atomic<long> gRuns{0};

// Keeps a queue busy: every block posts the next.
void keepBusy(const os::dispatch::QueuePtr& queue) {
  queue->async([queue] {
    gRuns.fetch_add(1);
    keepBusy(queue);
  });
}

TEST(ExitChild, EndsWhileQueuesPoolAndTimersWork) {
  if (!exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  using os::dispatch::Queue;
  os::dispatch::addEndStep("first", [] { std::fprintf(stderr, "ran first\n"); });
  os::dispatch::addEndStep("second", [] {
    // Posted work is dropped from here on.
    Queue::global()->async([] { std::fprintf(stderr, "posted after the beginning\n"); });
    std::fprintf(stderr, "ran second\n");
  });
  os::dispatch::addEndStep("third", [] { std::fprintf(stderr, "ran third\n"); });
  for (int i = 0; i < 4; ++i) keepBusy(Queue::serial("busy " + std::to_string(i)));
  for (int i = 0; i < 4; ++i) keepBusy(Queue::global());
  auto timers = Queue::serial("timers");
  struct Ticker {
    static void arm(const os::dispatch::QueuePtr& q) {
      q->after(0.001, [q] { arm(q); });
    }
  };
  Ticker::arm(timers);
  ASSERT_TRUE(os::dispatch::waitUntil([] { return gRuns.load() > 1000; }, 30));
  // The way out begins on a pool thread, as a script's end may.
  Queue::global()->async([] { os::dispatch::exitProcess(7); });
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(ExitChild, KeepsRunningWhenAThreadCannotStart) {
  if (!exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  using os::dispatch::Queue;
  // Two workers, both held.
  os::dispatch::Semaphore gate;
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i) {
    Queue::global()->async([&] {
      held.fetch_add(1);
      gate.wait();
    });
  }
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return held.load() == 2; }, 30));
  // From now on this thread cannot start threads: the system answers EAGAIN.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
  ASSERT_THROW(std::thread([] {}).join(), std::system_error);

  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) Queue::global()->async([&] { ran.fetch_add(1); });
  gate.signal();
  gate.signal();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return ran.load() == 100; }, 30));
  std::fprintf(stderr, "ran %d\n", ran.load());
  os::dispatch::exitProcess(0);
}

// ---- Tests -------------------------------------------------------------------------

TEST(ExitTest, EndStepsRunOnceNewestFirstWhileQueuesPoolAndTimersWork) {
  for (int run = 0; run < 3 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    const auto r = runExitChild("ExitChild.EndsWhileQueuesPoolAndTimersWork");
    expectCleanEnd(r, 7);
    const std::string& out = r.tool.output;
    for (const char* step : {"first", "second", "third"}) {
      EXPECT_EQ(countOf(out, std::string("exit: end step ") + step + "\n"), 1) << out;
      EXPECT_EQ(countOf(out, std::string("ran ") + step + "\n"), 1) << out;
    }
    EXPECT_LT(out.find("ran third"), out.find("ran second")) << out;
    EXPECT_LT(out.find("ran second"), out.find("ran first")) << out;
    EXPECT_EQ(out.find("posted after the beginning"), std::string::npos) << out;
  }
}

TEST(ExitTest, APoolThreadThatCannotStartLeavesThePoolWorking) {
  // Leak checking needs a thread of its own, which the child cannot start.
  const auto r =
      runExitChild("ExitChild.KeepsRunningWhenAThreadCannotStart", {"ASAN_OPTIONS=detect_leaks=0"});
  const std::string& out = r.tool.output;
  EXPECT_EQ(r.tool.exitCode(), 0) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, "ran 100\n"), 1) << out;
  EXPECT_EQ(countOf(out, "os::dispatch: could not start a worker thread"), 1) << out;
}

}  // namespace
