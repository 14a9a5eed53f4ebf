/*
 * Moves the app from one screen to another by looking up a factory in a process-wide table and
 * putting the screen it makes on the moving screen's navigation controller. A factory has to be
 * registered before the first move to its screen. The weak and the kind-based entry points lead to
 * the overload that takes a type and subtype string, which does the work: it checks the moving
 * screen, its controller and the target's factory, attaches the transition, makes the screen,
 * pushes it and trims the stack.
 */
#include "app/Common/Navigation.h"

#include <cstdio>
#include <map>

#include "os/ui/CALayer.h"
#include "os/ui/UINavigationController.h"

namespace app {

namespace {

constexpr double kTransitionDuration = 0.3;

// Touched on the main thread only, like the screens.
std::map<Screen, Navigation::Factory>& factories() {
  // The map is built on the first call and never deleted, so a registration from another file's
  // static initialiser finds it ready and a late lookup at exit does not meet a destroyed map.
  static auto* table = new std::map<Screen, Navigation::Factory>();
  return *table;
}

}  // namespace

void Navigation::registerScreen(Screen screen, Factory factory) {
  // An empty function is erased, not stored, because makeScreen calls what it finds without
  // testing it, and an empty std::function throws when called.
  if (factory)
    factories()[screen] = std::move(factory);
  else
    factories().erase(screen);
}

bool Navigation::isRegistered(Screen screen) {
  return factories().count(screen) != 0;
}

std::shared_ptr<os::ui::UIViewController> Navigation::makeScreen(Screen screen) {
  auto it = factories().find(screen);
  if (it == factories().end()) return nullptr;
  return it->second();
}

const char* Navigation::screenName(Screen screen) {
  switch (screen) {
    case Screen::alarmsList:
      return "AlarmsListVC";
    case Screen::creatingAlarm:
      return "CreatingAlarmVC";
    case Screen::settings:
      return "SettingsVC";
    case Screen::arming:
      return "ArmingVC";
    case Screen::armed:
      return "ArmedAlarmVC";
    case Screen::action:
      return "ActionVC";
    case Screen::sensitivity:
      return "SensitivityVC";
    case Screen::timers:
      return "TimersVC";
  }
  return "?";
}

os::ui::CATransitionPtr Navigation::makeTransition(TransitionKind kind) {
  if (kind == TransitionKind::plain) return nullptr;
  auto transition = os::ui::CATransition::animation();
  transition->setDuration(kTransitionDuration);
  transition->setTimingFunction(
      os::ui::CAMediaTimingFunction::functionWithName(os::ui::kCAMediaTimingFunctionEaseInEaseOut));
  // Plain has already returned, so the else branch means backward.
  if (kind == TransitionKind::forward) {
    transition->setType(os::ui::kCATransitionMoveIn);
    transition->setSubtype(os::ui::kCATransitionFromRight);
  } else {
    transition->setType(os::ui::kCATransitionReveal);
    transition->setSubtype(os::ui::kCATransitionFromLeft);
  }
  return transition;
}

void Navigation::pushScreen(const std::shared_ptr<os::ui::UIViewController>& moving,
                            TransitionKind kind, Screen target) {
  if (kind == TransitionKind::plain) {
    pushScreen(moving, std::string(), std::string(), target);
    return;
  }
  // Not null here, since makeTransition returns null only for plain.
  auto t = makeTransition(kind);
  pushScreen(moving, t->type(), t->subtype(), target);
}

void Navigation::pushScreenIfAlive(const std::weak_ptr<os::ui::UIViewController>& moving,
                                   TransitionKind kind, Screen target) {
  if (auto screen = moving.lock()) pushScreen(screen, kind, target);
}

void Navigation::pushScreen(const std::shared_ptr<os::ui::UIViewController>& moving,
                            const std::string& type, const std::string& subtype, Screen target) {
  if (!moving) return;
  auto nav = moving->navigationController();
  if (!nav) return;
  if (!isRegistered(target)) {
    std::fprintf(stderr, "Navigation: no screen registered for %s; the move is skipped\n",
                 screenName(target));
    return;
  }
  if (!type.empty()) {
    // The forward kind is borrowed for its duration and timing curve. Its type and subtype are
    // overwritten with the caller's, so a backward move passes through here as well.
    auto transition = makeTransition(TransitionKind::forward);
    transition->setType(type);
    transition->setSubtype(subtype);
    nav->view()->layer()->addAnimation(transition);
  }
  auto next = makeScreen(target);
  if (!next) return;
  nav->pushViewController(next, false);
  // Nothing ever goes back down the stack (going back pushes a new screen),
  // so the screens under the new top could never be seen again: let them go,
  // with their view models and subscriptions.
  if (nav->viewControllers().size() > 1) nav->setViewControllers({next}, false);
}

}  // namespace app
