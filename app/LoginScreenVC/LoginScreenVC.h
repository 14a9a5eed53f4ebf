// LoginScreenVC: an e-mail and password form over the "wallpaper1.jpg"
// background whose orange button creates an account (LoginScreenVM). Its
// layout and outlets come from the interface file "LoginScreenVC"; all four
// outlets must be connected. Nothing in the app's navigation opens it: the
// program option --open-screen LoginScreenVC pushes it over the start
// screen. Main thread only.
#pragma once

#include <memory>

#include "app/LoginScreenVC/LoginScreenVMP.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UITextField.h"
#include "os/ui/UIViewController.h"

namespace app {

class LoginScreenVC : public os::ui::UIViewController {
 public:
  LoginScreenVC();
  // initWithNibName:bundle:.
  LoginScreenVC(std::optional<std::string> nibName, std::shared_ptr<os::Bundle> bundle);

  os::ui::Outlet<os::ui::UIImageView> backgroundImage{"backgroundImage"};
  os::ui::Outlet<os::ui::UIButton> loginButton{"loginButton"};
  os::ui::Outlet<os::ui::UITextField> passwordTextField{"passwordTextField"};
  os::ui::Outlet<os::ui::UITextField> userTextField{"userTextField"};
  std::shared_ptr<LoginScreenVMP> model;

  void viewDidLoad() override;

 private:
  void setUp();
};

}  // namespace app
