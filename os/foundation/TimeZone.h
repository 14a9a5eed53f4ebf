// os::TimeZone: a time zone as the platform's time-zone object answers it,
// as far as offsets from GMT go.
//
//  - localTimeZone() is the default zone when one was set with
//    setDefaultTimeZone() (the app, or a test, sets it), else the system's
//    zone (TZ / the system's local time setting).
//  - secondsFromGMT(date) is the zone's offset at that moment (daylight
//    saving included for the system's zone); fixed zones answer their offset.
//  - systemTimeZoneName() is the name of the system's zone, as text: TZ
//    without a leading ':' when set, else the zone /etc/localtime links to
//    ("Europe/Zurich"), else "UTC".
//  - Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Value.h"

namespace os {

class TimeZone {
 public:
  // A zone at a fixed offset east of GMT.
  static TimeZone forSecondsFromGMT(int seconds);
  static TimeZone systemTimeZone();
  static std::string systemTimeZoneName();
  static TimeZone localTimeZone();
  // Nothing: back to the system's zone.
  static void setDefaultTimeZone(std::optional<TimeZone> zone);

  int secondsFromGMT(Date at = Date::now()) const;

 private:
  std::optional<int> fixedSeconds_;
};

}  // namespace os
