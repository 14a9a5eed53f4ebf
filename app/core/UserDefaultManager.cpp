#include "app/core/UserDefaultManager.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <set>

#include "app/core/PinStore.h"
#include "app/core/Styling.h"
#include "os/foundation/UserDefaults.h"

namespace app {
namespace {

constexpr int kActionSlots = 6;
const char* const kSuffixes[] = {"trigger", "armDelay", "disarmDelay", "sensitivity", "silent"};

std::string textOf(const os::Value& v) {
  switch (v.type()) {
    case os::Value::Type::String:
      return *v.getString();
    case os::Value::Type::Integer:
      return std::to_string(v.asInt64());
    case os::Value::Type::Unsigned:
      return std::to_string(v.asUInt64());
    case os::Value::Type::Double: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.asDouble());
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    case os::Value::Type::Boolean:
      return *v.getBool() ? "1" : "0";
    default:
      return {};
  }
}

// An optional sign and digits only, within the 64-bit range; 0 otherwise.
int64_t parseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  size_t digitsFrom = s.front() == '-' ? 1 : 0;
  if (digitsFrom == s.size()) return 0;
  for (size_t i = digitsFrom; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
  }
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() ? out : 0;
}

// The whole text as a float, full stop as separator whatever the locale; 0
// otherwise.
float parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == ' ') return 0;
  float out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() ? out : 0;
}

std::vector<std::string> storedNames(const os::UserDefaults& d) {
  std::vector<std::string> names;
  auto list = d.arrayForKey(kAlarmNamesKey);
  if (!list) return names;
  for (const auto& v : *list) {
    if (!v.isString()) return {};
    names.push_back(*v.getString());
  }
  return names;
}

os::Value namesValue(const std::vector<std::string>& names) {
  os::Array a;
  for (const auto& n : names) a.emplace_back(n);
  return os::Value(std::move(a));
}

// Set while the list shown was loaded from defaults whose file could not be
// read: the file and the reason. The list then lacks what the file holds,
// so no save may replace the stored list by it.
std::optional<std::string>& unreadList() {
  static auto* why = new std::optional<std::string>;
  return *why;
}

// True (after one line) when a save built from the list shown could lose
// what the file holds: the list was loaded while the file could not be
// read, or it cannot be read now.
bool refusedForAnUnreadList(const os::UserDefaults& d, const char* what) {
  std::optional<std::string> why = unreadList();
  if (!why) why = d.readFailure();
  if (!why) return false;
  std::fprintf(stderr,
               "UserDefaultManager: %s not saved: the saved alarms could not be read (%s); "
               "they are kept as they are\n",
               what, why->c_str());
  return true;
}

}  // namespace

std::vector<std::string>& alarmNames() {
  static auto* names = new std::vector<std::string>;
  return *names;
}

std::vector<Alarm> UserDefaultManager::loadNames() {
  alarmNames().clear();
  auto d = os::UserDefaults::standard();
  alarmNames() = storedNames(*d);
  unreadList() = d->readFailure();
  std::vector<Alarm> alarms;
  for (const auto& name : alarmNames()) alarms.push_back(loadAlarm(name));
  return alarms;
}

Alarm UserDefaultManager::loadAlarm(const std::string& name) {
  auto d = os::UserDefaults::standard();
  auto text = [&](const std::string& suffix) { return textOf(d->objectForKey(name + suffix)); };
  Alarm a;
  std::vector<Action> actions;
  for (int i = 0; i < kActionSlots; ++i) {
    if (auto act = actionWithRawValue(text("action" + std::to_string(i)))) actions.push_back(*act);
  }
  a.actions = actions;
  a.armDelay = parseInteger(text("armDelay"));
  a.disarmDelay = parseInteger(text("disarmDelay"));
  a.trigger = triggerWithRawValue(text("trigger"));
  a.sensitivity = parseFloat(text("sensitivity"));
  a.actionImage = styling::actionImage(a.actions);
  a.triggerImage = os::ui::UIImage::imageNamed("move");
  a.name = name;
  a.silent = false;
  return a;
}

