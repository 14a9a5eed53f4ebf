// RIRUzuvededu: the public analytics facade the app and the platform core
// call. It drops events and user properties while no default application is
// configured (25018, 25019) and forwards everything else to APMAnalytics.
//
// What a caller may rely on:
//  - classInfo() describes the class for os::runtime: the class operations
//    "startWithConfiguration:options:" (signature FIRAnalyticsStart, as the
//    platform core calls it) and "logEventWithName:parameters:" (signature
//    void(const std::string&, const std::optional<os::Dictionary>&), as the
//    app's event fan-out calls it). The measurement library's registration
//    function registers it.
//  - startWithConfiguration() starts measurement once per process with the
//    options' app ID and origin "fa".
//  - All class operations may be called from any thread and return at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/engine/APMAnalytics.h"
#include "os/foundation/Value.h"
#include "os/runtime/Runtime.h"

class FIROptions;
class RIRUzuvededuConfiguration;

inline constexpr const char* kRIRUzuvededuFacadeVersion = "60001000";

class RIRUzuvededu {
 public:
  static os::runtime::ClassInfo classInfo();
  // Throws os::Exception "RIRUzuvededuVersionMismatch" when the facade and
  // the engine versions differ.
  static void checkVersion(const std::string& facadeVersion, const std::string& engineVersion);

  static void startWithConfiguration(std::shared_ptr<RIRUzuvededuConfiguration> configuration,
                                     std::shared_ptr<FIROptions> options);
  // The start options built from the platform's options (without the
  // configuration object, which travels beside them).
  static os::Dictionary startOptions(FIROptions& options);

  static void logEventWithName(const std::string& name,
                               const std::optional<os::Dictionary>& parameters);
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const APMObjectMap& parameters);
  static void setUserPropertyString(const APMObject& value, const std::string& name);
  static void setUserID(const APMObject& userID);
  static void setScreenName(const std::optional<std::string>& screenName,
                            const std::optional<std::string>& screenClass);
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  static void setAnalyticsCollectionEnabled(bool enabled);
  static void setSessionTimeoutInterval(double seconds);
  static void setLogEventInterceptor(APMLogEventInterceptor interceptor);
  static APMLogEventListenerTokenPtr addLogEventListener(APMLogEventListener listener);
  static void removeLogEventListener(const APMLogEventListenerTokenPtr& token);

  // Plain values of the platform (strings, numbers, arrays) as facade
  // parameters.
  static APMObjectMap parametersFromDictionary(const std::optional<os::Dictionary>& parameters);
};
