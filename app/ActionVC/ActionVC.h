// ActionVC: the action screen, "Actions": three option tiles (ring, flash,
// vibration) in a vertical stack and OK. The tiles start from the actions of
// the alarm being edited; OK is hidden until the first tile tap and then
// shown while at least one tile is selected. OK stores the choice (and the
// trigger movement) and returns to a new editor; back returns without
// storing. Both returns are queued on the main queue. Main thread only.
#pragma once

#include <memory>

#include "app/ActionVC/ActionVM.h"
#include "app/core/EventManager.h"
#include "os/rx/Rx.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIStackView.h"
#include "os/ui/UIViewController.h"

namespace app {

class ActionVC : public os::ui::UIViewController {
 public:
  ActionVC();

  os::ui::Outlet<os::ui::UIButton> okButton{"okButton"};
  os::ui::Outlet<os::ui::UIStackView> stackView{"stackView"};
  std::shared_ptr<ActionVM> viewModel;
  os::rx::DisposeBag disposeBag;
  std::shared_ptr<EventManager> eventManager;

  void viewDidLoad() override;
  void openAlarmList();
};

}  // namespace app
