// APMIdentity: who the app and the installation are for the measurement
// engine.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kAPMLibraryVersionString = "60001000";

class APMIdentity {
 public:
  // The library version text without its last three characters, as an
  // integer (60001); 0 when the text is shorter than 4 characters.
  static int64_t rerOzeridazaduLibraryVersion();
  static int64_t libraryVersionFromString(const std::string& text);
};
