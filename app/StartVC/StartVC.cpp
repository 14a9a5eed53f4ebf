/*
 * Hides the bars as the view loads and starts a timer that pushes the alarm list.
 */
#include "app/StartVC/StartVC.h"

#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "os/dispatch/Dispatch.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UINavigationController.h"

namespace app {

namespace {
constexpr double kStartDelay = 1.0;
}

StartVC::StartVC() {
  bindOutlet(morviImageView);
}

void StartVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  view()->setBackgroundColor(backgroundBlack());
  // A screen outside a navigation stack has no navigation controller, so the pointer is checked
  // first.
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true);
  auto self = sharedAs<UIViewController>();
  os::dispatch::Timer::scheduled(kStartDelay, false, [self](os::dispatch::Timer&) {
    Navigation::pushScreen(self, TransitionKind::plain, Screen::alarmsList);
  });
  os::ui::UIApplication::sharedApplication()->setStatusBarHidden(true);
}

}  // namespace app
