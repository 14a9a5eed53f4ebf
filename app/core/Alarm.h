// The alarm app's value types and its few process-wide values.
//
//  - Alarm: one alarm as the user configured it; every field optional, and
//    absence means something for each. The empty alarm has every field absent
//    except actionImage, the empty list.
//  - Trigger and Action: what sets an armed alarm off, and what runs when it
//    fires; built from their exact, case-sensitive texts (the stored and sent
//    form), which rawValue() gives back.
//  - AlarmState: the one state of the arming cycle (armed 0, arming 1,
//    disarmed 2, fired 3), disarmed until something sets it.
//  - The saved brightness (the screen brightness to restore after arming,
//    taken from the main screen on first use) and the password global (the
//    PIN the next save of the alarm list stores; empty at start).
// All of these are used from the main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/ui/UIImage.h"

namespace app {

enum class Trigger { distance, movement, proximity, microphone };
enum class Action { ring, flashlight, vibration };

std::string_view rawValue(Trigger trigger);
std::string_view rawValue(Action action);
// nullopt for any text but the exact raw values.
std::optional<Trigger> triggerWithRawValue(std::string_view text);
std::optional<Action> actionWithRawValue(std::string_view text);

struct Alarm {
  std::optional<std::vector<Action>> actions;
  std::optional<int64_t> armDelay;
  std::optional<int64_t> disarmDelay;
  std::optional<std::string> name;
  std::optional<bool> silent;
  std::optional<Trigger> trigger;
  std::optional<std::vector<os::ui::UIImagePtr>> actionImage;
  std::optional<os::ui::UIImagePtr> triggerImage;
  std::optional<float> sensitivity;
  std::optional<std::string> password;

  static Alarm empty();
  // actions, armDelay, disarmDelay and sensitivity present and a non-empty
  // name; nothing else is looked at.
  bool isComplete() const;
};

enum class AlarmState : uint8_t { armed = 0, arming = 1, disarmed = 2, fired = 3 };
std::string_view rawValue(AlarmState state);
AlarmState alarmState();
void setAlarmState(AlarmState state);

double savedBrightness();
void setSavedBrightness(double brightness);

const std::string& passwordGlobal();
void setPasswordGlobal(std::string pin);

// The platform's description of a 32-bit float: the shortest text that reads
// back as the same value, an integral value keeping ".0" ("1.0", "0.15",
// "-1.5707964", "1e-05").
std::string floatDescription(float value);

}  // namespace app
