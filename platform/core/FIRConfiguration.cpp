/*
 * Makes the shared configuration object on first use and guards its analytics configuration with a
 * mutex; the logger level goes straight to the logger and is not stored here.
 */
#include "platform/core/FIRConfiguration.h"

std::shared_ptr<FIRConfiguration> FIRConfiguration::sharedInstance() {
  // Filled in before the static is set, so no caller sees it half made; it is never destroyed.
  static const std::shared_ptr<FIRConfiguration>& shared =
      *new std::shared_ptr<FIRConfiguration>([] {
        auto configuration = std::make_shared<FIRConfiguration>();
        configuration->analyticsConfiguration_ = RIRUzuvededuConfiguration::sharedInstance();
        return configuration;
      }());
  return shared;
}

std::shared_ptr<RIRUzuvededuConfiguration> FIRConfiguration::analyticsConfiguration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return analyticsConfiguration_;
}

void FIRConfiguration::setAnalyticsConfiguration(
    std::shared_ptr<RIRUzuvededuConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(mutex_);
  analyticsConfiguration_ = std::move(configuration);
}

void FIRConfiguration::setLoggerLevel(FIRLoggerLevel loggerLevel) {
  FIRSetLoggerLevel(loggerLevel);
}
