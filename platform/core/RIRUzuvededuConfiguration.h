// RIRUzuvededuConfiguration: the shared switch of analytics collection that
// the platform core hands to the measurement engine at start.
//
//  - setAnalyticsCollectionEnabled(enabled, persist): with persist, stores 1
//    (enabled) or 2 (disabled) under "/rarivu/measurement/measurement_enabled_state"
//    in the standard user defaults and writes them out; in every case posts
//    "RIRUzuvededuConfigurationSetEnabledNotification" synchronously, with the
//    configuration as sender and user info {that name: enabled}.
//  - postNotificationName() posts only a non-empty name with a non-null value.
//  - Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "os/foundation/Value.h"

inline constexpr const char* kRIRUzuvededuConfigurationSetEnabledNotification =
    "RIRUzuvededuConfigurationSetEnabledNotification";
inline constexpr const char* kFIRMeasurementEnabledStateKey =
    "/rarivu/measurement/measurement_enabled_state";
inline constexpr int64_t kFIRMeasurementEnabledStateEnabled = 1;
inline constexpr int64_t kFIRMeasurementEnabledStateDisabled = 2;

class RIRUzuvededuConfiguration {
 public:
  static std::shared_ptr<RIRUzuvededuConfiguration> sharedInstance();

  // Persisting.
  void setAnalyticsCollectionEnabled(bool enabled);
  void setAnalyticsCollectionEnabled(bool enabled, bool persistSetting);
  void postNotificationName(const std::string& name, const os::Value& value);
};
