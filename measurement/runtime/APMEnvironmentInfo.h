// APMEnvironmentInfo: the device facts of every measurement bundle: model, OS
// version, the user's preferred language and the time-zone offset.
//  - deviceModel: the machine name, read once (logged, 14000, when empty).
//  - userDefaultLanguage: the first preferred language in lower case (the
//    standard defaults' "AppleLanguages", else the process's locale from
//    LC_ALL, LC_MESSAGES or LANG as "en-US", always valid text);
//    nothing (logged, 14001) when there is none.
//  - timeZoneOffsetMinutes: the local zone's offset from GMT now
//    (os::TimeZone::localTimeZone()), in minutes truncated toward zero.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class APMEnvironmentInfo {
 public:
  static std::shared_ptr<APMEnvironmentInfo> sharedInstance();

  std::optional<std::string> deviceModel();
  std::string deviceOSVersion() const;
  std::optional<std::string> userDefaultLanguage() const;
  int32_t timeZoneOffsetMinutes() const;
};
