// A program that ends while pool blocks keep making data tasks (answered
// ones that start the next, and ones a silent server holds in flight): the
// transfer thread is ended and joined by its end step, once; the process
// ends with status 0 within the bound, without a sanitizer report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "RawServer.h"
#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"
#include "os/net/URLSession.h"
#include "tests/support/ExitChild.h"

namespace {

std::atomic<long> gAnswered{0};

// Every answer starts the next task from a pool block.
void nextTask(const std::string& url) {
  os::dispatch::Queue::global()->async([url] {
    os::net::URLSession::sharedSession()
        ->dataTaskWithURL(url,
                          [url](std::string, os::net::HTTPURLResponsePtr, os::ErrorPtr) {
                            gAnswered.fetch_add(1);
                            nextTask(url);
                          })
        ->resume();
  });
}

TEST(ExitChild, EndsWhilePoolBlocksUseURLTasks) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  // Never destroyed: their threads serve until the process ends.
  auto* answering = new net_test::RawServer(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto* silent = new net_test::RawServer();
  ASSERT_TRUE(answering->start());
  ASSERT_TRUE(silent->start());
  for (int i = 0; i < 4; ++i) nextTask(silent->baseURL() + "/held/" + std::to_string(i));
  for (int i = 0; i < 8; ++i) nextTask(answering->baseURL() + "/next/" + std::to_string(i));
  ASSERT_TRUE(os::dispatch::waitUntil([] { return gAnswered.load() >= 100; }, 60));
  os::dispatch::exitProcess(0);
}

TEST(ExitWithTransfersTest, PoolBlocksUsingURLTasksWhileTheProgramEnds) {
  for (int run = 0; run < 3 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    const auto r = morvi_test::runExitChild("ExitChild.EndsWhilePoolBlocksUseURLTasks");
    const std::string& out = r.tool.output;
    morvi_test::expectCleanEnd(r);
    EXPECT_EQ(morvi_test::countOf(out, "exit: end step net.transfers\n"), 1) << out;
  }
}

}  // namespace
