// The stages an earlier launch left are listed together at start: a report
// of the active stage submitted during the start, whose package is in
// prepared by the time the other stages are handled, is not sent again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crash/CLSCrashReportingController.h"
#include "tests/crash/CrashLifecycleTestSupport.h"

namespace {

using namespace crashlife_test;

TEST(EarlierStagesTest, AReportSubmittedAtStartIsNotOfferedAgainByTheOtherStages) {
  os::dispatch::VirtualTime time{1700000000.0};
  LifecycleEnvironment env;
  ReportsServer server{env.root() + "/reports-service"};
  ASSERT_TRUE(server.ok());
  auto manager = std::make_shared<CLSFileManager>(env.root() + "/crash-root");
  ASSERT_TRUE(manager->prepareForNewLaunch());
  auto delegate = std::make_shared<TestControllerDelegate>();
  const std::string dir = writeEarlierReport(*manager, "EARLY-1");
  // The first upload fails: the package stays in prepared for the retry.
  services::ReportsService::Fault drop;
  drop.dropConnection = true;
  server.service->injectFault(drop);

  auto controller = CLSCrashReportingController::make(manager, delegate);
  const auto processing = manager->processingPathContents();
  const auto prepared = manager->preparedPathContents();
  controller->processExistingReportPaths({dir}, false);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return server.service->requestCount() == 1; }, kIOCap));
  controller->waitForWorkQueue();
  ASSERT_EQ(entries(manager->preparedPath()).size(), 1u);

  // The other stages as they were listed at start: nothing more goes out.
  controller->handleContentsInOtherReportingDirectories(processing, prepared);
  controller->waitForWorkQueue();
  os::dispatch::drainMain();
  controller->waitForWorkQueue();
  EXPECT_EQ(server.service->requestCount(), 1u);

  // The retry sends it, once.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, kIOCap));
  time.advance(CLSCrashReportingController::kRetryInterval);
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] {
        auto reports = server.service->reports();
        return reports.count("EARLY-1") && reports["EARLY-1"].uploads == 1;
      },
      kIOCap));
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return entries(manager->preparedPath()).empty(); }, kIOCap));
  EXPECT_EQ(server.service->requestCount(), 2u);
  controller.reset();
  time.runUntilIdle();
}

}  // namespace

namespace {

// A delegate that calls back into the controller while it answers for its
// settings.
class CallingBackDelegate : public crashlife_test::TestControllerDelegate {
 public:
  std::weak_ptr<CLSCrashReportingController> controller;
  std::atomic<int> callbacks{0};
  CLSSettings settingsForCrashReportingController() override {
    if (auto c = controller.lock()) {
      if (c->reportsController()) ++callbacks;
    }
    return TestControllerDelegate::settingsForCrashReportingController();
  }
};

// The controller asks its delegate without holding its lock: a delegate that
// calls back into it does not deadlock, and the first answer stays.
TEST(EarlierStagesTest, ADelegateCallingBackIntoTheControllerDoesNotDeadlock) {
  crashlife_test::LifecycleEnvironment env;
  auto manager = std::make_shared<CLSFileManager>(env.root() + "/crash-root");
  ASSERT_TRUE(manager->prepareForNewLaunch());
  auto delegate = std::make_shared<CallingBackDelegate>();
  delegate->settingsDictionary =
      os::Dictionary{{"features", os::Dictionary{{"prompt_enabled", true}}}};
  auto controller = CLSCrashReportingController::make(manager, delegate);
  delegate->controller = controller;
  std::atomic<bool> returned{false};
  std::atomic<bool> answer{false};
  std::thread asking([&] {
    answer = controller->needsToPrompt();
    returned = true;
  });
  const bool done = os::dispatch::waitUntil([&] { return returned.load(); }, 30);
  if (!done) {
    ADD_FAILURE() << "the controller is stuck in its delegate";
    asking.detach();
    return;
  }
  asking.join();
  EXPECT_TRUE(answer.load());
  EXPECT_EQ(1, delegate->callbacks.load());
  EXPECT_TRUE(controller->needsToPrompt());  // the cached answer, the delegate not asked again
  EXPECT_EQ(1, delegate->callbacks.load());
}

}  // namespace
