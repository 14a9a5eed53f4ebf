// APMRemoteConfigDatabase: what the measurement configuration needs from the
// measurement database: the stored configuration and when it was stored.
//
// What an implementation must give:
//  - updateRemoteConfig(): stores the encoded configuration and stamps it with
//    the current time (seconds since 1970); false with an error on failure.
//  - queryMeasurementConfig(): the stored configuration; nothing with an error
//    on failure, nothing without an error when none is stored.
//  - lastRemoteConfigUpdateTimestamp(): the stamp; nothing (with an error on
//    failure) when there is none.
// Called on the measurement worker queue.
#pragma once

#include <memory>
#include <optional>

#include "measurement/store/APMPBMeasurementConfig.h"
#include "os/foundation/Error.h"

class APMRemoteConfigDatabase {
 public:
  virtual ~APMRemoteConfigDatabase() = default;
  virtual bool updateRemoteConfig(const APMPBMeasurementConfig& config, os::ErrorPtr* error) = 0;
  virtual std::shared_ptr<APMPBMeasurementConfig> queryMeasurementConfig(os::ErrorPtr* error) = 0;
  virtual std::optional<double> lastRemoteConfigUpdateTimestamp(os::ErrorPtr* error) = 0;
};
