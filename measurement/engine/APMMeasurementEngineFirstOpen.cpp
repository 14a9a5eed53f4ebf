// First open, app and OS update events, the personalized-ads property, the
// session number and the sessions the engine starts itself, all on the worker
// queue.
#include <cmath>

#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMScreenViewReporter.h"
#include "measurement/engine/APMSessionReporter.h"
#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMEnvironmentInfo.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMKeychainWrapper.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEventAggregates.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "measurement/store/APMUserAttribute.h"
#include "measurement/store/APMValue.h"
#include "os/foundation/Bundle.h"

namespace {

APMMonitor& firstOpenMonitor() {
  return *APMMonitor::shared();
}

// The bundle identifier scopes the keychain entry, so the marker must be read and written under
// the same one. reportFirstOpenOnWorkerQueue fetches it once for both.
std::string bundleIdentifierForKeychain() {
  return os::Bundle::mainBundle()->bundleIdentifier();
}

// Converts seconds to whole milliseconds, cutting any fraction toward zero: 12.3456 becomes 12345.
// Results that do not fit an int64_t are clamped to its ends, because casting such a double is
// undefined behaviour.
int64_t wholeMillis(double seconds) {
  const double ms = std::trunc(seconds * 1000.0);
  // The limit is 2^63 as a double. The test is written as a negated comparison so that NaN, for
  // which every comparison is false, also returns here and never reaches the cast.
  if (!(ms < 9.2233720368547758e18)) return INT64_MAX;
  if (!(ms > -9.2233720368547758e18)) return INT64_MIN;
  return static_cast<int64_t>(ms);
}

}  // namespace

// The integer division drops the part hour before one is added, so a time exactly on the hour
// still moves to the next one: 7200000 gives 10800000, and so does 7200001.
int64_t APMMeasurementEngine::timestampMillisRoundedUpToNextHour(int64_t millis) {
  constexpr int64_t kHour = 3600000;
  return (millis / kHour + 1) * kHour;
}

// The answer holds only until reportAppUpdateOnWorkerQueue stores the running version. The
// component start therefore reports first open before it reports the app update; the other way
// round, a new install would pass for an update.
bool APMMeasurementEngine::isAppUpdateWithAnalytics() const {
  // An earlier install of the app measured when it left its version behind.
  const auto version = persistedConfig_->appVersion();
  return version && !version->empty();
}

