// Saving six alarms into the user defaults, on a real temporary container:
//  - BM_SaveSixAlarmsKeyByKey is the reference: the same keys the store
//    holds for six alarms, reached as a save did before the save became one
//    batch (every key of the layout removed, then the list, the PIN marker
//    and each alarm's keys set), one single-key call at a time, each a
//    synced write of the whole preferences file.
//  - BM_SaveSixAlarmsOneBatch is UserDefaultManager::saveAlarms: the same
//    removals and settings as one batch, one synced write.
// Both replace six stored alarms by six others, alternately, so every key
// is written in both. The PIN is left empty: the keychain is not written
// by either. Read the ratio of their times.
//
// bench-deps: app_core
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/core/Alarm.h"
#include "app/core/UserDefaultManager.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/UserDefaults.h"
#include "os/security/Keychain.h"

namespace {

const char* const kSuffixes[] = {"trigger", "armDelay", "disarmDelay", "sensitivity", "silent"};

std::vector<app::Alarm> sixAlarms(int round) {
  std::vector<app::Alarm> list;
  for (int i = 0; i < 6; ++i) {
    app::Alarm a = app::Alarm::empty();
    a.name = "Alarm " + std::to_string(i);
    a.actions = std::vector<app::Action>{app::Action::ring, app::Action::vibration};
    a.armDelay = 5 + i + round;
    a.disarmDelay = 3 + i;
    a.sensitivity = 0.1f * float(i + 1);
    a.trigger = round % 2 ? app::Trigger::proximity : app::Trigger::movement;
    list.push_back(a);
  }
  return list;
}

// A container of its own for each case, with the app's bundle.
void useFreshContainer() {
  const std::string root = os::Container::useTemporaryRoot();
  os::security::Keychain::setStoreDirectory(root + "/Keychain");
  os::Bundle::setMainBundlePath(std::string(MORVI_SOURCE_DIR) + "/resources");
  os::UserDefaults::resetAll();
  app::setPasswordGlobal("");
}

// The save as it was made before it became one batch: one call, one write,
// per key.
void saveKeyByKey(const std::vector<app::Alarm>& alarms) {
  auto d = os::UserDefaults::standard();
  std::vector<std::string> names;
  if (auto list = d->arrayForKey(app::kAlarmNamesKey)) {
    for (const auto& v : *list) names.push_back(*v.getString());
  }
  for (const auto& a : alarms) names.push_back(*a.name);
  for (const auto& n : names) {
    for (int i = 0; i < 6; ++i) d->removeObjectForKey(n + "action" + std::to_string(i));
    for (const char* suffix : kSuffixes) d->removeObjectForKey(n + suffix);
  }
  for (const char* key : {app::kAlarmNamesKey, app::kPasswordMarkerKey, app::kNotificationKey}) {
    d->removeObjectForKey(key);
  }
  os::Array stored;
  d->setObject(os::Value(stored), app::kAlarmNamesKey);
  d->setObject(os::Value("myDefaultTest"), app::kPasswordMarkerKey);
  for (const auto& a : alarms) {
    const std::string& n = *a.name;
    stored.emplace_back(n);
    d->setObject(os::Value(stored), app::kAlarmNamesKey);
    for (size_t i = 0; i < a.actions->size(); ++i) {
      d->setObject(os::Value(app::rawValue((*a.actions)[i])), n + "action" + std::to_string(i));
    }
    d->setObject(os::Value(app::rawValue(*a.trigger)), n + "trigger");
    d->setObject(os::Value(*a.armDelay), n + "armDelay");
    d->setObject(os::Value(*a.disarmDelay), n + "disarmDelay");
    d->setObject(os::Value(*a.sensitivity), n + "sensitivity");
    d->setObject(os::Value("puste2"), n + "silent");
  }
}

void BM_SaveSixAlarmsKeyByKey(benchmark::State& state) {
  useFreshContainer();
  const std::vector<app::Alarm> lists[] = {sixAlarms(0), sixAlarms(1)};
  int round = 0;
  for (auto _ : state) saveKeyByKey(lists[++round % 2]);
  state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_SaveSixAlarmsKeyByKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveSixAlarmsOneBatch(benchmark::State& state) {
  useFreshContainer();
  const std::vector<app::Alarm> lists[] = {sixAlarms(0), sixAlarms(1)};
  app::UserDefaultManager manager;
  int round = 0;
  for (auto _ : state) {
    if (!manager.saveAlarms(lists[++round % 2])) state.SkipWithError("the save failed");
  }
  state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_SaveSixAlarmsOneBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
