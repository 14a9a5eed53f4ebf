// SensitivityVC: the sensitivity screen, "Movement": one slider for how much
// movement sets the alarm off, a level number (1-10), a phone picture that
// swings from side to side (wider and faster as the value rises) and three
// circles that fade in and turn with the value. Every slider move is stored
// at once into the alarm being edited; OK stores it again and returns to a
// new editor (backward, queued on the main queue); back returns without
// undoing what was stored.
//
// The swing restarts itself at each end for as long as the screen lives;
// one swing never takes less than kMinimumSwingDuration, so high values
// swing fast but never spin. Main thread only.
#pragma once

#include <memory>

#include "app/Common/NavigationBarDoable.h"
#include "app/CustomSlider/CustomSlider.h"
#include "app/SensitivityVC/SensitivityVM.h"
#include "app/core/EventManager.h"
#include "os/rx/Rx.h"
#include "os/ui/POPAnimation.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIViewController.h"

namespace app {

// What slider value 14 gives; from 15 on the plain formula reaches zero.
inline constexpr float kMinimumSwingDuration = 0.04f;

class SensitivityVC : public os::ui::UIViewController,
                      public NavigationBarDoable,
                      public os::ui::POPAnimationDelegate {
 public:
  SensitivityVC();

  os::ui::Outlet<os::ui::UIView> circleBigView{"circleBigView"};
  os::ui::Outlet<os::ui::UIView> circleMediumView{"circleMediumView"};
  os::ui::Outlet<os::ui::UIView> circleSmallView{"circleSmallView"};
  os::ui::Outlet<CustomSlider> customSlider{"customSlider"};
  os::ui::Outlet<os::ui::UILabel> lbl{"lbl"};
  os::ui::Outlet<os::ui::UIButton> okButton{"okButton"};
  os::ui::Outlet<os::ui::UIView> iphoneImage{"iphoneImage"};
  double amplitude = 0.1;
  std::shared_ptr<os::ui::POPBasicAnimation> phoneAnimation;
  os::rx::DisposeBag disposeBag;
  bool rightDirection = true;
  float speed = 0.5f;
  std::shared_ptr<SensitivityVM> viewModel;
  std::shared_ptr<EventManager> eventManager;

  void viewDidLoad() override;
  void mySlider(const std::shared_ptr<os::ui::UIControl>& sender);
  void openAlarmList();
  void pop_animationDidStop(const std::shared_ptr<os::ui::POPAnimation>& anim,
                            bool finished) override;
  void applySliderValue(float value);
  void restartPhoneAnimation();

  // The duration of one swing for a slider value.
  static float swingDuration(float value);

 private:
  void showAlarmEditor();
  void showLevel(float sensitivity);
};

}  // namespace app
