// ANSCrashEvent: the crash of the previous session ("app_crashed"). Its
// timestamp is the crash date, so its log line carries that date.
#pragma once

#include <cstdint>
#include <string>

#include "DurudirKit/ANSEvent.h"

class ANSCrashEvent : public ANSEvent {
 public:
  ANSCrashEvent(os::Date crashTimestamp, int64_t crashState)
      : crashTimestamp_(crashTimestamp), crashState_(crashState) {}
  std::string name() const override { return "app_crashed"; }
  os::Date timestamp() const override { return crashTimestamp_; }
  os::Dictionary dictionaryRepresentation() const override {
    return os::Dictionary{{kANSEventIdentifierKey, identifier()},
                          {"crash_state", payloadStringForCrashState(crashState_)}};
  }
  // 1 "foreground", 2 "background", anything else "unknown".
  static std::string payloadStringForCrashState(int64_t state) {
    return state == 1 ? "foreground" : state == 2 ? "background" : "unknown";
  }
  os::Date crashTimestamp() const { return crashTimestamp_; }
  int64_t crashState() const { return crashState_; }

 private:
  os::Date crashTimestamp_;
  int64_t crashState_;
};
