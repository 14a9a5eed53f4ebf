// Shared set-up of the screen tests: everything AppTest gives (virtual clock,
// the app bundle, the app's classes), plus a fresh container, user defaults
// and keychain, fresh shared objects, simulated hardware at rest, every
// screen registered, and helpers to launch the whole app or to show one
// screen inside a navigation controller.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/AppDelegate/AppDelegate.h"
#include "app/core/AlarmManager.h"
#include "app/core/AlarmsData.h"
#include "app/core/EventManager.h"
#include "app/core/MotionManager.h"
#include "app/core/RudivozeManger.h"
#include "os/device/AVAudioPlayer.h"
#include "os/device/AVAudioSession.h"
#include "os/device/AVCaptureDevice.h"
#include "os/device/AudioServices.h"
#include "os/device/MotionSampleSource.h"
#include "os/device/SystemVolume.h"
#include "os/device/UIDevice.h"
#include "os/foundation/Container.h"
#include "os/foundation/UserDefaults.h"
#include "os/outside/EventAnalyticsClient.h"
#include "os/outside/MFMailComposeViewController.h"
#include "os/outside/SKStoreReviewController.h"
#include "os/outside/SocialEventLogger.h"
#include "os/security/Keychain.h"
#include "os/ui/UINavigationController.h"
#include "platform/core/DUVEdo.h"
#include "tests/app/AppTestSupport.h"

namespace app::testing {

class ScreenTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    root_ = os::Container::useTemporaryRoot();
    keychainDir_ = root_ + "-keychain";
    os::security::Keychain::setStoreDirectory(keychainDir_);
    os::UserDefaults::resetAll();
    resetShared();
    os::outside::EventAnalyticsClient::resetSharedInstance();
    os::outside::SocialEventLogger::resetRecords();
    os::outside::SKStoreReviewController::resetRequests();
    os::outside::MFMailComposeViewController::resetSentMail();
    os::outside::MFMailComposeViewController::setCanSendMail(false);
    os::device::MotionSampleSource::shared().reset();
    os::device::Vibration::reset();
    os::device::AVAudioPlayer::resetCounters();
    os::device::AVAudioSession::sharedInstance()->reset();
    os::device::AVCaptureDevice::setHardware({});
    os::device::UIDevice::currentDevice()->reset();
    os::device::SystemVolume::setHardwareVolume(0.5f);
    setAlarmState(AlarmState::disarmed);
    setPasswordGlobal("");
    DUVEdo::resetApps();
    registerAppScreens();
  }
  void TearDown() override {
    driver.reset();
    window.reset();
    host.reset();
    delegate.reset();
    nav.reset();
    time.runUntilIdle();
    resetShared();
    DUVEdo::resetApps();
    std::error_code ec;
    std::filesystem::remove_all(keychainDir_, ec);
  }

  static void resetShared() {
    AlarmManager::resetShared();
    AlarmsData::resetShared();
    MotionManager::resetShared();
    EventManager::resetShared();
    RudivozeManger::resetShared();
  }

  // Launches the whole app as the system does.
  void launch() {
    delegate = std::make_shared<AppDelegate>();
    os::ui::UIApplication::sharedApplication()->launch(delegate);
    window = delegate->window();
    nav = delegate->navigationController;
    driver = std::make_unique<os::ui::TestDriver>(window, &time);
  }

  // Shows a new screen of type T as the only screen of a navigation stack.
  template <class T>
  std::shared_ptr<T> show() {
    auto screen = std::make_shared<T>();
    nav = std::make_shared<os::ui::UINavigationController>(screen);
    showController(nav);
    time.runUntilIdle();
    return screen;
  }

  std::shared_ptr<os::ui::UIViewController> top() const { return nav->topViewController(); }
  template <class T>
  std::shared_ptr<T> topAs() const {
    return std::dynamic_pointer_cast<T>(nav->topViewController());
  }

  // The names of the events the social SDK's logger received, in order.
  static std::vector<std::string> eventNames() {
    std::vector<std::string> names;
    for (const auto& r : os::outside::SocialEventLogger::records())
      if (r.kind == "event") names.push_back(r.name);
    return names;
  }
  static size_t count(const std::vector<std::string>& names, const std::string& name) {
    return size_t(std::count(names.begin(), names.end(), name));
  }

  static Alarm makeAlarm(const std::string& name, std::vector<Action> actions = {Action::ring},
                         int64_t armDelay = 1, int64_t disarmDelay = 3, float sensitivity = 0.15f) {
    Alarm a = Alarm::empty();
    a.name = name;
    a.actions = std::move(actions);
    a.armDelay = armDelay;
    a.disarmDelay = disarmDelay;
    a.sensitivity = sensitivity;
    a.trigger = Trigger::movement;
    return a;
  }
  // Stores alarms as a saved list (what a new list screen loads).
  static void storeAlarms(const std::vector<Alarm>& alarms) {
    UserDefaultManager().saveAlarms(alarms);
  }

  std::shared_ptr<AppDelegate> delegate;
  std::shared_ptr<os::ui::UINavigationController> nav;
  std::string root_;
  std::string keychainDir_;
};

}  // namespace app::testing
