/*
 * Wires an e-mail and password form to its view model: set-up registers the outlets and makes the
 * model, and once the views are loaded they are styled and their tap and text streams are handed
 * over, after which the model does the work.
 */
#include "app/LoginScreenVC/LoginScreenVC.h"

#include "app/Common/Look.h"
#include "app/LoginScreenVC/LoginScreenVM.h"
#include "os/ui/RxControls.h"
#include "os/ui/UIImage.h"

namespace app {

namespace {
constexpr double kLoginButtonCornerRadius = 3.0;
constexpr const char* kWallpaperImage = "wallpaper1.jpg";
}  // namespace

LoginScreenVC::LoginScreenVC() {
  setUp();
}

LoginScreenVC::LoginScreenVC(std::optional<std::string> nibName, std::shared_ptr<os::Bundle> bundle)
    : UIViewController(std::move(nibName), std::move(bundle)) {
  setUp();
}

void LoginScreenVC::setUp() {
  bindOutlet(backgroundImage);
  bindOutlet(loginButton);
  bindOutlet(passwordTextField);
  bindOutlet(userTextField);
  auto vm = std::make_shared<LoginScreenVM>();
  model = vm;
}

void LoginScreenVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  loginButton.require()->setBackgroundColor(accentOrange());
  loginButton.require()->layer()->setCornerRadius(kLoginButtonCornerRadius);
  backgroundImage.require()->setImage(os::ui::UIImage::imageNamed(kWallpaperImage));
  // Both texts have the same type, so a swap would still compile: the password comes first, then
  // the user.
  model->bind(os::ui::rxTap(loginButton.require()), os::ui::rxText(passwordTextField.require()),
              os::ui::rxText(userTextField.require()));
}

}  // namespace app
