/*
 * Checks two sides of Application: the notifications its state changes post, in order, and the
 * bookkeeping of background tasks whose handlers may end tasks while they are being expired. The
 * first test observes the shared instance, the second works on an application of its own.
 */
#include <gtest/gtest.h>

#include "os/foundation/Application.h"
#include "os/foundation/NotificationCenter.h"

namespace os {
namespace {

TEST(ApplicationTest, StateStepsPostTheirNotifications) {
  // Starts from a fresh shared instance, so the state is Inactive whatever ran before in this
  // process.
  Application::resetSharedApplication();
  auto app = Application::sharedApplication();
  std::vector<std::string> names;
  auto& center = NotificationCenter::defaultCenter();
  int owner;
  // The empty name takes notifications of any name from this sender. The address of owner serves
  // only as the key for removeObserver.
  center.addObserver(
      &owner,
      [&](const Notification& n) {
        names.push_back(n.name);
        EXPECT_EQ(n.sender, app.get());
      },
      "", app.get());
  EXPECT_EQ(app->applicationState(), ApplicationState::Inactive);
  app->didFinishLaunching();
  app->setApplicationState(ApplicationState::Active);
  // Leaving Active posts two notifications, resigning and then entering the background; the way
  // back posts two as well. With launch, first activation and termination that makes seven.
  app->setApplicationState(ApplicationState::Background);
  app->setApplicationState(ApplicationState::Background);  // no change, nothing posted
  app->setApplicationState(ApplicationState::Active);
  app->terminate();
  center.removeObserver(&owner);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "UIApplicationDidFinishLaunchingNotification",
                       "UIApplicationDidBecomeActiveNotification",
                       "UIApplicationWillResignActiveNotification",
                       "UIApplicationDidEnterBackgroundNotification",
                       "UIApplicationWillEnterForegroundNotification",
                       "UIApplicationDidBecomeActiveNotification",
                       "UIApplicationWillTerminateNotification",
                   }));
}

TEST(ApplicationTest, BackgroundTasksExpireThroughTheirHandlers) {
  Application app;
  std::vector<std::string> expired;
  // The handlers capture these by reference and read them only on expiry, when beginBackgroundTask
  // has long returned the identifiers.
  BackgroundTaskIdentifier a = 0, b = 0, c = 0;
  a = app.beginBackgroundTask("a", [&] {
    expired.push_back("a");
    app.endBackgroundTask(a);
    app.endBackgroundTask(b);  // ends another task: b is not expired again
  });
  b = app.beginBackgroundTask("b", [&] { expired.push_back("b"); });
  c = app.beginBackgroundTask("c", [&] { expired.push_back("c"); });  // never ends itself
  EXPECT_NE(a, kInvalidBackgroundTask);
  EXPECT_NE(a, b);
  EXPECT_EQ(app.backgroundTaskCount(), 3u);
  // The handler of a ends a and b, so b is passed over. The handler of c runs, but running it does
  // not end the task: 3 - 2 leaves 1.
  app.expireBackgroundTasks();
  EXPECT_EQ(expired, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(app.backgroundTaskCount(), 1u);
  app.endBackgroundTask(c);
  // An identifier that was never handed out is ignored.
  app.endBackgroundTask(12345);
  EXPECT_EQ(app.backgroundTaskCount(), 0u);
}

}  // namespace
}  // namespace os
