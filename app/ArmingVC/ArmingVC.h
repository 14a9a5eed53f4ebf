// ArmingVC: the arming screen, "Arming": the countdown ring and a tap area.
// A tap while the alarm state is disarmed saves the screen brightness,
// starts the ring, hides the back button and makes the state arming (any
// other state: the tap does nothing). When the ring has run its course the
// armed screen is pushed (a plain move), "Alarm Armed" is sent with the
// active alarm's properties, the state becomes armed and the screen
// brightness 0. The back button leads to a new list until arming starts.
// Main thread only.
#pragma once

#include <memory>

#include "app/TouchFeedback/ImageViewClickable.h"
#include "app/core/ArmingVM.h"
#include "app/core/CircleProgress.h"
#include "app/core/EventManager.h"
#include "os/rx/Rx.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIGestureRecognizer.h"
#include "os/ui/UIViewController.h"

namespace app {

class ArmingVC : public os::ui::UIViewController {
 public:
  ArmingVC();

  os::ui::Outlet<os::ui::UIButton> backButton{"backButton"};
  os::ui::Outlet<ImageViewClickable> button{"button"};
  os::ui::Outlet<CircleProgress> circleProgress{"circleProgress"};
  os::rx::DisposeBag disposeBag;
  std::shared_ptr<EventManager> eventManager;
  ArmingVM viewModel;

  void backButtonPressed();
  void viewDidLoad() override;
  void buttonPressed();

 private:
  void setupAppearance();
  void bindCountdown();
  void countdownFinished();
  static void countdownFinishedFor(const std::weak_ptr<ArmingVC>& weak);
  std::shared_ptr<os::ui::UITapGestureRecognizer> tap_;
};

}  // namespace app
