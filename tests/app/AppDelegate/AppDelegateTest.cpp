// Start-up and the lifecycle table of the application delegate, in virtual
// time: what launch builds and starts, in which order, and what resigning,
// entering the background and coming back do in each alarm state.
#include <gtest/gtest.h>

#include "app/AlarmsListVC/AlarmsListVC.h"
#include "app/ArmedAlarmVC/ArmedAlarmVC.h"
#include "app/ArmingVC/ArmingVC.h"
#include "app/Common/Look.h"
#include "app/LoginScreenVC/LoginScreenVC.h"
#include "app/StartVC/StartVC.h"
#include "app/ViewControllerRudivoze/ViewControllerRudivoze.h"
#include "auth/FIRAuth.h"
#include "auth/FIRAuthAPNSTokenManager.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "instanceid/FIRInstanceID.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/ui/UIScreen.h"
#include "services/http/HttpStandIn.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

using os::ApplicationState;
using os::ui::UIApplication;

class AppDelegateTest : public testing::ScreenTest {
 protected:
  static std::shared_ptr<UIApplication> application() { return UIApplication::sharedApplication(); }
  void setState(ApplicationState s) {
    application()->setApplicationState(s);
    time.runUntilIdle();
  }
  // The "Page Name" of every "App Close" the tracker got.
  static std::vector<std::string> appClosePages() {
    std::vector<std::string> pages;
    auto tracker = os::outside::EventAnalyticsClient::sharedInstance();
    if (!tracker) return pages;
    for (const auto& e : tracker->trackedEvents())
      if (e.name == "App Close")
        pages.push_back(e.payload.getDictionary()->at("Page Name").asString());
    return pages;
  }
};

TEST_F(AppDelegateTest, LaunchBuildsTheStackAndStartsEverythingInOrder) {
  launch();
  // The window shows the one navigation stack, the start screen first.
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_EQ(window->rootViewController(), nav);
  ASSERT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<StartVC>(nav->topViewController()));
  // The bar: background black, opaque, the app font in textGray.
  auto bar = nav->navigationBar();
  ASSERT_TRUE(bar->barTintColor());
  EXPECT_EQ(*bar->barTintColor(), backgroundBlack());
  EXPECT_FALSE(bar->isTranslucent());
  EXPECT_EQ(bar->titleTextAttributes().foregroundColor, textGray());
  ASSERT_TRUE(bar->titleTextAttributes().font);
  EXPECT_DOUBLE_EQ(bar->titleTextAttributes().font->pointSize(), 18);

  // Event analytics started with the bundle's token, before "App Open"; the
  // platform core configured; the launch forwarded (without options) after it.
  auto tracker = os::outside::EventAnalyticsClient::sharedInstance();
  ASSERT_TRUE(tracker);
  EXPECT_EQ(tracker->apiToken(), "c4e19a07b3d85f2e6a1c09d7e4b8f352");
  EXPECT_TRUE(DUVEdo::isDefaultAppConfigured());
  const auto records = os::outside::SocialEventLogger::records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "event");
  EXPECT_EQ(records[0].name, "App Open");
  EXPECT_EQ(records[1].kind, "launch");
  EXPECT_TRUE(records[1].payload.isNull()) << "no launch options";
  EXPECT_TRUE(application()->isIdleTimerDisabled());
  EXPECT_EQ(application()->applicationState(), ApplicationState::Active);

  // One second later the list replaces the start screen.
  time.advance(1.0);
  ASSERT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<AlarmsListVC>(nav->topViewController()));
  EXPECT_FALSE(application()->isStatusBarHidden());
}

