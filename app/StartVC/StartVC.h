// StartVC: the first screen of the navigation stack. It shows the product
// image from its interface file ("StartVC") on the app's black, hides the
// navigation bar and the status bar, and one second after its view loaded
// moves on to a new alarm list (a plain move, see Navigation). The move's
// timer holds the screen, so the move happens even when nothing else refers
// to it; the start screen stays on the stack below the list.
#pragma once

#include "os/ui/UIImageView.h"
#include "os/ui/UIViewController.h"

namespace app {

class StartVC : public os::ui::UIViewController {
 public:
  StartVC();

  // Placed by the interface file; no operation changes it.
  os::ui::Outlet<os::ui::UIImageView> morviImageView{"morviImageView"};

  void viewDidLoad() override;
};

}  // namespace app