// Writes the "_fi" property, reads the keychain marker, then splits on whether "_fot" existed on
// entry. A known installation only has its leftovers tidied, while a new one gets "_fot", the "_f"
// event, possibly an "_e" event, and its stored first open time.
void APMMeasurementEngine::reportFirstOpenOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  if (!database_) return;
  APMMonitor& monitor = firstOpenMonitor();
  os::ErrorPtr error;
  // The result has three states: no value means the query failed, false means the property is
  // absent, true means it is there. It is taken before anything is written, since "_fot" is set
  // further down and would hide the difference.
  const auto hadFirstOpen = database_->containsUserAttributeWithName("_fot", &error);
  if (!hadFirstOpen) {
    monitor.logWithLevel(1, 23019, "Failed to query first open property. Error", error);
    return;
  }
  const bool update = isAppUpdateWithAnalytics();
  const int64_t storedFirstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  // The stored time is in milliseconds and attributes are dated in seconds, so 1700000000500
  // becomes 1700000000.5. Zero means no time was stored, and the engine's load time is used
  // instead.
  const double fiTime = storedFirstOpenMillis != 0
                            ? static_cast<double>(storedFirstOpenMillis) / 1000
                            : initTimestamp_;
  // The value is 1 for a fresh install and 0 when a version was already on record. It is set
  // before the split on hadFirstOpen, so both kinds of installation pass through it.
  setUserAttributeOnWorkerQueue(APMUserAttribute::initWithOrigin(
      "auto", "_fi", APMValue::initWithInt64(update ? 0 : 1), fiTime));
  error.reset();
  // The setter's outcome is not looked at here, so the property is queried again to learn whether
  // it was stored. A failed query and a missing row are logged as separate cases, and both end the
  // report.
  const auto fiStored = database_->containsUserAttributeWithName("_fi", &error);
  if (!fiStored) {
    monitor.logWithLevel(1, 23161,
                         "Failed to query first open after install property  after setting it. "
                         "Error",
                         error);
    return;
  }
  if (!*fiStored) {
    monitor.logWithLevel(1, 23162, "Failed to set first open after install property");
    return;
  }
  const std::string bundleID = bundleIdentifierForKeychain();
  APMKeychainRead markerRead = APMKeychainRead::absent;
  std::string markerFailure;
  const auto marker = APMKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID,
                                                                      &markerRead, &markerFailure);
  // A marker that could not be read is not an absent one: nothing is stored
  // over it, and a first open does not claim there was none before.
  const bool markerUnread = markerRead == APMKeychainRead::failed;
  if (markerUnread) {
    monitor.logWithLevel(1, 23187,
                         "Previous first open marker unknown: the keychain cannot be read",
                         markerFailure);
  }
  // Stays 0 when the marker is absent, unread or not a number that fits. std::stoll throws for
  // text without a leading number and for out-of-range values, and the catch maps both to 0.
  int64_t previousFirstOpen = 0;
  if (marker) {
    try {
      previousFirstOpen = std::stoll(*marker);
    } catch (...) {
      previousFirstOpen = 0;
    }
  }
  const auto& settings = remoteConfig_;

  // First open was reported before, so the values kept for it are dropped. With no load timestamp
  // stored, the next engine creation takes a fresh one from the facade.
  if (*hadFirstOpen) {
    if (previousFirstOpen < 1 && !markerUnread) {
      // "1" is the smallest value the test above accepts. It records that a first open happened
      // without giving its time, and a later run that reads it leaves it alone.
      APMKeychainWrapper::upsertKeychainValue("1", "_pfo", bundleID);
    }
    persistedConfig_->setDeferredAnalyticsCollection(os::Value());
    persistedConfig_->setLoadTimestampValue(os::Value());
    if (settings->sessionImmediateStartEnabled()) {
      reportSessionStartOnWorkerQueueWithTimestamp(os::dispatch::now());
    }
    return;
  }

  // This is the exact time. Only the value of "_fot" is rounded up to the hour; the attribute
  // itself is dated with initTimestamp_, and that date is what firstOpenTimestamp() returns.
  const int64_t firstOpenMillis = wholeMillis(initTimestamp_);
  setUserAttributeOnWorkerQueue(APMUserAttribute::initWithOrigin(
      "auto", "_fot", APMValue::initWithInt64(timestampMillisRoundedUpToNextHour(firstOpenMillis)),
      initTimestamp_));
  error.reset();
  const auto fotStored = database_->containsUserAttributeWithName("_fot", &error);
  if (!fotStored) {
    monitor.logWithLevel(1, 23020, "Failed to query first open property after setting it. Error",
                         error);
    return;
  }
  // Runs before the check that "_fot" was stored, so the session start is reported even when that
  // check ends the method. It is dated to the load time, not to now.
  if (settings->sessionImmediateStartEnabled()) {
    reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_);
  }
  // Returning here leaves the deferred flag and the load timestamp in the settings. A later start
  // finds no "_fot", tries again, and can still date first open to the same load time.
  if (!*fotStored) {
    monitor.logWithLevel(1, 23021, "Failed to set first open property");
    return;
  }
  // Taken once, so that the "_f" and "_e" events below carry the same screen even if the app shows
  // another one meanwhile.
  const APMObjectMap screen = APMScreenViewReporter::sharedInstance()->screenParameters();
  APMObjectMap parameters;
  // Set by wipeoutAnalyticsDataAndResetComponents, so a first open that follows a wipe names the
  // app ID that was stored before it.
  if (!previousVIZAppID_.empty()) parameters["_pgmp"] = APMObject(previousVIZAppID_);
  if (!markerUnread) {
    // Three outcomes: a marker of 1 or more is sent as it is, an absent or unparsable one is sent
    // as 0, and an unread one leaves the parameter out.
    parameters["_pfo"] = APMInt64Object(previousFirstOpen >= 1 ? previousFirstOpen : 0);
  }
  parameters["_uwa"] = APMInt64Object(update ? 1 : 0);
  const os::Value deferred = persistedConfig_->deferredAnalyticsCollection();
  // True when collection was off at the moment the flag was recorded. It has to be read before the
  // clearing below.
  if (deferred.asBool()) parameters["_dac"] = APMInt64Object(1);
  const bool efficient = settings->efficientEngagementReportingEnabled();
  if (efficient) parameters["_et"] = APMInt64Object(1);
  // The stored flag and load timestamp are cleared only once the event was built and handled; if
  // none could be built, both stay. Listeners are told last.
  if (auto firstOpen =
          APMEvent::initWithOrigin("auto", false, "_f", initTimestamp_, 0, parameters)) {
    firstOpen->addScreenParameters(screen);
    handleEventOnWorkerQueue(firstOpen);
    persistedConfig_->setDeferredAnalyticsCollection(os::Value());
    persistedConfig_->setLoadTimestampValue(os::Value());
    facade_->notifyEventListeners(firstOpen);
  }
  // With efficient reporting on, "_f" already carries "_et" = 1, and this separate engagement
  // event is marked with "_fr" = 1.
  if (!settings->redundantEngagementRemovalEnabled()) {
    APMObjectMap engagement{{"_et", APMInt64Object(1)}};
    if (efficient) engagement["_fr"] = APMInt64Object(1);
    if (auto event = APMEvent::initWithOrigin("auto", false, "_e", initTimestamp_, 0, engagement)) {
      event->addScreenParameters(screen);
      handleEventOnWorkerQueue(event);
      facade_->notifyEventListeners(event);
    }
  }
  if (auto failure = persistedConfig_->readFailure()) {
    // The settings file may hold the installation's first open time.
    monitor.logWithLevel(1, 23188,
                         "First open time not stored: the measurement settings file cannot be "
                         "read for now",
                         *failure);
  } else {
    // From the next run on, this is the time that dates "_fi".
    persistedConfig_->setFirstOpenTimestampMilliseconds(firstOpenMillis);
  }
  // The time passed is one millisecond before first open, so 5000 gives 4999. The component start
  // makes the same call afterwards without a time.
  reportStoredCampaignEventOnWorkerQueue(firstOpenMillis - 1);
}

