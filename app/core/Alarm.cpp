/*
 * Translates the alarm enums to and from their texts, holds the process-wide alarm state,
 * brightness and PIN, and formats floats. Each process-wide value sits in a function-local static
 * behind a slot function, so it is made on first use and does not depend on the initialisation
 * order of other files.
 */
#include "app/core/Alarm.h"

#include <charconv>
#include <mutex>

#include "os/ui/UIScreen.h"

namespace app {

std::string_view rawValue(Trigger trigger) {
  switch (trigger) {
    case Trigger::distance:
      return "distance";
    case Trigger::movement:
      return "movement";
    case Trigger::proximity:
      return "proximity";
    case Trigger::microphone:
      return "microphone";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer.
  return {};
}

std::string_view rawValue(Action action) {
  switch (action) {
    case Action::ring:
      return "ring";
    case Action::flashlight:
      return "flashlight";
    case Action::vibration:
      return "vibration";
  }
  return {};
}

std::optional<Trigger> triggerWithRawValue(std::string_view text) {
  // Compares against rawValue(), so each text is written in one place. A new enumerator must also
  // be added to this list, or its text gives nullopt.
  for (Trigger t :
       {Trigger::distance, Trigger::movement, Trigger::proximity, Trigger::microphone}) {
    if (rawValue(t) == text) return t;
  }
  return std::nullopt;
}

std::optional<Action> actionWithRawValue(std::string_view text) {
  for (Action a : {Action::ring, Action::flashlight, Action::vibration}) {
    if (rawValue(a) == text) return a;
  }
  return std::nullopt;
}

Alarm Alarm::empty() {
  Alarm a;
  a.actionImage = std::vector<os::ui::UIImagePtr>{};
  return a;
}

// Only presence counts for the actions and numbers: an empty action list or a delay of 0 passes.
bool Alarm::isComplete() const {
  if (!actions) return false;
  if (!armDelay) return false;
  if (!disarmDelay) return false;
  if (!name || name->empty()) return false;
  if (!sensitivity) return false;
  return true;
}

std::string_view rawValue(AlarmState state) {
  switch (state) {
    case AlarmState::armed:
      return "armed";
    case AlarmState::arming:
      return "arming";
    case AlarmState::disarmed:
      return "disarmed";
    case AlarmState::fired:
      return "fired";
  }
  return {};
}

namespace {
AlarmState& stateSlot() {
  static AlarmState state = AlarmState::disarmed;
  return state;
}
std::optional<double>& brightnessSlot() {
  static std::optional<double> brightness;
  return brightness;
}
std::string& passwordSlot() {
  // Never freed, so references handed out by passwordGlobal() stay valid while statics are
  // destroyed at exit.
  static std::string* pin = new std::string;
  return *pin;
}
}  // namespace

AlarmState alarmState() {
  return stateSlot();
}
void setAlarmState(AlarmState state) {
  stateSlot() = state;
}

double savedBrightness() {
  auto& slot = brightnessSlot();
  // Reads the screen only while the slot is empty, so a value set earlier wins and later screen
  // changes are not followed.
  if (!slot) slot = double(os::ui::UIScreen::mainScreen()->brightness());
  return *slot;
}

void setSavedBrightness(double brightness) {
  brightnessSlot() = brightness;
}

const std::string& passwordGlobal() {
  return passwordSlot();
}
void setPasswordGlobal(std::string pin) {
  passwordSlot() = std::move(pin);
}

std::string floatDescription(float value) {
  char buf[64];
  // Plain decimals from 1e-4 up to 2^24, exponent form outside, as the
  // platform prints floats.
  const float magnitude = value < 0 ? -value : value;
  const bool plain = magnitude == 0 || (magnitude >= 1e-4f && magnitude < 16777216.0f);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, ec == std::errc() ? end : buf);
  // These texts must leave before the next step: "inf" has neither a point nor an "e" and would
  // become "inf.0".
  if (text == "inf" || text == "-inf" || text == "nan" || text == "-nan") return text;
  // 3.0f prints as "3" and becomes "3.0"; "0.15" and "1e-05" stay as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace app
