// TimersVC: the timers screen, "Timers": two sliders for the arm delay (1-5
// s) and the disarm delay (1-3 s) of the alarm being edited, each shown as a
// whole number of seconds (the slider value truncated). Nothing is written
// while the sliders move; OK stores both delays and returns to a new editor
// (backward, queued on the main queue); back returns without storing. An
// alarm without delays opens with both at 2. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "app/CustomSlider/CustomSlider.h"
#include "app/TimersVC/TimersVM.h"
#include "app/core/EventManager.h"
#include "os/rx/Rx.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIViewController.h"

namespace app {

class TimersVC : public os::ui::UIViewController {
 public:
  TimersVC();

  os::ui::Outlet<os::ui::UIView> armTimerView{"armTimerView"};
  os::ui::Outlet<os::ui::UIView> disarmTimerView{"disarmTimerView"};
  os::ui::Outlet<CustomSlider> armSlider{"armSlider"};
  os::ui::Outlet<CustomSlider> disarmSlider{"disarmSlider"};
  os::ui::Outlet<os::ui::UIButton> okButton{"okButton"};
  os::ui::Outlet<os::ui::UILabel> putPhoneLabel{"putPhoneLabel"};
  os::ui::Outlet<os::ui::UILabel> disarmPhoneLabel{"disarmPhoneLabel"};
  os::ui::Outlet<os::ui::UILabel> armValueLabel{"armValueLabel"};
  os::ui::Outlet<os::ui::UILabel> disarmValueLabel{"disarmValueLabel"};
  std::vector<std::shared_ptr<os::ui::UILabel>> secLabel;
  os::rx::DisposeBag disposeBag;
  std::shared_ptr<TimersVM> viewModel;
  std::shared_ptr<EventManager> eventManager;

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void openAlarmList();

 private:
  void setupAppearance();
  void bindSliders();
  void showAlarmEditor();
};

}  // namespace app
