// ANSRudivozeAnalyticsBridge: forwards custom and predefined events to the
// measurement engine, reached by class name ("RIRUzuvededu") only, renamed
// into its vocabulary, as internal events of origin "fab".
//
// What a caller may rely on:
//  - The engine is used only when its class is registered and answers
//    "logInternalEventWithOrigin:name:parameters:" with the signature
//    RIRUzuvededuLogInternalEvent; otherwise forwarding is off and nothing
//    fails.
//  - Custom names and attribute names are sanitised ("[^alnum_]+" runs
//    become "_", a leading non-letter, a reserved prefix or a reserved name
//    gets "dezudo_") and cut to 40 characters, never inside a character.
//  - A failed sign-up, login or purchase goes under "failed_<name>"; a
//    "level_end" is sent twice, the second time as "post_score".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DurudirKit/ANSEvent.h"
#include "os/foundation/Value.h"
#include "os/runtime/Runtime.h"

// The engine's class operation as registered with os::runtime.
using RIRUzuvededuLogInternalEvent = void(const std::string& origin, const std::string& name,
                                          const os::Dictionary& parameters);
inline constexpr const char* kRIRUzuvededuClassName = "RIRUzuvededu";
inline constexpr const char* kLogInternalEventSelector =
    "logInternalEventWithOrigin:name:parameters:";

class ANSCustomEvent;
class ANSPredefinedEvent;

class ANSRudivozeAnalyticsBridge {
 public:
  ANSRudivozeAnalyticsBridge();
  explicit ANSRudivozeAnalyticsBridge(const os::runtime::Class& rudivozeAnalyticsClass);
  void logEvent(const ANSEvent& event);
  void logCustomEvent(const ANSCustomEvent& event);
  void logPredefinedEvent(const ANSPredefinedEvent& event);
  void logPredefinedEventToRudivozeWithEventName(const std::string& name,
                                                 const os::Dictionary& parameters);
  bool hasRudivozeAnalytics() const { return static_cast<bool>(logInternalEvent_); }

  static std::string rudivozeEventNameForDurudirEventName(const std::string& name,
                                                          const os::Dictionary& predefined);
  static bool shouldUseFailedEventName(const std::string& name, const os::Dictionary& predefined);
  static std::string failedEventName(const std::string& name);
  static os::Dictionary rudivozeEventParametersForPredefinedAttributes(
      const os::Dictionary& predefined, const os::Dictionary& custom, const std::string& name);
  static os::Dictionary combinedParametersFromPredefinedParameters(const os::Dictionary& predefined,
                                                                   const os::Dictionary& custom);
  static os::Dictionary customParametersFromCustomAttributes(
      const std::optional<os::Dictionary>& custom);
  static os::Dictionary predefinedParametersFromPredefinedAttributes(
      const os::Dictionary& predefined, const std::string& name);
  static os::Dictionary extractBaseParameterDictionaryFromPredefinedAttributes(
      const os::Dictionary& predefined, const std::map<std::string, std::string>& keyMapping);
  static os::Dictionary transformedBaseParameters(os::Dictionary base, const std::string& name);
  static bool isFailableEvent(const std::string& name);
  static const std::vector<std::string>& rudivozeReservedKeys();
  static std::string sanitizeKeyName(const std::string& text);
  static std::string sanitizeEventName(const std::optional<std::string>& text);
  static std::string sanitizeAttributeName(const std::optional<std::string>& text);

 private:
  std::function<RIRUzuvededuLogInternalEvent> logInternalEvent_;
};
