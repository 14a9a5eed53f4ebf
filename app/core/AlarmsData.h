// AlarmsData: the one shared store of the alarm app: the list of alarms (as a
// stream), the alarm being created or edited, the index being edited, the
// active alarm (being armed or armed) and the number of alarms.
//
// What a caller may rely on:
//  - alarms gives each subscriber the current list, then every new list as it
//    is set; alarmsQuantity() follows each new list before the setter returns.
//  - setCreatingAlarm() stores the value, then emits it on
//    creatingAlarmChanges (every time, also when unchanged).
//  - saveCreatingAlarm() and deleteAlarm() write the whole list through to the
//    user defaults (UserDefaultManager) and send "Alarm Created" / "Alarm
//    Deleted" with the alarm's properties. An edited index outside the list
//    saves the alarm as a new one at the end; deleting outside the list does
//    nothing.
//  - Main thread only; the shared store lives for the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/Alarm.h"
#include "app/core/EventManager.h"
#include "app/core/UserDefaultManager.h"
#include "os/rx/Rx.h"

namespace app {

class AlarmsData : public std::enable_shared_from_this<AlarmsData> {
 public:
  // Made once, on first use; racing callers get the same store.
  static std::shared_ptr<AlarmsData> shared();
  // Tests: the next shared() makes a fresh store.
  static void resetShared();

  // Use create(); the store subscribes to itself once it is shared.
  AlarmsData();
  static std::shared_ptr<AlarmsData> create();

  // The current list; setting its value publishes it on `alarms`.
  os::rx::Variable<std::vector<Alarm>> privateDataSource{std::vector<Alarm>{}};
  os::rx::Observable<std::vector<Alarm>> alarms;
  Alarm activeAlarm = Alarm::empty();
  os::rx::PublishSubject<Alarm> creatingAlarmChanges;
  std::optional<int64_t> currentIndexToEdit;
  UserDefaultManager defaults;
  os::rx::DisposeBag disposeBag;
  std::shared_ptr<EventManager> mixpanelManager;

  const Alarm& creatingAlarm() const { return creatingAlarm_; }
  void setCreatingAlarm(const Alarm& alarm);
  int64_t alarmsQuantity() const { return alarmsQuantity_; }

  void saveCreatingAlarm();
  void deleteAlarm(int64_t index);
  void selectActiveAlarm(int64_t index);

 private:
  Alarm creatingAlarm_ = Alarm::empty();
  int64_t alarmsQuantity_ = 0;
};

}  // namespace app
