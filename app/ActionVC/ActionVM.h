// ActionVM: the action screen's view model: three option tiles (ring, flash,
// vibration, in that order) preselected from the alarm being edited. After
// each tile tap okButtonVisibility says whether any tile is selected. Each
// OK tap stores the selected actions (always in the order ring, flashlight,
// vibration), then the trigger movement, into the alarm being edited (two
// publications), then signals openPreviousVCSubject. Make it with create();
// subscriptions hold it weakly. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "app/ChoosingView/ChoosingVM.h"
#include "app/core/AlarmsData.h"
#include "os/rx/Rx.h"

namespace app {

class ActionVM : public std::enable_shared_from_this<ActionVM> {
 public:
  static std::shared_ptr<ActionVM> create();
  ActionVM();

  void bindOkTap(const os::rx::Observable<os::rx::Unit>& taps);
  std::vector<Action> selectedActions() const;

  std::vector<std::shared_ptr<ChoosingVM>> choosingVMs;
  os::rx::PublishSubject<bool> okButtonVisibility;
  os::rx::PublishSubject<os::rx::Unit> openPreviousVCSubject;
  std::shared_ptr<AlarmsData> data;
  os::rx::DisposeBag disposeBag;
  os::rx::PublishSubject<os::rx::Unit> eventToChoosinvVMs;
  std::shared_ptr<ChoosingVM> firstVM;
  std::shared_ptr<ChoosingVM> secondVM;
  std::shared_ptr<ChoosingVM> thirdVM;
};

}  // namespace app
