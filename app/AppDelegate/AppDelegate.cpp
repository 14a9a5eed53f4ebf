#include "app/AppDelegate/AppDelegate.h"

#include <algorithm>
#include <cstdio>

#include "DurudirKit/Durudir.h"
#include "Rudivoze/Database/api/FIRDatabaseComponent.h"
#include "app/ActionVC/ActionVC.h"
#include "app/AlarmsListVC/AlarmsListVC.h"
#include "app/ArmedAlarmVC/ArmedAlarmVC.h"
#include "app/ArmingVC/ArmingVC.h"
#include "app/Common/AppClasses.h"
#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "app/CreatingAlarmVC/CreatingAlarmVC.h"
#include "app/LoginScreenVC/LoginScreenVC.h"
#include "app/SensitivityVC/SensitivityVC.h"
#include "app/SettingsVC/SettingsVC.h"
#include "app/StartVC/StartVC.h"
#include "app/TimersVC/TimersVC.h"
#include "app/ViewControllerRudivoze/ViewControllerRudivoze.h"
#include "app/core/AlarmsData.h"
#include "app/core/MotionManager.h"
#include "auth/FIRAuth.h"
#include "crash/Dozedudezar.h"
#include "instanceid/FIRInstanceID.h"
#include "kit/Dezudo.h"
#include "measurement/engine/MeasurementRegistration.h"
#include "os/foundation/Bundle.h"
#include "os/outside/EventAnalyticsClient.h"
#include "os/outside/SocialEventLogger.h"
#include "os/runtime/Runtime.h"
#include "os/ui/SFSafariViewController.h"
#include "os/ui/UIScreen.h"
#include "platform/core/DUVEdo.h"

namespace app {

namespace {
constexpr double kTitleFontSize = 18;

template <class T>
Navigation::Factory factory() {
  return [] { return std::static_pointer_cast<os::ui::UIViewController>(std::make_shared<T>()); };
}

void startKit() {
  auto kit = os::runtime::lookUpClass(kKitClassName);
  if (!kit) return;  // the kit is not linked into this build
  try {
    if (auto with = os::runtime::classMethod<DezudoWith>(kit, kKitStartSelector))
      with({kEventAnalyticsKitClassName});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "AppDelegate: the kit refused to start: %s\n", e.what());
  }
}
}  // namespace

void registerAppScreens() {
  registerAppClasses();
  Navigation::registerScreen(Screen::alarmsList, factory<AlarmsListVC>());
  Navigation::registerScreen(Screen::creatingAlarm, factory<CreatingAlarmVC>());
  Navigation::registerScreen(Screen::settings, factory<SettingsVC>());
  Navigation::registerScreen(Screen::arming, factory<ArmingVC>());
  Navigation::registerScreen(Screen::armed, factory<ArmedAlarmVC>());
  Navigation::registerScreen(Screen::action, factory<ActionVC>());
  Navigation::registerScreen(Screen::sensitivity, factory<SensitivityVC>());
  Navigation::registerScreen(Screen::timers, factory<TimersVC>());
}

const std::vector<std::string>& AppDelegate::screensToOpen() {
  static const std::vector<std::string>& names =
      *new std::vector<std::string>{"LoginScreenVC", "ViewControllerRudivoze"};
  return names;
}

bool AppDelegate::setScreenToOpen(const std::string& name) {
  const auto& names = screensToOpen();
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  screenToOpen_ = name;
  return true;
}

AppDelegate::AppDelegate()
    : soundManager(std::make_shared<SoundManager>()),
      alarmManager(std::make_shared<AlarmManager>(AlarmsData::shared(), MotionManager::shared(),
                                                  std::make_shared<SoundManager>())),
      eventManager(EventManager::shared()),
      navigationController(std::make_shared<os::ui::UINavigationController>()) {}

