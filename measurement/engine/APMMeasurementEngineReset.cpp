// Reset and wipe of the engine's data: the wipe when the app IDs changed, and
// the reset the facade asks for, after which the installation starts over
// with a new app instance ID and a new first open.
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMSessionReporter.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"

void APMMeasurementEngine::wipeoutAnalyticsDataAndResetComponents() {
  APMMonitor& monitor = *APMMonitor::shared();
  monitor.logWithLevel(4, 23171, "App ID has been changed. Resetting App Measurement data");
  // Has to be read before clearValues(). The next "_f" event sends it as "_pgmp".
  previousVIZAppID_ = persistedConfig_->appIDFromVIZ().value_or("");
  persistedConfig_->clearValues();
  monitor.clearMonitoringData();
  // An open database is emptied in place, and the configuration and session reporter that go with
  // it start over. During a first component start none is open yet, so the file is deleted and the
  // open that follows creates a new one.
  if (database_) {
    database_->reset();
    if (remoteConfig_) remoteConfig_->reset();
    // The new reporter takes over the old one's reporting state; without an old one it starts
    // switched off.
    replaceSessionReporter(sessionReporter_ && sessionReporter_->isReportingEnabled());
    return;
  }
  os::ErrorPtr error;
  const std::string path = APMApplicationSupportPath(databaseName_);
  if (!APMDeleteFile(path, &error)) {
    monitor.logWithLevel(4, 23014, "Failed to delete old database file. Error", error);
  }
}

// Waits until the worker queue has finished, so the wipe and any immediate first open are done on
// return.
void APMMeasurementEngine::resetAnalyticsData() {
  APMMonitor& monitor = *APMMonitor::shared();
  if (!APMMeasurement::remoteConfig()->isResetAnalyticsDataEnabled()) {
    monitor.logWithLevel(6, 23169, "resetAnalyticsData API is disabled");
    return;
  }
  const double loadTime = facade_->loadTimestamp();
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:2995", [weak, loadTime] {
    auto self = weak.lock();
    if (!self) return;
    APMMonitor& log = *APMMonitor::shared();
    self->wipeoutAnalyticsDataAndResetComponents();
    if (!self->identity_ || self->identity_->appInstanceID().empty()) {
      log.logWithLevel(4, 23167, "Failed to create an app instance ID after reset");
    }
    log.logWithLevel(7, 23168, "Analytics data has been reset");
    if (!self->isAnalyticsCollectionDeactivated_ &&
        self->persistedConfig_->deferredAnalyticsCollection().isNull()) {
      // Notes whether collection is off (1) or on (0) at the reset, which the new first open reads
      // for "_dac".
      self->persistedConfig_->setDeferredAnalyticsCollection(
          os::Value(int64_t{self->isEnabled() ? 0 : 1}));
    }
    // Must precede the report, which dates everything by this value. The stored copy lets a
    // relaunch before the report use the same time.
    self->initTimestamp_ = loadTime;
    self->persistedConfig_->setLoadTimestampValue(os::Value(loadTime));
    if (self->isEnabled()) {
      self->reportFirstOpenOnWorkerQueue();
    } else {
      // Picked up by startMeasurementOnWorkerQueue when collection is next enabled.
      self->needFirstOpenAfterReset_ = true;
    }
  });
}
