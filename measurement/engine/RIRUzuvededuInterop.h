// RIRUzuvededuInterop: what the measurement engine offers the other client
// components through the application's component container. A component
// logs events and sets user properties under its own origin tag, and a few
// origins may listen to the events the engine logs.
//
// What a caller may rely on:
//  - Every call is screened by FIRConnectorUtils' lists; a refused call
//    does nothing and says nothing.
//  - A listener is called on the main queue with the event's name and its
//    parameters as plain numbers and strings.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"
#include "platform/core/FIRComponentInstance.h"

inline constexpr const char* kRIRUzuvededuInteropProtocol = "RIRUzuvededuInterop";

class RIRUzuvededuInteropListener {
 public:
  virtual ~RIRUzuvededuInteropListener() = default;
  // messageTriggered:parameters:
  virtual void messageTriggered(const std::string& name, const os::Dictionary& parameters) = 0;
};

class RIRUzuvededuInterop : public virtual FIRComponentInstance {
 public:
  virtual void clearConditionalUserProperty(const std::string& userPropertyName,
                                            const std::string& clearEventName,
                                            const os::Dictionary& clearEventParameters) = 0;
  // Always nothing on this engine.
  virtual std::optional<os::Array> conditionalUserProperties(const std::string& origin,
                                                             const std::string& prefix) = 0;
  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const std::optional<os::Dictionary>& parameters) = 0;
  virtual int64_t maxUserProperties(const std::string& origin) = 0;
  virtual void setConditionalUserProperty(const os::Dictionary& property) = 0;
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const os::Value& value) = 0;
  virtual void registerAnalyticsListener(std::shared_ptr<RIRUzuvededuInteropListener> listener,
                                         const std::string& origin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;
};
