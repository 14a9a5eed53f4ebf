/*
 * Feeds the list screen from the shared store: reloads the store, reports whether each list is
 * empty, and turns a launch row into the active alarm.
 */
#include "app/AlarmsListVC/AlarmsListVM.h"

namespace app {

std::shared_ptr<AlarmsListVM> AlarmsListVM::create() {
  auto vm = std::make_shared<AlarmsListVM>();
  // Not in the constructor, since weak_from_this() is empty until a shared_ptr owns the object.
  vm->bindHint();
  return vm;
}

AlarmsListVM::AlarmsListVM() : data(AlarmsData::shared()) {
  data->privateDataSource.setValue(data->defaults.loadNames());
}

void AlarmsListVM::bindHint() {
  std::weak_ptr<AlarmsListVM> weak = weak_from_this();
  data->alarms
      .subscribe([weak](const std::vector<Alarm>& list) {
        if (auto self = weak.lock()) self->hintVisibleSubject.onNext(list.empty());
      })
      .disposed(disposeBag);
}

void AlarmsListVM::bindLaunch(const os::rx::Observable<std::optional<int64_t>>& rows) {
  std::weak_ptr<AlarmsListVM> weak = weak_from_this();
  rows.subscribe([weak](const std::optional<int64_t>& row) {
        auto self = weak.lock();
        if (!self || !row) return;
        // Set before the signal, so the arming screen opens with the alarm already active.
        self->data->selectActiveAlarm(*row);
        self->openArmedVCSubject.onNext({});
      })
      .disposed(disposeBag);
}

}  // namespace app
