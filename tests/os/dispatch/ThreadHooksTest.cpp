// Thread hooks: every thread of the dispatch layer runs the start hooks
// before its blocks (a worker that was already running catches up before
// its next one) and the end hooks as it ends; other threads run none.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/dispatch/Dispatch.h"
#include "os/dispatch/ThreadHooks.h"

namespace os::dispatch {
namespace {

constexpr double kHooksCap = 30;

thread_local int tStarted = 0;
std::atomic<int> gHookedThreadEnds{0};

void onStart() {
  ++tStarted;
}
void onEnd() {
  --tStarted;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (std::string(name) == "test.hooked") gHookedThreadEnds.fetch_add(1);
}

TEST(ThreadHooksTest, TheLayersThreadsRunTheHooksAndOtherThreadsDoNot) {
  // A worker already running before the hooks exist.
  Semaphore ready;
  Queue::global()->async([&] { ready.signal(); });
  ASSERT_TRUE(ready.wait(kHooksCap));
  ASSERT_TRUE(addThreadHooks(&onStart, &onEnd));

  // Blocks of a concurrent queue, on whatever workers run them: each sees
  // the start hook run once on its thread.
  Group group;
  std::atomic<int> once{0};
  auto concurrent = Queue::concurrent("test.hooks");
  for (int i = 0; i < 16; ++i) group.async(concurrent, [&] { once += tStarted == 1; });
  ASSERT_TRUE(group.wait(kHooksCap));
  EXPECT_EQ(16, once.load());

  // A Thread runs the start hook before its first task and the end hook as
  // it ends.
  std::atomic<int> onThread{-1};
  {
    Thread thread("test.hooked");
    thread.perform([&] { onThread = tStarted; });
  }
  EXPECT_EQ(1, onThread.load());
  EXPECT_EQ(1, gHookedThreadEnds.load());

  // This test's own thread and a thread made elsewhere run none.
  EXPECT_EQ(0, tStarted);
  int elsewhere = -1;
  std::thread([&] { elsewhere = tStarted; }).join();
  EXPECT_EQ(0, elsewhere);
}

TEST(ThreadHooksTest, PairsBeyondTheLimitAreRefused) {
  size_t added = 0;
  while (addThreadHooks(nullptr, nullptr)) ++added;
  // The other test of this suite may have added one pair in this process.
  EXPECT_GE(added, kMaxThreadHooks - 1);
  EXPECT_LE(added, kMaxThreadHooks);
  EXPECT_FALSE(addThreadHooks(&onStart, &onEnd));
  // Null hooks change nothing for the threads.
  Semaphore ran;
  Queue::global()->async([&] { ran.signal(); });
  EXPECT_TRUE(ran.wait(kHooksCap));
}

}  // namespace
}  // namespace os::dispatch