// The authentication and instance identity libraries are registered before
// the platform core configures, so both are configured with the default app
// and the database's token dependency finds the auth object; the instance
// identity client asks nothing of its services at launch.
TEST_F(AppDelegateTest, LaunchRegistersAuthAndInstanceIdentityAndIdentityStaysQuiet) {
  services::HttpStandIn iidServices;
  ASSERT_TRUE(iidServices.start());
  auto saved = FIRInstanceIDCurrentServiceSettings();
  auto settings = saved;
  settings.checkinURL = iidServices.baseURL() + "/checkin";
  settings.registerURL = iidServices.baseURL() + "/register";
  FIRInstanceIDSetServiceSettings(settings);
  FIRInstanceID::resetForTests();

  launch();
  // Made by the default app's container, so registered before it was built.
  auto auth = FIRAuth::auth();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->requestConfiguration()->APIKey(), "local-api-key-0000000000");
  auto iid = FIRInstanceID::instanceID();
  ASSERT_TRUE(iid);
  EXPECT_EQ(iid->rcmSenderID(), "100000000001");
  time.advance(120);
  os::dispatch::waitUntil([] { return false; }, 0.3);
  EXPECT_EQ(iidServices.requestCount(), 0u);
  FIRInstanceIDSetServiceSettings(saved);
}

// Launch puts the application in the class table before the auth object is
// made, so the auth object's push token manager registers for remote
// notifications through the app, and the device token comes back to the
// auth object through the app delegate's proxy.
TEST_F(AppDelegateTest, LaunchLetsTheAuthObjectRegisterForPushThroughTheApp) {
  launch();
  auto auth = FIRAuth::auth();
  ASSERT_TRUE(auth);
  // The auth object makes its token manager on its work queue at start.
  std::shared_ptr<FIRAuthAPNSTokenManager> manager;
  FIRAuthGlobalWorkQueue()->sync([&] { manager = auth->tokenManager(); });
  ASSERT_TRUE(manager);
  EXPECT_FALSE(application()->isRegisteredForRemoteNotifications());
  auto answers = std::make_shared<std::vector<std::pair<FIRAuthAPNSTokenPtr, os::ErrorPtr>>>();
  FIRAuthGlobalWorkQueue()->sync([&] {
    manager->getTokenWithCallback([answers](FIRAuthAPNSTokenPtr token, os::ErrorPtr error) {
      answers->emplace_back(std::move(token), std::move(error));
    });
  });
  // The registration and its answer go through the main queue; no time
  // passes, so no time-out can answer instead.
  for (int i = 0; i < 5 && answers->empty(); ++i) {
    time.runUntilIdle();
    FIRAuthGlobalWorkQueue()->sync([] {});
  }
  ASSERT_EQ(1u, answers->size());
  ASSERT_TRUE(answers->front().first);
  EXPECT_FALSE(answers->front().second);
  EXPECT_EQ(32u, answers->front().first->data().size());
  EXPECT_EQ(answers->front().first->data(), auth->APNSToken());
  EXPECT_TRUE(application()->isRegisteredForRemoteNotifications());
}

TEST_F(AppDelegateTest, AScreenToOpenIsPushedOverTheStartScreenWhichNeverMovesOn) {
  auto probe = std::make_shared<AppDelegate>();
  EXPECT_FALSE(probe->setScreenToOpen("AlarmsListVC"));
  EXPECT_TRUE(probe->setScreenToOpen("ViewControllerRudivoze"));
  delegate = std::make_shared<AppDelegate>();
  ASSERT_TRUE(delegate->setScreenToOpen("LoginScreenVC"));
  os::ui::UIApplication::sharedApplication()->launch(delegate);
  window = delegate->window();
  nav = delegate->navigationController;
  driver = std::make_unique<os::ui::TestDriver>(window, &time);
  ASSERT_EQ(nav->viewControllers().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<StartVC>(nav->viewControllers()[0]));
  EXPECT_FALSE(nav->viewControllers()[0]->isViewLoaded());
  EXPECT_TRUE(window->isKeyWindow());
  auto login = topAs<LoginScreenVC>();
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->isViewLoaded());
  EXPECT_TRUE(login->backgroundImage.require()->image()) << "wallpaper1.jpg from the bundle";
  EXPECT_EQ(login->loginButton.require()->layer()->cornerRadius(), 3.0);
  time.advance(2.0);
  ASSERT_EQ(nav->viewControllers().size(), 2u);
  EXPECT_EQ(topAs<LoginScreenVC>(), login);
}

