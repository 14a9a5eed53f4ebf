/*
 * Stores the collection switch in the user defaults when asked to, and announces it through the
 * notification center in either case.
 */
#include "platform/core/RIRUzuvededuConfiguration.h"

#include "os/foundation/NotificationCenter.h"
#include "os/foundation/UserDefaults.h"

std::shared_ptr<RIRUzuvededuConfiguration> RIRUzuvededuConfiguration::sharedInstance() {
  // The heap-allocated pointer is never deleted, so the instance stays usable while other statics
  // are destroyed at exit.
  static const std::shared_ptr<RIRUzuvededuConfiguration>& shared =
      *new std::shared_ptr<RIRUzuvededuConfiguration>(
          std::make_shared<RIRUzuvededuConfiguration>());
  return shared;
}

void RIRUzuvededuConfiguration::setAnalyticsCollectionEnabled(bool enabled) {
  setAnalyticsCollectionEnabled(enabled, true);
}

void RIRUzuvededuConfiguration::setAnalyticsCollectionEnabled(bool enabled, bool persistSetting) {
  if (persistSetting) {
    auto defaults = os::UserDefaults::standard();
    defaults->setInteger(
        enabled ? kFIRMeasurementEnabledStateEnabled : kFIRMeasurementEnabledStateDisabled,
        kFIRMeasurementEnabledStateKey);
    defaults->synchronize();
  }
  // Posted after the store, so an observer that reads the defaults during a persisting call finds
  // the new state.
  postNotificationName(kRIRUzuvededuConfigurationSetEnabledNotification, os::Value(enabled));
}

void RIRUzuvededuConfiguration::postNotificationName(const std::string& name,
                                                     const os::Value& value) {
  if (name.empty() || value.isNull()) return;
  os::NotificationCenter::defaultCenter().post(name, this, os::Dictionary{{name, value}});
}
