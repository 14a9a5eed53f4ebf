// PasswordPopupView: the PIN pad the armed screen shows once an armed alarm
// has been disturbed: three digit places and a keypad of round keys on a
// black panel, from the interface file "PasswordPopupView".
//
// The view only draws and forwards. Each key press goes to its view model
// (PasswordPopupVM) as the key's title ("" for a key without one); the model
// says when to clear the places and which digit to show (as typed, not
// masked); each PIN the model accepts is passed on through disarmSubject.
// The model, and with it the PIN compared against, is made with the view.
// Make it with NibView::make<PasswordPopupView>() (or from an interface file
// after registerAppClasses()). Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/CircleButtons/CircleButtonPasswordVC.h"
#include "app/CircleButtons/CircleLabelPasswordView.h"
#include "app/Common/NibView.h"
#include "app/core/PasswordPopupVM.h"
#include "os/rx/Rx.h"

namespace app {

class PasswordPopupView : public NibView {
 public:
  explicit PasswordPopupView(const os::ui::CGRect& frame = {});

  os::ui::Outlet<os::ui::UIView> contentView{"contentView"};
  std::vector<std::shared_ptr<CircleButtonPasswordVC>> inputButtons;
  os::ui::Outlet<CircleLabelPasswordView> passLabel1{"passLabel1"};
  os::ui::Outlet<CircleLabelPasswordView> passLabel2{"passLabel2"};
  os::ui::Outlet<CircleLabelPasswordView> passLabel3{"passLabel3"};
  os::rx::PublishSubject<os::rx::Unit> disarmSubject;
  os::rx::DisposeBag disposeBag;
  os::rx::PublishSubject<std::string> characterSentSubject;
  std::shared_ptr<PasswordPopupVM> viewModel;

  // The keys' action.
  void inputButtonPressed(const std::shared_ptr<os::ui::UIButton>& key);

 protected:
  void didSetupNibView() override;

 private:
  void setupAppearance();
  void bindViewModel();
  void clearPassLabels();
  void showDigit(const std::vector<std::string>& characters);
};

}  // namespace app
