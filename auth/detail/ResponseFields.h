// How every response of the identity-toolkit family reads its answer: string
// values only (anything else leaves the field empty), booleans by their
// truth, lifetimes ("expiresIn" and the like) only from a JSON string of
// seconds counted from now.
#pragma once

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "os/foundation/JSON.h"
#include "os/foundation/Value.h"

namespace fir_auth_detail {

inline std::string stringValue(const os::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isString()) return {};
  return *it->second.getString();
}

inline bool boolValue(const os::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return false;
  const os::Value& v = it->second;
  if (v.isBool()) return *v.getBool();
  if (v.isNumber()) return v.asDouble() != 0;
  if (v.isString()) {
    // A text counts as true when it starts (after blanks and a sign) with Y,
    // y, T, t or a digit 1-9, as the platform's string truth does.
    const std::string& s = *v.getString();
    size_t i = s.find_first_not_of(" \t\n");
    if (i == std::string::npos) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return false;
}

// Seconds in a JSON string, decimal with fractions, read as the platform
// reads a number from text: the leading number, 0 when there is none.
// nullopt for anything but a string.
inline std::optional<double> secondsValue(const os::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isString()) return std::nullopt;
  const std::string& s = *it->second.getString();
  const char* begin = s.c_str();
  char* end = nullptr;
  double seconds = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(seconds)) return 0.0;
  return seconds;
}

inline std::optional<os::Date> dateFromNow(const os::Dictionary& d, const char* key) {
  auto seconds = secondsValue(d, key);
  if (!seconds) return std::nullopt;
  return os::Date{os::Date::now().secondsSince1970 + *seconds};
}

// A value that may come as the object itself or as JSON text holding it.
inline os::Value jsonOrText(const os::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return {};
  if (it->second.isString()) {
    os::ErrorPtr error;
    os::Value parsed = os::JSON::parse(*it->second.getString(), {}, &error);
    return error ? os::Value() : parsed;
  }
  return it->second;
}

}  // namespace fir_auth_detail
