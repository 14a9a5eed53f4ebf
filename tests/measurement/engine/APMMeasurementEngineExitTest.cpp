// A program that ends while the engine's worker queue still does its launch
// work and queues keep logging events and reading the engine's settings
// (the upload address among them): status 0 within the bound, no sanitizer
// report, the temporary container removed by its end step, once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "EngineHarness.h"
#include "os/dispatch/Exit.h"
#include "tests/support/ExitChild.h"

namespace {

std::atomic<long> gReads{0};

void keepLogging(const os::dispatch::QueuePtr& queue, int n) {
  queue->async([queue, n] {
    APMAnalytics::logEventWithName("exit_event_" + std::to_string(n % 5), {});
    if (!APMMeasurementEngine::uploadURL().empty()) gReads.fetch_add(1);
    keepLogging(queue, n + 1);
  });
}

TEST(ExitChild, EndsWhileTheWorkerQueueRunsLaunchWork) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  // Never destroyed: the queues use what it set up until the process ends.
  static auto* harness = new engine_test::EngineHarness();
  (void)harness;
  std::fprintf(stderr, "container %s\n", os::Container::root().c_str());
  APMAnalytics::startWithAppID(engine_test::kAppID, "fa", {});
  for (int i = 0; i < 4; ++i) keepLogging(os::dispatch::Queue::serial("logging"), 0);
  ASSERT_TRUE(os::dispatch::waitUntil([] { return gReads.load() >= 20; }, 60));
  os::dispatch::exitProcess(0);
}

TEST(APMMeasurementEngineExitTest, WorkerQueueUsesTheEngineWhileTheProgramEnds) {
  for (int run = 0; run < 3 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    const auto r = morvi_test::runExitChild("ExitChild.EndsWhileTheWorkerQueueRunsLaunchWork");
    const std::string& out = r.tool.output;
    morvi_test::expectCleanEnd(r);
    EXPECT_EQ(morvi_test::countOf(out, "exit: end step foundation.temporaryRoots\n"), 1) << out;
    const auto at = out.find("container ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string root = out.substr(at + 10, out.find('\n', at) - at - 10);
    EXPECT_FALSE(std::filesystem::exists(root)) << root;
  }
}

}  // namespace
