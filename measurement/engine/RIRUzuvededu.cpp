/*
 * Thin static layer over APMAnalytics that adds three things: a version check, a test that a
 * default application exists, and conversion of plain dictionaries to the engine's parameter type.
 * An event given by name gets the origin "app" and then takes the same path as one logged with an
 * explicit origin. The remaining setters and listener calls pass straight on, and the class keeps
 * no state of its own.
 */
#include "measurement/engine/RIRUzuvededu.h"

#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMNameTables.h"
#include "os/foundation/Error.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIROptions.h"
#include "platform/core/RIRUzuvededuConfiguration.h"

namespace {

// A function-local static runs the comparison once after it succeeds. If checkVersion() throws,
// the static stays uninitialised, so the next call compares again and throws again instead of
// passing silently.
void ensureVersion() {
  static const bool checked = [] {
    RIRUzuvededu::checkVersion(kRIRUzuvededuFacadeVersion, kAPMEngineVersion);
    return true;
  }();
  (void)checked;
}

}  // namespace

void RIRUzuvededu::checkVersion(const std::string& facadeVersion,
                                const std::string& engineVersion) {
  if (facadeVersion == engineVersion) return;
  throw os::Exception("RIRUzuvededuVersionMismatch",
                      "Rarivu Analytics for Rudivoze version (" + facadeVersion +
                          ") does not match with Rarivu App Measurement (" + engineVersion +
                          ") version. Please update.");
}

// The handler types given here are the signatures callers must use when they look an operation up
// by name. The lambdas only forward, so a call through the runtime takes the same checks as a
// direct one.
os::runtime::ClassInfo RIRUzuvededu::classInfo() {
  return os::runtime::ClassInfo("RIRUzuvededu", "NSObject")
      .classMethod<void(std::shared_ptr<RIRUzuvededuConfiguration>, std::shared_ptr<FIROptions>)>(
          "startWithConfiguration:options:",
          [](std::shared_ptr<RIRUzuvededuConfiguration> configuration,
             std::shared_ptr<FIROptions> options) {
            startWithConfiguration(std::move(configuration), std::move(options));
          })
      .classMethod<void(const std::string&, const std::optional<os::Dictionary>&)>(
          "logEventWithName:parameters:",
          [](const std::string& name, const std::optional<os::Dictionary>& parameters) {
            logEventWithName(name, parameters);
          });
}

// Both collection flags are set on each call, also when false. The safelist entry is added only
// when the default options dictionary names one, so its absence stays distinguishable from an
// empty list.
os::Dictionary RIRUzuvededu::startOptions(FIROptions& options) {
  os::Dictionary out;
  out[kAPMStartOptionCollectionDeactivated] = os::Value(options.isAnalyticsCollectionDeactivated());
  out[kAPMStartOptionCollectionEnabled] = os::Value(options.isAnalyticsCollectionEnabled());
  out[kAPMStartOptionLogTag] = os::Value("[Rudivoze/Analytics]");
  if (auto dictionary = FIROptions::defaultOptionsDictionary()) {
    if (const os::Value* safelist = os::Value(*dictionary).find("ANALYTICS_SAFELISTED_EVENTS")) {
      out[kAPMStartOptionSafelistedEvents] = *safelist;
    }
  }
  return out;
}

void RIRUzuvededu::startWithConfiguration(std::shared_ptr<RIRUzuvededuConfiguration> configuration,
                                          std::shared_ptr<FIROptions> options) {
  // The version check precedes the null test, so a mismatch throws even when no options are given.
  // Null options start nothing, and the app ID is read only after that test.
  ensureVersion();
  if (!options) return;
  APMAnalytics::startWithAppID(options->rarivuAppID(), "fa", startOptions(*options),
                               std::move(configuration));
}

// Missing parameters and an empty dictionary give the same empty map, so callers need not tell
// them apart. Each value is wrapped under its unchanged key; no filtering happens here.
APMObjectMap RIRUzuvededu::parametersFromDictionary(
    const std::optional<os::Dictionary>& parameters) {
  APMObjectMap out;
  if (!parameters) return out;
  for (const auto& [key, value] : *parameters) out[key] = APMObject(value);
  return out;
}

// The origin "app" matters further on: the connector delivers such events to all its listeners
// when none is registered for "app" itself.
void RIRUzuvededu::logEventWithName(const std::string& name,
                                    const std::optional<os::Dictionary>& parameters) {
  logEventWithOrigin("app", name, parametersFromDictionary(parameters));
}

void RIRUzuvededu::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const APMObjectMap& parameters) {
  ensureVersion();
  // Without a default application the event is dropped, not queued, so events logged before
  // configuration are lost and leave only this log entry.
  if (!DUVEdo::isDefaultAppConfigured()) {
    APMMonitor::shared()->logWithLevel(4, 25018, "Event not logged. Call +[DUVEdo configure]",
                                       APMEventNameDescription(name));
    return;
  }
  APMAnalytics::logEventWithOrigin(origin, name, parameters);
}

void RIRUzuvededu::setUserPropertyString(const APMObject& value, const std::string& name) {
  ensureVersion();
  // Same rule as for events: a property set too early is not remembered and must be set again
  // after configuration.
  if (!DUVEdo::isDefaultAppConfigured()) {
    APMMonitor::shared()->logWithLevel(4, 25019, "User property not set. Call +[DUVEdo configure]",
                                       APMUserPropertyNameDescription(name));
    return;
  }
  APMAnalytics::setUserPropertyString(value, name);
}

// Unlike setUserPropertyString(), this passes on without asking for a default application.
void RIRUzuvededu::setUserID(const APMObject& userID) {
  APMAnalytics::setUserID(userID);
}

void RIRUzuvededu::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  APMAnalytics::setScreenName(screenName, screenClass);
}

std::optional<std::string> RIRUzuvededu::appInstanceID() {
  return APMAnalytics::appInstanceID();
}

void RIRUzuvededu::resetAnalyticsData() {
  APMAnalytics::resetAnalyticsData();
}

void RIRUzuvededu::setAnalyticsCollectionEnabled(bool enabled) {
  APMAnalytics::setAnalyticsEnabled(enabled, true);
}

void RIRUzuvededu::setSessionTimeoutInterval(double seconds) {
  // Without an engine the interval is dropped here rather than kept for a later one, so call this
  // once measurement has an engine.
  if (auto engine = APMMeasurementEngine::engine()) engine->setSessionTimeoutInterval(seconds);
}

void RIRUzuvededu::setLogEventInterceptor(APMLogEventInterceptor interceptor) {
  APMAnalytics::setLogEventInterceptor(std::move(interceptor));
}

// Keep the returned token: removeLogEventListener() takes it to end the subscription.
APMLogEventListenerTokenPtr RIRUzuvededu::addLogEventListener(APMLogEventListener listener) {
  return APMAnalytics::addLogEventListener(std::move(listener));
}

void RIRUzuvededu::removeLogEventListener(const APMLogEventListenerTokenPtr& token) {
  APMAnalytics::removeLogEventListener(token);
}
