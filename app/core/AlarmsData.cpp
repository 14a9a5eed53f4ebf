/*
 * Changes to the list are made on a copy, published through privateDataSource and then written to
 * the user defaults, so subscribers hear of a change before it is stored. The alarm count is not
 * set by these methods but follows from the store's own subscription.
 */
#include "app/core/AlarmsData.h"

#include "app/core/SharedInstance.h"

namespace app {
namespace {
SharedInstance<AlarmsData>& sharedSlot() {
  static auto* s = new SharedInstance<AlarmsData>;
  return *s;
}
}  // namespace

std::shared_ptr<AlarmsData> AlarmsData::shared() {
  return sharedSlot().get([] { return create(); });
}

void AlarmsData::resetShared() {
  sharedSlot().reset();
}

AlarmsData::AlarmsData()
    : alarms(privateDataSource.asObservable()), mixpanelManager(std::make_shared<EventManager>()) {}

std::shared_ptr<AlarmsData> AlarmsData::create() {
  // The subscription needs a weak pointer, which exists only once a shared_ptr owns the store, so
  // it cannot be made in the constructor. A strong capture would form a cycle through the store's
  // own disposeBag.
  auto store = std::make_shared<AlarmsData>();
  std::weak_ptr<AlarmsData> weak = store;
  store->alarms
      .subscribe([weak](const std::vector<Alarm>& list) {
        if (auto self = weak.lock()) self->alarmsQuantity_ = int64_t(list.size());
      })
      .disposed(store->disposeBag);
  return store;
}

void AlarmsData::setCreatingAlarm(const Alarm& alarm) {
  creatingAlarm_ = alarm;
  creatingAlarmChanges.onNext(creatingAlarm_);
}

void AlarmsData::saveCreatingAlarm() {
  std::vector<Alarm> list = privateDataSource.value();
  if (currentIndexToEdit && *currentIndexToEdit >= 0 &&
      *currentIndexToEdit < int64_t(list.size())) {
    // An edit publishes twice, first without the old entry and then with the new one in its place:
    // editing index 1 of 3 alarms takes alarmsQuantity() from 3 to 2 and back to 3.
    const auto at = list.begin() + *currentIndexToEdit;
    list.erase(at);
    privateDataSource.setValue(list);
    // After the erase the index is at most the list's size, so replacing the last alarm inserts at
    // the end.
    list.insert(list.begin() + *currentIndexToEdit, creatingAlarm_);
    privateDataSource.setValue(list);
  } else {
    list.push_back(creatingAlarm_);
    privateDataSource.setValue(list);
  }
  defaults.saveAlarms(privateDataSource.value());
  // Must come before the reset below, which empties creatingAlarm_.
  mixpanelManager->logEvent("Alarm Created", EventManager::alarmProperties(creatingAlarm_));
  setCreatingAlarm(Alarm::empty());
  currentIndexToEdit.reset();
}

void AlarmsData::deleteAlarm(int64_t index) {
  std::vector<Alarm> list = privateDataSource.value();
  if (index < 0 || index >= int64_t(list.size())) return;
  Alarm deleted = list[size_t(index)];
  mixpanelManager->logEvent("Alarm Deleted", EventManager::alarmProperties(deleted));
  list.erase(list.begin() + index);
  privateDataSource.setValue(list);
  defaults.saveAlarms(privateDataSource.value());
}

void AlarmsData::selectActiveAlarm(int64_t index) {
  const auto list = privateDataSource.value();
  // Takes a copy, so later edits of the list do not reach the active alarm. An index outside the
  // list keeps the previous one.
  if (index >= 0 && index < int64_t(list.size())) activeAlarm = list[size_t(index)];
}

}  // namespace app
