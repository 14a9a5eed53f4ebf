// CreatingAlarmVC: the alarm editor, "Alarm". It shows and changes the
// shared store's alarm being edited (the list screen prepares it): a name
// field, three segments (movement, action, timers) that open their screens,
// three digit wheels for the one disarm PIN, and OK, shown only while the
// alarm is complete (a name, actions, both delays and a sensitivity).
//
// A caller may rely on:
//  - Each appearance refreshes the segments from the store's alarm: a
//    segment's marker shows fully until it is configured, then fades to 0.03
//    and its indicator shows instead.
//  - OK saves through the view model and returns to a new list (backward);
//    the back item returns without saving (queued on the main queue).
//  - The name is written to the store on every edit; wheel turns live in the
//    view model and are saved only by OK.
//  - Every subscription holds the screen weakly; a screen that left the
//    stack is freed with its view model.
// Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "app/CirclePickerView/CirclePickerView.h"
#include "app/CreatingAlarmVC/CreatingAlarmVM.h"
#include "app/TouchFeedback/ClicableView.h"
#include "app/core/EventManager.h"
#include "os/rx/Rx.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIGestureRecognizer.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIStackView.h"
#include "os/ui/UITextField.h"
#include "os/ui/UIViewController.h"

namespace app {

class CreatingAlarmVC : public os::ui::UIViewController {
 public:
  CreatingAlarmVC();

  os::ui::Outlet<os::ui::UIButton> actionButton{"actionButton"};
  os::ui::Outlet<os::ui::UIButton> okButton{"okButton"};
  os::ui::Outlet<os::ui::UIButton> settingsButton{"settingsButton"};
  os::ui::Outlet<os::ui::UIButton> movementButton{"movementButton"};
  os::ui::Outlet<ClicableView> movementView{"movementView"};
  os::ui::Outlet<ClicableView> actionView{"actionView"};
  os::ui::Outlet<ClicableView> timersView{"timersView"};
  os::ui::Outlet<os::ui::UIView> bottomBar{"bottomBar"};
  os::ui::Outlet<os::ui::UIView> textFieldView{"textFieldView"};
  std::vector<std::shared_ptr<os::ui::UIView>> segmentViews;
  os::ui::Outlet<os::ui::UIImageView> imageAction{"imageAction"};
  os::ui::Outlet<os::ui::UIImageView> imageSettings{"imageSettings"};
  os::ui::Outlet<os::ui::UIImageView> imageSensitivity{"imageSensitivity"};
  os::ui::Outlet<os::ui::UITextField> nameTextField{"nameTextField"};
  os::ui::Outlet<os::ui::UILabel> movementDescriptionLabel{"movementDescriptionLabel"};
  os::ui::Outlet<os::ui::UILabel> actionDescriptionLabel{"actionDescriptionLabel"};
  os::ui::Outlet<os::ui::UILabel> timersDescriptionLabel{"timersDescriptionLabel"};
  os::ui::Outlet<CirclePickerView> picker1{"picker1"};
  os::ui::Outlet<CirclePickerView> picker2{"picker2"};
  os::ui::Outlet<CirclePickerView> picker3{"picker3"};
  os::ui::Outlet<os::ui::UILabel> labelSensitivity{"labelSensitivity"};
  os::ui::Outlet<os::ui::UILabel> labelAction{"labelAction"};
  os::ui::Outlet<os::ui::UILabel> labelTimers{"labelTimers"};
  os::ui::Outlet<os::ui::UILabel> passwordLabel{"passwordLabel"};
  os::ui::Outlet<os::ui::UIView> passwordLabelView{"passwordLabelView"};
  os::ui::Outlet<os::ui::UIStackView> actionStackView{"actionStackView"};
  std::vector<std::shared_ptr<os::ui::UIView>> lineViews;

  std::shared_ptr<CreatingAlarmVM> viewModel;
  os::rx::DisposeBag disposeBag;
  std::shared_ptr<os::ui::UITapGestureRecognizer> tap;
  std::shared_ptr<os::ui::UITapGestureRecognizer> movementGesture;
  std::shared_ptr<os::ui::UITapGestureRecognizer> actionGesture;
  std::shared_ptr<os::ui::UITapGestureRecognizer> timersGesture;
  std::shared_ptr<EventManager> mixpanelManager;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void hideKeyboard();
  void showAlarmList();

 private:
  void bindViewModel();
  void setupTexts();
  void setupAppearance();
  void bindNavigation();
  void setupBackButton();
  void showStoredPassword();
  void bindPickers();
  void refresh();
};

}  // namespace app