// Compares the running version with the stored one and stores the new one before logging, so a
// change is reported once. With nothing stored, "2.0" is only recorded; a later "2.1" logs "_au"
// with "_pv" = "2.0".
void APMMeasurementEngine::reportAppUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  if (!identity_) return;
  const std::string current = identity_->appVersion().value_or("");
  const std::string previous = persistedConfig_->appVersion().value_or("");
  if (current == previous) return;
  persistedConfig_->setAppVersion(current);
  if (!previous.empty()) facade_->logInternalEvent("auto", "_au", {{"_pv", APMObject(previous)}});
}

// Works like the app update report. The test is plain inequality, so a move to a lower OS version
// is reported too.
void APMMeasurementEngine::reportOSUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  const std::string current = APMEnvironmentInfo::sharedInstance()->deviceOSVersion();
  const std::string previous = persistedConfig_->osVersion().value_or("");
  if (current == previous) return;
  persistedConfig_->setOSVersion(current);
  if (!previous.empty()) facade_->logInternalEvent("auto", "_ou", {{"_po", APMObject(previous)}});
}

// Brings the stored "_npa" property in line with the current choice: removed when there is none,
// written when it differs, otherwise untouched. A start can call this twice, and also after its
// components failed to start, hence the null checks and the comparison before writing.
void APMMeasurementEngine::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "setPersonalizedAdsUserPropertyOnWorkerQueue");
  if (!database_ || !remoteConfig_ || !remoteConfig_->personalizedAdsFeatureEnabled()) return;
  APMMonitor& monitor = firstOpenMonitor();
  os::ErrorPtr error;
  auto stored = database_->userAttributeWithName("_npa", &error);
  // A null result alone does not tell a missing property from a failed read; the error does. Going
  // on after a failed read would treat the property as missing.
  if (error) {
    monitor.logWithLevel(1, 23172, "Unable to read personalized ads user property. Error", error);
    return;
  }
  const os::Value wanted = shouldDisableAdPersonalization();
  if (!stored && wanted.isNull()) return;
  if (stored && wanted.isNull()) {
    error.reset();
    if (!database_->deleteUserAttributeWithName("_npa", &error)) {
      monitor.logWithLevel(1, 23173,
                           "Unable to remove personalized ads user property in the database. Error",
                           error);
    } else {
      monitor.logWithLevel(4, 23180, "No value set for personalized ads. Removing user property.");
    }
    return;
  }
  const int64_t value = wanted.asInt64();
  // An equal integer needs no write. A stored value of another type never matches and is replaced.
  if (stored && stored->value() && stored->value()->isInt64() &&
      stored->value()->int64Value() == value) {
    return;
  }
  setUserAttributeOnWorkerQueue(APMUserAttribute::initWithOrigin(
      "auto", "_npa", APMValue::initWithInt64(value), os::dispatch::now()));
}

