// Private to the APMSqliteStore*.cpp files: the small helpers the parts of
// the store share. Nothing outside them includes it.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"

namespace apm_sqlite_store {

inline APMMonitor& storeMonitor() {
  return *APMMeasurement::monitor();
}

inline bool containsNoCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace apm_sqlite_store
