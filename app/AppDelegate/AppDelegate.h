// AppDelegate: where the system enters the alarm app. At launch it builds the
// window and the one navigation stack (the start screen first), starts the
// outside libraries and the platform core in a fixed order, sends "App
// Open", forwards the launch to the social SDK and keeps the screen from
// dimming. It then reacts to the application's lifecycle:
//
// | event               | alarm state | effect                                      |
// | will resign active  | arming      | brightness restored, stack reset to a new   |
// |                     |             | list, state disarmed                        |
// | will resign active  | other       | brightness restored                         |
// | did enter background| armed       | "App Close", then the delegate's own outputs |
// |                     |             | start with the active alarm's actions       |
// | did enter background| other       | "App Close" only                            |
// | will enter foreground| any        | the delegate's own outputs stop             |
//
// "App Close" goes to the event-analytics library only, with the title of
// the screen on top ("null" when none). The delegate's outputs are its own
// SoundManager, not the one the armed logic fires. The event-analytics
// token is the bundle setting kEventAnalyticsTokenKey. Main thread only.
//
// Before the platform core configures, the authentication, instance identity
// and database libraries are registered with it, so configuring sends
// configureWithApp to the first two and the database's token dependency
// finds the authentication object. The instance identity client makes no
// request at launch.
//
// The login screen and the database check screen are not part of the app's
// navigation: a screen named with setScreenToOpen() before launch
// ("LoginScreenVC" or "ViewControllerRudivoze", see screensToOpen()) is
// made and pushed over the start screen at the end of the launch handler,
// and the window then shows (the screen's model and its first load need the
// platform core configured); the start screen's view never loads, so it
// never moves on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/AlarmManager.h"
#include "app/core/EventManager.h"
#include "app/core/SoundManager.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UINavigationController.h"

namespace app {

inline constexpr const char* kEventAnalyticsTokenKey = "MorviEventAnalyticsToken";
inline constexpr const char* kKitClassName = "Dezudo";
inline constexpr const char* kKitStartSelector = "with:";
inline constexpr const char* kEventAnalyticsKitClassName = "Dozedudezar";
// The kit's start call as registered with os::runtime: the kit classes by name.
using DezudoWith = void(const std::vector<std::string>&);

class AppDelegate : public os::ui::UIApplicationDelegate {
 public:
  AppDelegate();

  bool didFinishLaunchingWithOptions(const std::shared_ptr<os::ui::UIApplication>& app,
                                     const os::Dictionary& options) override;
  void applicationWillResignActive(const std::shared_ptr<os::ui::UIApplication>& app) override;
  void applicationDidEnterBackground(const std::shared_ptr<os::ui::UIApplication>& app) override;
  void applicationWillEnterForeground(const std::shared_ptr<os::ui::UIApplication>& app) override;
  bool openURL(const std::shared_ptr<os::ui::UIApplication>& app, const std::string& url,
               const os::Dictionary& options);

  // The screens a person or a script may open over the start screen.
  static const std::vector<std::string>& screensToOpen();
  // False for a name not in screensToOpen().
  bool setScreenToOpen(const std::string& name);

  std::shared_ptr<SoundManager> soundManager;
  std::shared_ptr<AlarmManager> alarmManager;
  std::shared_ptr<EventManager> eventManager;
  std::shared_ptr<os::ui::UINavigationController> navigationController;

 private:
  std::optional<std::string> screenToOpen_;
};

// Registers every screen of the app with Navigation and the app's views with
// interface files. Idempotent.
void registerAppScreens();

}  // namespace app
