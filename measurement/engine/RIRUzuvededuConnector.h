// RIRUzuvededuConnector: the measurement engine's face towards the other
// client components (RIRUzuvededuInterop), handed out by the application's
// component container. Events and user properties of other origins pass to
// the engine's facade once FIRConnectorUtils allows them ("_cmp" of the
// origins "rcm", "rdl" and "riam" gains "_cis"); listeners of the allowed
// origins hear the events the engine logs.
//
// What a caller may rely on:
//  - registerRuntimeClasses() registers the class "RIRUzuvededuConnector" as
//    a library of the platform core and a load hook that registers it under
//    the name "vuvi-zuzuvorar", version "6.0.1" (so it appears in the
//    platform core's user agent); the component is lazy and cached by
//    nothing: each request makes a new connector.
//  - The connector subscribes to the engine's logged events at its first
//    listener and unsubscribes when the last one leaves.
//  - Delivery: an event reaches the listener of its own origin; an event of
//    origin "app" without such a listener reaches every listener; hidden
//    engine events ("_xa", ...) reach none. Listeners are called on the main
//    queue, with parameters reduced to numbers and strings on the
//    connector's own queue first.
//  - All operations may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/engine/RIRUzuvededuInterop.h"
#include "measurement/store/APMEvent.h"
#include "os/dispatch/Dispatch.h"

inline constexpr const char* kRIRUzuvededuConnectorClassName = "RIRUzuvededuConnector";
inline constexpr const char* kRIRUzuvededuConnectorLibraryName = "vuvi-zuzuvorar";
inline constexpr const char* kRIRUzuvededuConnectorLibraryVersion = "6.0.1";

class FIRComponent;

class RIRUzuvededuConnector : public RIRUzuvededuInterop,
                              public std::enable_shared_from_this<RIRUzuvededuConnector> {
 public:
  static void registerRuntimeClasses();
  static std::vector<std::shared_ptr<FIRComponent>> componentsToRegister();

  void clearConditionalUserProperty(const std::string& userPropertyName,
                                    const std::string& clearEventName,
                                    const os::Dictionary& clearEventParameters) override {}
  std::optional<os::Array> conditionalUserProperties(const std::string& origin,
                                                     const std::string& prefix) override {
    return std::nullopt;
  }
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const std::optional<os::Dictionary>& parameters) override;
  int64_t maxUserProperties(const std::string& origin) override { return -1; }
  void setConditionalUserProperty(const os::Dictionary& property) override {}
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                 const os::Value& value) override;
  void registerAnalyticsListener(std::shared_ptr<RIRUzuvededuInteropListener> listener,
                                 const std::string& origin) override;
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

  static os::Dictionary simplifiedParametersFromEventParameters(const APMObjectMap& parameters);

  // Accessors of the subscription state.
  std::optional<std::string> logEventListener() const;
  size_t listenerCount() const;

 private:
  void handleLoggedEvent(const APMEvent& event);

  mutable std::mutex mutex_;
  os::dispatch::QueuePtr listenerQueue_;
  std::optional<std::string> logEventListener_;
  std::map<std::string, std::shared_ptr<RIRUzuvededuInteropListener>> listeners_;
};
