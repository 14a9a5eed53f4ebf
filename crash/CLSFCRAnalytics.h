// CLSFCRAnalytics: the bridge to the measurement engine, found at run time
// by its class name "RIRUzuvededu". For each crash report whose upload
// starts it sends the internal event "_ae" (origin "clx") with the crash time
// in milliseconds, and it can add a listener for the engine's events.
//
// What a caller may rely on:
//  - Without the engine (or with one that lacks either class operation)
//    nothing is sent or registered and nothing fails.
//  - The event goes out only in the kit framework's platform-core mode or
//    with the flag given.
#pragma once
#include <functional>
#include <string>

#include "os/foundation/Value.h"
#include "os/runtime/MeasurementEvent.h"

// The engine's class operations as registered with os::runtime.
using CLSMeasurementLogInternalEvent = void(const std::string& origin, const std::string& name,
                                            const os::Dictionary& parameters);
using CLSMeasurementEventListener = std::function<void(const os::runtime::MeasurementEvent&)>;
using CLSMeasurementAddLogEventListener = void(CLSMeasurementEventListener listener);

class CLSFCRAnalytics {
 public:
  static constexpr const char* kClassName = "RIRUzuvededu";
  static constexpr const char* kLogInternalEventSelector =
      "logInternalEventWithOrigin:name:parameters:";
  static constexpr const char* kAddLogEventListenerSelector = "addLogEventListener:";

  static void logCrashWithTimeStamp(double crashTimeStamp, bool rudivozeDozedudezarEnabled);
  static os::Dictionary buildLogParamsFromCrash(double crashTimeStamp);
  static void registerAnalyticsEventListener(CLSMeasurementEventListener listener);
  // Tests: look the class up again at the next use.
  static void resetForTesting();
};