TEST_F(AppDelegateTest, ResigningWhileArmingGoesBackToANewListDisarmed) {
  storeAlarms({makeAlarm("Bike")});
  launch();
  time.advance(1.0);
  driver->tap("circleButton");
  driver->tap("launch");
  ASSERT_TRUE(topAs<ArmingVC>());
  os::ui::UIScreen::mainScreen()->setBrightness(0.7);
  driver->tap("arm");
  ASSERT_EQ(alarmState(), AlarmState::arming);
  os::ui::UIScreen::mainScreen()->setBrightness(0.2);

  setState(ApplicationState::Inactive);
  EXPECT_EQ(alarmState(), AlarmState::disarmed);
  ASSERT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_TRUE(topAs<AlarmsListVC>());
  EXPECT_DOUBLE_EQ(os::ui::UIScreen::mainScreen()->brightness(), 0.7) << "restored";

  // The countdown that was running no longer arms anything.
  time.advance(3);
  EXPECT_EQ(alarmState(), AlarmState::disarmed);
  EXPECT_TRUE(topAs<AlarmsListVC>());
}

TEST_F(AppDelegateTest, BackgroundWhileArmedRingsUntilTheAppComesBack) {
  storeAlarms({makeAlarm("Bike", {Action::ring, Action::flashlight}, 1, 3)});
  launch();
  time.advance(1.0);
  driver->tap("circleButton");
  driver->tap("launch");
  driver->tap("arm");
  time.advance(1.3);
  ASSERT_EQ(alarmState(), AlarmState::armed);
  ASSERT_TRUE(topAs<ArmedAlarmVC>());
  const auto plays = os::device::AVAudioPlayer::playCount();

  // Resigning while armed changes neither the stack nor the state.
  setState(ApplicationState::Inactive);
  EXPECT_EQ(alarmState(), AlarmState::armed);
  EXPECT_TRUE(topAs<ArmedAlarmVC>());

  setState(ApplicationState::Background);
  EXPECT_EQ(appClosePages(), std::vector<std::string>{"null"}) << "the armed screen has no title";
  EXPECT_GT(os::device::AVAudioPlayer::playCount(), plays) << "the delegate's outputs ring";
  EXPECT_TRUE(os::device::AVAudioPlayer::anyPlaying());
  time.advance(0.2);
  EXPECT_TRUE(os::device::AVCaptureDevice::torchOnCount() > 0);

  setState(ApplicationState::Inactive);  // will enter foreground
  EXPECT_FALSE(os::device::AVAudioPlayer::anyPlaying());
  EXPECT_FALSE(os::device::AVCaptureDevice::isTorchLit());
  EXPECT_EQ(alarmState(), AlarmState::armed) << "the armed screen goes on handling it";
  setState(ApplicationState::Active);
}

TEST_F(AppDelegateTest, BackgroundOnTheListSendsItsTitleOnly) {
  launch();
  time.advance(1.0);
  setState(ApplicationState::Background);
  EXPECT_EQ(appClosePages(), std::vector<std::string>{"My Alarms"});
  EXPECT_FALSE(os::device::AVAudioPlayer::anyPlaying());
  EXPECT_EQ(count(eventNames(), "App Close"), 0u) << "the tracker only";
  // Coming back when nothing was started is harmless.
  setState(ApplicationState::Active);
  EXPECT_EQ(alarmState(), AlarmState::disarmed);
  EXPECT_TRUE(topAs<AlarmsListVC>());
}

TEST_F(AppDelegateTest, BackgroundWhileFiredStartsNothingMore) {
  auto d = std::make_shared<AppDelegate>();
  d->navigationController->setViewControllers({std::make_shared<os::ui::UIViewController>()});
  setAlarmState(AlarmState::fired);
  d->applicationDidEnterBackground(application());
  EXPECT_FALSE(os::device::AVAudioPlayer::anyPlaying());
  EXPECT_EQ(os::device::AVAudioPlayer::playCount(), 0u);
}

TEST_F(AppDelegateTest, OpenedAddressesGoToTheSocialSDK) {
  launch();
  EXPECT_FALSE(delegate->openURL(application(), "morvi://alarm", os::Dictionary{}));
  const auto records = os::outside::SocialEventLogger::records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, "openURL");
  EXPECT_EQ(records.back().name, "morvi://alarm");
}

}  // namespace
}  // namespace app
