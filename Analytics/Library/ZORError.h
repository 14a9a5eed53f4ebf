// ZORError: error objects in the tracker's error domain with a code the
// caller chooses; the description, a failed file path and an underlying
// error go into the user info under the platform's standard keys.
#pragma once

#include <cstdint>
#include <string>

#include "os/foundation/Error.h"

inline constexpr const char* kZORErrorDomain = "com.rorurozuzezurad.analytics.ErrorDomain";

class ZORError {
 public:
  ZORError() = delete;
  static os::ErrorPtr errorWithCode(int64_t code);
  static os::ErrorPtr errorWithCode(int64_t code, const std::string& description);
  static os::ErrorPtr errorWithCode(int64_t code, const std::string& failedFilePath,
                                    const std::string& description);
  static os::ErrorPtr errorWithCode(int64_t code, const os::ErrorPtr& underlyingError,
                                    const std::string& description);
};
