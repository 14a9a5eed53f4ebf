// EventManager: sends each named event of the app, with its properties, to
// the outside event-analytics library, the measurement facade and the social
// SDK's event logger, in that order; and turns an alarm into the properties
// the alarm events carry.
//
// What a caller may rely on:
//  - The event-analytics tracker is looked up once, when the EventManager is
//    made; one made before the tracker was started never sends to it.
//  - The measurement facade is reached by class name ("RIRUzuvededu",
//    operation "logEventWithName:parameters:" with the signature
//    RIRUzuvededuLogEventWithName): an absent class is no error.
//  - No receiver's answer is looked at; one that fails does not stop the
//    others. Nothing is reported back.
//  - The disarm PIN never leaves: alarmProperties() carries no "Alarm
//    password", and logEvent() drops that key from any properties it is given.
//  - Main thread only; no state changes after creation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/Alarm.h"
#include "os/foundation/Value.h"

namespace os::outside {
class EventAnalyticsClient;
}

namespace app {

// The measurement facade's event call as registered with os::runtime.
using RIRUzuvededuLogEventWithName = void(const std::string&, const std::optional<os::Dictionary>&);
inline constexpr const char* kRIRUzuvededuClassName = "RIRUzuvededu";
inline constexpr const char* kLogEventWithNameSelector = "logEventWithName:parameters:";

// The property key that would carry a PIN; never sent.
inline constexpr const char* kAlarmPasswordProperty = "Alarm password";

class EventManager {
 public:
  // Made once, on first use (racing callers get the same object), and kept
  // for the process.
  static std::shared_ptr<EventManager> shared();
  // Tests: the next shared() makes a new one.
  static void resetShared();

  EventManager();

  void logEvent(const std::string& name, const std::optional<os::Dictionary>& properties);

  static os::Dictionary alarmProperties(const Alarm& alarm);
  static std::string actionsText(const Alarm& alarm);

  const std::shared_ptr<os::outside::EventAnalyticsClient>& mixpanel() const { return mixpanel_; }

 private:
  std::shared_ptr<os::outside::EventAnalyticsClient> mixpanel_;
};

}  // namespace app
