// AlarmsListVM: the alarm list's view model. Creating it reloads the stored
// alarms into the shared store (so the list always shows what is stored);
// bindHint() sends on hintVisibleSubject whether each list is empty;
// bindLaunch() makes the chosen row the active alarm and asks the screen to
// open the arming screen (an absent row does nothing). Make it with
// std::make_shared; its subscriptions hold it weakly. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/core/AlarmsData.h"
#include "os/rx/Rx.h"

namespace app {

class AlarmsListVM : public std::enable_shared_from_this<AlarmsListVM> {
 public:
  static std::shared_ptr<AlarmsListVM> create();
  AlarmsListVM();

  void bindHint();
  void bindLaunch(const os::rx::Observable<std::optional<int64_t>>& rows);

  std::shared_ptr<AlarmsData> data;
  os::rx::PublishSubject<os::rx::Unit> openArmedVCSubject;
  os::rx::PublishSubject<bool> hintVisibleSubject;
  os::rx::DisposeBag disposeBag;
};

}  // namespace app
