// ZORHitUtil: device, locale and screen values of hits, the user agent, the
// client identifier, the advertising-identifier hash and the sampling hash.
//
//  - The device's preferred languages and locale are the standard user
//    defaults' "AppleLanguages" (array of strings) and "AppleLocale"
//    ("en_US"), as the phone keeps them; none gives "en" and "us".
//  - deviceModelVersion(): the machine's hardware name (uname), read once.
//  - systemScreenResolution(): "<width>x<height>" of the main screen, the
//    longer side second.
//  - gaHash(): the unsigned 32-bit sampling hash; "" gives 1, "a" 1589345.
//  - generateClientId(): a random version-4 UUID in lower case.
//  - hashIdfa(): MD5 of "<idfa>:<clientId>" as 32 lower-case hex digits.
//  - hitName(): how a log line names a hit from its parameters: "the
//    <type> hit #<number> for <tracking id>" ("&t", "&_s", "&tid"), each
//    part left out when the hit has none ("the hit" at the least).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/foundation/Value.h"

class ZORHitUtil {
 public:
  ZORHitUtil() = delete;
  static std::string systemLanguageFromLanguages(const std::vector<std::string>& languages);
  static std::string systemCountryFromLocale(std::string_view localeIdentifier);
  static std::string userAgentStringWithProduct(
      const std::string& product, const std::string& version, const std::string& deviceModel,
      const std::string& systemName, const std::string& systemVersion,
      const std::string& systemLanguage, const std::string& systemCountry);
  static std::string userAgentString();
  static std::string systemLanguage();
  static std::string systemCountry();
  static std::string deviceModelVersion();
  static std::string systemScreenResolution();
  static std::string systemScreenColorDepth() { return "24-bit"; }
  // Milliseconds from `from` to `to`, truncated toward zero.
  static int64_t millisecondsElapsed(const os::Date& from, const os::Date& to);
  static uint32_t gaHash(std::string_view text);
  static std::string generateClientId();
  static std::string hashIdfa(const std::string& idfa, const std::string& clientId);
  static std::string hitName(const os::Dictionary& parameters);
};
