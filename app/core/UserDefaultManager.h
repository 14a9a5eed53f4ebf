// UserDefaultManager: the alarm list and two fixed markers in the app's
// standard user defaults. Stateless: any screen may make one.
//
// Layout (the per-alarm keys are the alarm's name followed by a suffix):
//   "TavrelNames"          list of the stored alarms' names, in list order
//   name+"action"+i        raw value of the i-th action (i from 0)
//   name+"trigger"         raw value of the trigger (absent: no trigger)
//   name+"armDelay"        integer seconds
//   name+"disarmDelay"     integer seconds
//   name+"sensitivity"     32-bit float
//   name+"silent"          always the text "puste2"
//   "myDefaultMOrviTest"   always the text "myDefaultTest"
//   "Morvi_Notification"   Boolean flag of the screens (cleared by a save)
// The disarm PIN is not among them: saveAlarms() hands the password global to
// the keychain (PinStore), and an empty one keeps the stored PIN.
//
// What a caller may rely on:
//  - loadNames()/loadAlarm() never fail: a missing or malformed value gives
//    a fixed fallback (0 for the delays and the sensitivity, no trigger,
//    skipped actions).
//  - saveAlarms() replaces the stored list by the given one. It removes and
//    rewrites only the keys of this layout (other components keep values in
//    the same domain); an alarm without a name cannot be stored and is
//    skipped, the alarms after it are still stored.
//  - Each save and removeAll() is one batch of the user defaults, written
//    at once: whatever ends the process, the domain holds the stored list
//    (with every alarm's keys, the PIN marker and the flag) as it was before
//    or as the call left it, never a list without its alarms. False when it
//    could not be written: nothing of it is kept.
//  - While the defaults' file cannot be read (see os::UserDefaults), the
//    list loaded lacks what it holds: saveAlarms() and removeAll(), which
//    replace the stored list whole, and saveAlarm() after such a load, are
//    refused with one line (false), the stored alarms and PIN kept as they
//    are, until a load reads the file again.
//  - alarmNames() mirrors "TavrelNames" after each load and save.
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "app/core/Alarm.h"
#include "os/foundation/UserDefaults.h"

namespace app {

inline constexpr const char* kAlarmNamesKey = "TavrelNames";
inline constexpr const char* kPasswordKey = "Morvi_Password";
inline constexpr const char* kPasswordMarkerKey = "myDefaultMOrviTest";
inline constexpr const char* kNotificationKey = "Morvi_Notification";

// The module-level list of names, empty at start.
std::vector<std::string>& alarmNames();

class UserDefaultManager {
 public:
  std::vector<Alarm> loadNames();
  Alarm loadAlarm(const std::string& name);
  bool saveAlarms(const std::vector<Alarm>& alarms);
  // One alarm's settings (its actions, trigger, delays and sensitivity).
  bool saveAlarm(const Alarm& alarm);
  bool savePassword();
  // Removes every key of the layout for the stored names.
  bool removeAll();

 private:
  // Adds to `batch` the removal of every key of the layout for `names`.
  static void stageRemoval(os::UserDefaults::Batch& batch, const std::vector<std::string>& names);
  static void stageAlarm(os::UserDefaults::Batch& batch, const Alarm& alarm);
};

}  // namespace app
