// ArmedAlarmVC: the armed screen, the view of the armed-state logic
// (ArmedAlarmVM, made with the screen, whose one-second start timer begins
// at once). Once armed, a black cover fades in over 0.5 s so that, with the
// brightness at 0, the phone looks switched off. When the logic asks for the
// PIN pop-up the screen shows it and restores the saved brightness; the
// right PIN fades the cover out and, inside that animation, pushes a new
// alarm list (a plain move). The home indicator is hidden. Main thread only.
#pragma once

#include <memory>

#include "app/PasswordPopupView/PasswordPopupView.h"
#include "app/core/ArmedAlarmVM.h"
#include "app/core/CircleProgress.h"
#include "os/rx/Rx.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIViewController.h"

namespace app {

class ArmedAlarmVC : public os::ui::UIViewController {
 public:
  ArmedAlarmVC();

  os::ui::Outlet<CircleProgress> circleProgress{"circleProgress"};
  os::ui::Outlet<os::ui::UIView> blackView{"blackView"};
  os::ui::Outlet<PasswordPopupView> passwordView{"passwordView"};
  os::ui::Outlet<os::ui::UILabel> titleLabel{"titleLabel"};
  os::rx::DisposeBag disposeBag;
  std::shared_ptr<ArmedAlarmVM> viewModel;

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  bool prefersHomeIndicatorAutoHidden() const override { return true; }

 private:
  void bindViewModel();
};

}  // namespace app