bool AppDelegate::didFinishLaunchingWithOptions(const std::shared_ptr<os::ui::UIApplication>& app,
                                                const os::Dictionary& options) {
  // The measurement facade is in the class table before the platform core
  // configures, so the core starts measurement and the events below reach
  // it; its screen tracking is in place before the first screen appears.
  measurement::registerRuntimeClasses();
  registerAppScreens();
  setWindow(std::make_shared<os::ui::UIWindow>(os::ui::UIScreen::mainScreen()->bounds()));

  auto bar = navigationController->navigationBar();
  bar->setBarTintColor(backgroundBlack());
  bar->setTranslucent(false);
  os::ui::NSTextAttributes title;
  title.foregroundColor = textGray();
  title.font = os::ui::UIFont::fontWithName(kAppFontName, kTitleFontSize);
  bar->setTitleTextAttributes(title);

  navigationController->setViewControllers({std::make_shared<StartVC>()}, false);
  // A screen opened over the start screen (its model, made with it, and its
  // view, loaded when the window shows) needs the platform core configured:
  // it is made, and the window shown, at the end of the launch.
  auto show = [this] {
    if (auto w = window()) {
      w->setRootViewController(navigationController);
      w->makeKeyAndVisible();
    }
  };
  if (!screenToOpen_) show();

  const os::Value token =
      os::Bundle::mainBundle()->objectForInfoDictionaryKey(kEventAnalyticsTokenKey);
  if (token.isString())
    os::outside::EventAnalyticsClient::sharedInstanceWithToken(token.asString());
  else
    std::fprintf(stderr, "AppDelegate: no \"%s\" in the bundle; events are not tracked\n",
                 kEventAnalyticsTokenKey);
  // The kit framework is in the class table (and listens for the platform
  // core's ready-to-configure announcement) before the platform configures.
  Dezudo::registerRuntimeClasses();
  // The kits the start names: the crash reporter, and the event analytics
  // kit it tells about crashes.
  Dozedudezar::registerRuntimeClasses();
  Durudir::registerRuntimeClasses();
  // The database client registers with the platform core before it
  // configures, so the announcement feed finds its component.
  FIRDatabaseComponent::registerDatabaseLibrary();
  // So do the authentication and instance identity clients: their classes
  // join the class table and their load hooks register their libraries.
  // The application and browser classes come first, so the auth object
  // finds the application it registers for push and opens pages through.
  os::ui::registerWebRuntimeClasses();
  FIRAuth::registerRuntimeClasses();
  FIRInstanceID::registerRuntimeClasses();
  os::runtime::runLoadHooks();
  ::DUVEdo::configure();
  startKit();
  eventManager->logEvent("App Open", os::Dictionary{});
  os::outside::SocialApplicationDelegate::sharedInstance()->application(
      app, options.empty() ? std::nullopt : std::optional<os::Dictionary>(options));
  app->setIdleTimerDisabled(true);
  if (screenToOpen_ == "LoginScreenVC") {
    navigationController->pushViewController(std::make_shared<LoginScreenVC>(), false);
  } else if (screenToOpen_ == "ViewControllerRudivoze") {
    navigationController->pushViewController(std::make_shared<ViewControllerRudivoze>(), false);
  }
  if (screenToOpen_) show();
  return true;
}

void AppDelegate::applicationWillResignActive(const std::shared_ptr<os::ui::UIApplication>&) {
  os::ui::UIScreen::mainScreen()->setBrightness(savedBrightness());
  if (alarmState() == AlarmState::arming) {
    if (auto list = Navigation::makeScreen(Screen::alarmsList))
      navigationController->setViewControllers({list}, false);
    setAlarmState(AlarmState::disarmed);
  }
}

void AppDelegate::applicationDidEnterBackground(const std::shared_ptr<os::ui::UIApplication>&) {
  std::string pageName = "null";
  const auto& stack = navigationController->viewControllers();
  if (!stack.empty() && stack.back()->title()) pageName = *stack.back()->title();
  if (auto tracker = os::outside::EventAnalyticsClient::sharedInstance())
    tracker->track("App Close", os::Dictionary{{"Page Name", os::Value(pageName)}});
  if (alarmState() == AlarmState::armed) {
    const AlarmActions a = alarmManager->alarmActions();
    soundManager->startAlarm(a.ring, a.vibration, a.flashlight);
  }
}

void AppDelegate::applicationWillEnterForeground(const std::shared_ptr<os::ui::UIApplication>&) {
  soundManager->stopAlarm();
}

bool AppDelegate::openURL(const std::shared_ptr<os::ui::UIApplication>& app, const std::string& url,
                          const os::Dictionary& options) {
  return os::outside::SocialApplicationDelegate::sharedInstance()->openURL(app, url, options);
}

}  // namespace app
