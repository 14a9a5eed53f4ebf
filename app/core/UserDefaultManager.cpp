#include "app/core/UserDefaultManager.h"

#include <charconv>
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

os::Value namesValue() {
  os::Array a;
  for (const auto& n : alarmNames()) a.emplace_back(n);
  return os::Value(std::move(a));
}

}  // namespace

std::vector<std::string>& alarmNames() {
  static auto* names = new std::vector<std::string>;
  return *names;
}

std::vector<Alarm> UserDefaultManager::loadNames() {
  alarmNames().clear();
  alarmNames() = storedNames(*os::UserDefaults::standard());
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

void UserDefaultManager::removeKeys(const std::vector<std::string>& names) {
  // An earlier version kept the PIN in the clear beside these keys; it must be
  // in the keychain before the key goes.
  PinStore::migrateFromDefaults();
  auto d = os::UserDefaults::standard();
  std::set<std::string> unique(names.begin(), names.end());
  for (const auto& n : unique) {
    for (int i = 0; i < kActionSlots; ++i) d->removeObjectForKey(n + "action" + std::to_string(i));
    for (const char* suffix : kSuffixes) d->removeObjectForKey(n + suffix);
  }
  for (const char* key : {kAlarmNamesKey, kPasswordMarkerKey, kNotificationKey}) {
    d->removeObjectForKey(key);
  }
  d->synchronize();
}

void UserDefaultManager::removeAll() {
  removeKeys(storedNames(*os::UserDefaults::standard()));
}

void UserDefaultManager::saveAlarms(const std::vector<Alarm>& alarms) {
  auto d = os::UserDefaults::standard();
  std::vector<std::string> names = storedNames(*d);
  for (const auto& a : alarms) {
    if (a.name) names.push_back(*a.name);
  }
  removeKeys(names);
  loadNames();
  d->setObject(namesValue(), kAlarmNamesKey);
  savePassword();
  for (const auto& a : alarms) {
    if (!a.name) continue;
    alarmNames().push_back(*a.name);
    d->setObject(namesValue(), kAlarmNamesKey);
    saveAlarm(a);
  }
}

void UserDefaultManager::saveAlarm(const Alarm& alarm) {
  if (!alarm.name || !alarm.actions) return;
  auto d = os::UserDefaults::standard();
  const std::string& n = *alarm.name;
  for (size_t i = 0; i < alarm.actions->size(); ++i) {
    d->setObject(os::Value(rawValue((*alarm.actions)[i])), n + "action" + std::to_string(i));
  }
  auto put = [&](const char* suffix, std::optional<os::Value> v) {
    if (v) {
      d->setObject(*v, n + suffix);
    } else {
      d->removeObjectForKey(n + suffix);
    }
  };
  put("trigger", alarm.trigger ? std::optional(os::Value(rawValue(*alarm.trigger))) : std::nullopt);
  put("armDelay", alarm.armDelay ? std::optional(os::Value(*alarm.armDelay)) : std::nullopt);
  put("disarmDelay",
      alarm.disarmDelay ? std::optional(os::Value(*alarm.disarmDelay)) : std::nullopt);
  put("sensitivity",
      alarm.sensitivity ? std::optional(os::Value(*alarm.sensitivity)) : std::nullopt);
  d->setObject(os::Value("puste2"), n + "silent");
}

void UserDefaultManager::savePassword() {
  PinStore::savePin(passwordGlobal());
  auto d = os::UserDefaults::standard();
  d->setObject(os::Value("myDefaultTest"), kPasswordMarkerKey);
}

}  // namespace app