void UserDefaultManager::stageRemoval(os::UserDefaults::Batch& batch,
                                      const std::vector<std::string>& names) {
  std::set<std::string> unique(names.begin(), names.end());
  for (const auto& n : unique) {
    for (int i = 0; i < kActionSlots; ++i)
      batch.removeObjectForKey(n + "action" + std::to_string(i));
    for (const char* suffix : kSuffixes) batch.removeObjectForKey(n + suffix);
  }
  for (const char* key : {kAlarmNamesKey, kPasswordMarkerKey, kNotificationKey}) {
    batch.removeObjectForKey(key);
  }
}

void UserDefaultManager::stageAlarm(os::UserDefaults::Batch& batch, const Alarm& alarm) {
  if (!alarm.name || !alarm.actions) return;
  const std::string& n = *alarm.name;
  for (size_t i = 0; i < alarm.actions->size(); ++i) {
    batch.setObject(os::Value(rawValue((*alarm.actions)[i])), n + "action" + std::to_string(i));
  }
  auto put = [&](const char* suffix, std::optional<os::Value> v) {
    if (v) {
      batch.setObject(*v, n + suffix);
    } else {
      batch.removeObjectForKey(n + suffix);
    }
  };
  put("trigger", alarm.trigger ? std::optional(os::Value(rawValue(*alarm.trigger))) : std::nullopt);
  put("armDelay", alarm.armDelay ? std::optional(os::Value(*alarm.armDelay)) : std::nullopt);
  put("disarmDelay",
      alarm.disarmDelay ? std::optional(os::Value(*alarm.disarmDelay)) : std::nullopt);
  put("sensitivity",
      alarm.sensitivity ? std::optional(os::Value(*alarm.sensitivity)) : std::nullopt);
  batch.setObject(os::Value("puste2"), n + "silent");
}

bool UserDefaultManager::removeAll() {
  // An earlier version kept the PIN in the clear beside these keys; it must be
  // in the keychain before the key goes.
  PinStore::migrateFromDefaults();
  auto d = os::UserDefaults::standard();
  if (refusedForAnUnreadList(*d, "the removal of the alarms is")) return false;
  os::UserDefaults::Batch batch;
  stageRemoval(batch, storedNames(*d));
  const bool saved = d->apply(batch);
  alarmNames() = storedNames(*d);
  return saved;
}

bool UserDefaultManager::saveAlarms(const std::vector<Alarm>& alarms) {
  PinStore::migrateFromDefaults();
  auto d = os::UserDefaults::standard();
  // The list given replaces the stored one whole, its PIN with it: not
  // when it was built without what the file holds.
  if (refusedForAnUnreadList(*d, "the alarms and their PIN are")) return false;
  std::vector<std::string> names = storedNames(*d);
  std::vector<std::string> saved;
  for (const auto& a : alarms) {
    if (a.name) saved.push_back(*a.name);
  }
  names.insert(names.end(), saved.begin(), saved.end());
  // The PIN first: the marker the batch sets says a PIN was saved.
  PinStore::savePin(passwordGlobal());
  // One batch, so the file holds the old list or the new one whole, never
  // a list without its alarms, whenever the process ends.
  os::UserDefaults::Batch batch;
  stageRemoval(batch, names);
  batch.setObject(namesValue(saved), kAlarmNamesKey);
  batch.setObject(os::Value("myDefaultTest"), kPasswordMarkerKey);
  for (const auto& a : alarms) {
    if (a.name) stageAlarm(batch, a);
  }
  const bool ok = d->apply(batch);
  alarmNames() = storedNames(*d);
  return ok;
}

bool UserDefaultManager::saveAlarm(const Alarm& alarm) {
  auto d = os::UserDefaults::standard();
  // An alarm of the list shown may bear the name of one the file holds.
  if (unreadList() && refusedForAnUnreadList(*d, "the alarm is")) return false;
  os::UserDefaults::Batch batch;
  stageAlarm(batch, alarm);
  return batch.empty() || d->apply(batch);
}

bool UserDefaultManager::savePassword() {
  PinStore::savePin(passwordGlobal());
  os::UserDefaults::Batch marker;
  marker.setObject(os::Value("myDefaultTest"), kPasswordMarkerKey);
  return os::UserDefaults::standard()->apply(marker);
}

}  // namespace app
