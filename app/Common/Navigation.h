// Navigation: the one way screens change. A move creates a new instance of the
// target screen and pushes it, without the navigation controller's own
// animation, on the navigation controller of the moving screen; the visible
// effect is a 0.3 s transition that the move attaches to the navigation
// controller's view layer just before the push. No screen is ever popped:
// going back pushes a new instance of the earlier screen.
//
// Destinations are made by factories registered per `Screen`, so a screen's
// folder registers its own screen class (the app's start code and tests call
// the registration functions). A caller may rely on:
// - A move from a screen that is not inside a navigation controller does
//   nothing: no transition, no new screen.
// - A move to a destination without a factory adds no transition and pushes
//   nothing; it is reported on standard error (a packaging mistake, not a
//   runtime condition).
// - After a move the stack holds only the new screen: no screen is ever
//   popped, so nothing left below could be seen again, and keeping it would
//   keep every visited screen alive for the life of the process.
// - `forward` is a move-in from the right, `backward` a reveal from the left,
//   both 0.3 s with ease-in-ease-out timing and added without a key; `plain`
//   is the push alone.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/ui/CAAnimation.h"
#include "os/ui/UIViewController.h"

namespace app {

// Every screen a move can lead to.
enum class Screen {
  alarmsList,     // AlarmsListVC
  creatingAlarm,  // CreatingAlarmVC, the alarm editor
  settings,       // SettingsVC
  arming,         // ArmingVC
  armed,          // ArmedAlarmVC
  action,         // ActionVC
  sensitivity,    // SensitivityVC
  timers,         // TimersVC
};

enum class TransitionKind { forward, backward, plain };

class Navigation {
 public:
  using Factory = std::function<std::shared_ptr<os::ui::UIViewController>()>;

  // Registers (or replaces) the factory of a destination; an empty factory
  // removes it.
  static void registerScreen(Screen screen, Factory factory);
  static bool isRegistered(Screen screen);
  // A new instance of the destination, or nullptr when none is registered.
  static std::shared_ptr<os::ui::UIViewController> makeScreen(Screen screen);

  // The transition of a kind (nullptr for plain): type, subtype, 0.3 s,
  // ease-in-ease-out.
  static os::ui::CATransitionPtr makeTransition(TransitionKind kind);

  // Moves from `moving` to a new instance of `target` (see the header note).
  static void pushScreen(const std::shared_ptr<os::ui::UIViewController>& moving,
                         TransitionKind kind, Screen target);
  // The same with an explicit transition type and subtype (kCATransition...);
  // an empty type makes a plain move.
  static void pushScreen(const std::shared_ptr<os::ui::UIViewController>& moving,
                         const std::string& type, const std::string& subtype, Screen target);
  // For screens that hold themselves weakly in the move: nothing happens once
  // the screen is gone.
  static void pushScreenIfAlive(const std::weak_ptr<os::ui::UIViewController>& moving,
                                TransitionKind kind, Screen target);

  static const char* screenName(Screen screen);
};

}  // namespace app
