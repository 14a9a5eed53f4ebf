// The measurement library's version: its text, and the number the monitor,
// the bundles and the uploads carry (the text without its last three digits;
// 0 for a text of fewer than four characters).
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

inline constexpr const char* kAPMLibraryVersionString = "60001000";

inline int64_t APMLibraryVersionFromString(std::string_view text) {
  if (text.size() < 4) return 0;
  const std::string_view head = text.substr(0, text.size() - 3);
  int64_t value = 0;
  std::from_chars(head.data(), head.data() + head.size(), value);
  return value;
}

inline int64_t APMLibraryVersion() {
  return APMLibraryVersionFromString(kAPMLibraryVersionString);
}
