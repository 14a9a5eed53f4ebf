// FIRConnectorUtils: the fixed lists by which the analytics connector screens
// what other components may log, set or hear: origins that may log or listen,
// event names, parameters and user properties reserved for the engine, and
// engine events hidden from listeners.
//
// What a caller may rely on: every list is built once per process and never
// changes; the tests are pure functions of their arguments (the property
// patterns are searched case-sensitively). Any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "os/foundation/Value.h"

class FIRConnectorUtils {
 public:
  static const std::set<std::string, std::less<>>& allowedListenerOrigins();
  static const std::set<std::string, std::less<>>& blacklistedOrigins();
  static const std::set<std::string, std::less<>>& blacklistedEventNames();
  static const std::set<std::string, std::less<>>& blacklistedParameters();
  static const std::set<std::string, std::less<>>& blacklistedUserProperties();
  static const std::vector<std::string>& blacklistedUserPropertyPatterns();
  static const std::set<std::string, std::less<>>& hiddenEventNames();

  static bool isOriginAllowed(std::string_view origin);
  static bool isListenerOriginAllowed(std::string_view origin);
  static bool isEventNameAllowedForListeners(std::string_view name);
  static bool shouldLogEventWithName(std::string_view name,
                                     const std::optional<os::Dictionary>& parameters);
  static bool isUserPropertyAllowed(std::string_view name, std::string_view origin);
};
