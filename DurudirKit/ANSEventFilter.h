// ANSEventFilter: the sampling rule. With a factor N of 2 or more, only
// installations whose identifier hashes to a multiple of N keep their
// lifecycle and crash events; the decision depends on the identifier alone.
// Beta builds (a beta token) and other events are never sampled out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DurudirKit/ANSEvent.h"

class ANSEventFilter {
 public:
  bool shouldDiscardEvent(const ANSEvent* event, const std::optional<std::string>& betaToken,
                          std::optional<std::string_view> installationID, int64_t factor) const;
  static bool samplingEnabledForEventType(std::string_view type);
  static bool shouldDiscardEventWithInstallationID(std::optional<std::string_view> installationID,
                                                   int64_t factor);
  // The 32-bit wrapping hash h = h * 31 + c over the UTF-16 code units.
  static int32_t javaHashCodeForString(std::string_view text);
};
