// FIRConfiguration: the shared configuration object of the platform core: the
// analytics configuration handed to the measurement engine, and the public
// road to the logger level. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "platform/core/FIRLogger.h"
#include "platform/core/RIRUzuvededuConfiguration.h"

class FIRConfiguration {
 public:
  // Made once; its analytics configuration starts as the shared
  // RIRUzuvededuConfiguration.
  static std::shared_ptr<FIRConfiguration> sharedInstance();

  std::shared_ptr<RIRUzuvededuConfiguration> analyticsConfiguration() const;
  void setAnalyticsConfiguration(std::shared_ptr<RIRUzuvededuConfiguration> configuration);
  // FIRSetLoggerLevel (FIRLogger.h).
  void setLoggerLevel(FIRLoggerLevel loggerLevel);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RIRUzuvededuConfiguration> analyticsConfiguration_;
};