// A session number of 0 counts as not yet set and is filled from the lifetime count of "_s"
// events: 12 recorded sessions give 12. The component start calls this before first open is
// reported, since that may start a session of its own.
void APMMeasurementEngine::backfillSessionNumber() {
  if (!database_ || !remoteConfig_ || !remoteConfig_->sessionNumberEnabled() ||
      persistedConfig_->sessionNumber() != 0) {
    return;
  }
  os::ErrorPtr error;
  auto aggregates = database_->eventAggregatesWithName("_s", &error);
  if (error) {
    firstOpenMonitor().logWithLevel(1, 23063, "Unable to query event aggregates. Name, error", "_s",
                                    error);
    return;
  }
  if (aggregates) persistedConfig_->setSessionNumber(aggregates->lifetimeCount());
}

void APMMeasurementEngine::setSessionTimeoutInterval(double seconds) {
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  // The block holds the engine weakly, so a queued change does not keep it alive. The reporter is
  // looked up only when the block runs, because a wipe can replace it in between.
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1425", [weak, seconds] {
    if (auto self = weak.lock(); self && self->sessionReporter_) {
      self->sessionReporter_->setTimeoutSessionInterval(seconds);
    }
  });
}

void APMMeasurementEngine::setMinimumSessionInterval(double seconds) {
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1435", [weak, seconds] {
    if (auto self = weak.lock(); self && self->sessionReporter_) {
      self->sessionReporter_->setMinimumSessionInterval(seconds);
    }
  });
}

// Returns seconds, or 0 when there is no database, the query fails or no properties exist. Without
// "_fot" the oldest property stands in: dates of 300, 120 and 450 give 120.
double APMMeasurementEngine::firstOpenTimestamp() {
  if (!database_) return 0;
  APMMonitor& monitor = firstOpenMonitor();
  os::ErrorPtr error;
  auto all = database_->userAttributesIncludingInternal(true, &error);
  if (error) {
    monitor.logWithLevel(1, 23123, "Unable to query current user properties. Error", error);
    return 0;
  }
  if (all.empty()) {
    monitor.logWithLevel(1, 23124, "Unable to extract first open timestamp. Empty user properties");
    return 0;
  }
  error.reset();
  if (auto fot = database_->userAttributeWithName("_fot", &error)) return fot->lastSetTimestamp();
  double earliest = 0;
  bool found = false;
  for (const auto& attribute : all) {
    if (!attribute) continue;
    // A second chance for "_fot": if the direct lookup above returned nothing, the list read
    // earlier may still hold it.
    if (attribute->name() == "_fot") return attribute->lastSetTimestamp();
    // The flag, not a zero in earliest, marks the first candidate; otherwise no positive date
    // could ever be smaller than the starting value.
    if (!found || attribute->lastSetTimestamp() < earliest) {
      earliest = attribute->lastSetTimestamp();
      found = true;
    }
  }
  return earliest;
}
