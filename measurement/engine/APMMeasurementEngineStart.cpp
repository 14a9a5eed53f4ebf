// The engine's creation, its enablement and the start of its components
// (the database, the server configuration, sessions, first open, campaigns,
// updates, search ads and the app's life), and the retry of that start while
// the database is awaited.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMSearchAdReporter.h"
#include "measurement/engine/APMSessionReporter.h"
#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMAlarm.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMIdentifiers.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/Container.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/ProcessActivities.h"
#include "os/foundation/Strings.h"
#include "os/runtime/Runtime.h"

namespace {

APMMonitor& startMonitor() {
  return *APMMonitor::shared();
}

struct CreationSlot {
  std::mutex mutex;
  bool created = false;
};

CreationSlot& creationSlot() {
  static CreationSlot slot;
  return slot;
}

// The engine the process's end step asks what the end loses of the work
// held for the database: the newest one made.
struct EndStepSlot {
  std::mutex mutex;
  std::weak_ptr<APMMeasurementEngine> engine;
};

EndStepSlot& endStepSlot() {
  static EndStepSlot* slot = new EndStepSlot;  // read by the end step, at exit
  return *slot;
}

void watchAtTheEnd(const std::shared_ptr<APMMeasurementEngine>& engine) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    os::dispatch::addEndStep("measurement.held work", [] {
      std::shared_ptr<APMMeasurementEngine> engine;
      {
        EndStepSlot& slot = endStepSlot();
        std::lock_guard lock(slot.mutex);
        engine = slot.engine.lock();
      }
      if (engine) engine->sayWhatTheEndLoses();
    });
  });
  EndStepSlot& slot = endStepSlot();
  std::lock_guard lock(slot.mutex);
  slot.engine = engine;
}

}  // namespace

void APMMeasurementEngine::initializeSharedInstanceWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const SafelistedEvents& safelistedEvents,
    std::shared_ptr<APMFacadeOperations> facade) {
  CreationSlot& slot = creationSlot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.created) return;
    // One attempt per process, whether or not it succeeds.
    slot.created = true;
  }
  if (appID.empty()) {
    startMonitor().logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return;
  }
  // Made without the lock: the creation asks the facade for its load time.
  auto engine = initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                              safelistedEvents, std::move(facade));
  if (engine) setSharedInstance(engine);
}

void APMMeasurementEngine::resetSharedInstanceForTesting() {
  CreationSlot& slot = creationSlot();
  std::lock_guard lock(slot.mutex);
  slot.created = false;
  setSharedInstance(nullptr);
}

std::shared_ptr<APMMeasurementEngine> APMMeasurementEngine::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const SafelistedEvents& safelistedEvents,
    std::shared_ptr<APMFacadeOperations> facade) {
  APMMonitor& monitor = startMonitor();
  if (appID.empty()) {
    monitor.logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  monitor.logWithLevel(6, 23007, "Analytics v.%@ started", kAPMEngineVersion);
  const bool facadePresent = os::runtime::lookUpClass("RIRUzuvededu") != nullptr;
  const char* enabling = facadePresent ? "-RIRUzuvededuDebugEnabled" : "-APMAnalyticsDebugEnabled";
  const char* disabling =
      facadePresent ? "-noRIRUzuvededuDebugEnabled" : "-noAPMAnalyticsDebugEnabled";
  if (monitor.isDebugModeEnabled()) {
    monitor.logWithLevel(6, 23008,
                         "To disable debug logging set the following application argument: %@ "
                         "(see the measurement debugging guide)",
                         disabling);
  } else {
    monitor.logWithLevel(6, 23008,
                         "To enable debug logging set the following application argument: %@ "
                         "(see the measurement debugging guide)",
                         enabling);
  }
  monitor.logWithLevel(7, 23009, "Debug logging enabled");

  std::shared_ptr<GULNetwork> network;
  try {
    network = std::make_shared<GULNetwork>();
  } catch (const std::exception&) {
    network = nullptr;
  }
  if (!network) {
    monitor.logWithLevel(1, 23010, "Failed to initialize network component");
  }
  auto scheduler = std::make_shared<APMScheduler>(kAPMWorkerQueueLabel);
  auto alarm = std::make_shared<APMAlarm>(scheduler->workerQueue(), "Measurement timer");
  auto engine = initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::sharedInstance(),
                                     network, std::move(scheduler), std::move(alarm), appID,
                                     isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                                     safelistedEvents, std::move(facade));
  // The network library logs into the monitor through the engine, in the
  // monitor's debug mode.
  if (engine && network) {
    network->setLoggerDelegate(std::static_pointer_cast<GULNetworkLoggerDelegate>(engine));
    network->setIsDebugModeEnabled(monitor.isDebugModeEnabled());
  }
  return engine;
}

std::shared_ptr<APMMeasurementEngine> APMMeasurementEngine::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<GULNetwork> network, std::shared_ptr<APMScheduler> scheduler,
    std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const SafelistedEvents& safelistedEvents,
    std::shared_ptr<APMFacadeOperations> facade) {
  if (!persistedConfig || !scheduler || !alarm || !facade) return nullptr;
  auto engine = std::make_shared<APMMeasurementEngine>();
  engine->appID_ = appID;
  engine->isAnalyticsCollectionEnabled_ = isAnalyticsCollectionEnabled;
  engine->isAnalyticsCollectionDeactivated_ = isAnalyticsCollectionDeactivated;
  engine->suspendedUploadTimestamp_ = 0;
  // First open is dated to the first launch: the load time is kept until
  // first open has been reported.
  os::Value stored = persistedConfig->loadTimestampValue();
  if (stored.isNumber()) {
    engine->initTimestamp_ = stored.asDouble();
  } else {
    engine->initTimestamp_ = facade->loadTimestamp();
    persistedConfig->setLoadTimestampValue(os::Value(engine->initTimestamp_));
  }
  engine->databaseName_ = databaseName;
  engine->persistedConfig_ = std::move(persistedConfig);
  engine->network_ = std::move(network);
  engine->scheduler_ = std::move(scheduler);
  engine->alarm_ = std::move(alarm);
  engine->facade_ = std::move(facade);
  engine->safelistedEvents_ = safelistedEvents;
  const bool enabled = engine->shouldEnableMeasurement();
  engine->enabled_ = enabled;
  engine->setEnabled(enabled);
  engine->wasEnabledDuringInitialization_ = enabled;
  engine->swapBackgroundTaskWithNewTaskID(0);
  watchAtTheEnd(engine);
  // An end that waits for the process's activities may be waiting for a
  // held deletion: the store is tried within a second from then on.
  std::weak_ptr<APMMeasurementEngine> weak = engine;
  os::NotificationCenter::defaultCenter().addObserver(
      static_cast<const void*>(engine.get()),
      [weak](const os::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:691", [weak] {
          if (auto engine = weak.lock()) engine->tryStoreSoonOnWorkerQueue();
        });
      },
      os::kProcessActivitiesEndWaitsNotification);
  return engine;
}

void APMMeasurementEngine::setEnabled(bool enabled) {
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:687", [weak, enabled] {
    if (auto self = weak.lock()) self->setEnabledOnWorkerQueue(enabled);
  });
}

void APMMeasurementEngine::setEnabledOnWorkerQueue(bool enabled) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
  if (isAnalyticsCollectionDeactivated_ && enabled) return;
  if (!isAnalyticsCollectionDeactivated_ &&
      persistedConfig_->deferredAnalyticsCollection().isNull()) {
    persistedConfig_->setDeferredAnalyticsCollection(os::Value(enabled ? 0 : 1));
  }
  enabled_ = enabled;
  if (enabled) {
    // A try of an awaited first open: the start's own writes (the first
    // open's properties, read back at once) go to the database it opens,
    // and the held work follows, in order.
    const bool tryingAwaitedOpen = awaitingStore_ && !storeHeldElsewhere_;
    if (tryingAwaitedOpen) awaitingStore_ = false;
    if (!startMeasurementOnWorkerQueue()) {
      // A database busy for a moment is no reason to stop collecting.
      if (storeOpenFailure_ && storeOpenFailure_->transient) {
        // Still awaited: the tries go on at the pace they had.
        if (tryingAwaitedOpen) awaitingStore_ = true;
        awaitStoreOnWorkerQueue();
        return;
      }
      giveUpStoreOnWorkerQueue();
      startMonitor().logWithLevel(7, 23011, "Failed to start Analytics. Analytics is disabled");
      setEnabled(false);
      return;
    }
    if (sessionReporter_) sessionReporter_->setReportingEnabled(true);
    startMonitor().logWithLevel(7, 23012, "Analytics enabled");
    // Unless the start itself met the file held by another connection, in
    // which case the held work waits for the next try.
    if (!(awaitingStore_ && storeHeldElsewhere_)) runHeldWorkOnWorkerQueue();
  } else {
    if (sessionReporter_) sessionReporter_->setReportingEnabled(false);
    startMonitor().logWithLevel(7, 23013, "Analytics disabled");
  }
}

bool APMMeasurementEngine::shouldWipeDataWithAppID(
    const std::string& appID, const std::string& appIDFromVIZ, const std::string& appIDFromRuDid,
    const std::string& persistedAppIDFromVIZ, const std::string& persistedAppIDFromRuDid) const {
  const bool Pg = !persistedAppIDFromVIZ.empty();
  const bool Pa = !persistedAppIDFromRuDid.empty();
  const bool G = !appIDFromVIZ.empty();
  const bool A = !appIDFromRuDid.empty();
  if (Pg && G) return appIDFromVIZ != persistedAppIDFromVIZ;
  if (!Pg && Pa && !A && G) return true;
  if (!Pg && Pa && A && G && appIDFromRuDid != persistedAppIDFromRuDid) return true;
  if (!Pa && !G && Pg && A && !appID.empty()) return true;
  if (G || !Pa) return false;
  if (appID.empty() || appID == persistedAppIDFromRuDid) return false;
  return true;
}

bool APMMeasurementEngine::startMeasurementOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  if (!APMAEU::isOSSupported()) return false;
  storeOpenFailure_.reset();
  bool success = true;
  if (!componentsStarted_) {
    componentsStarted_ = true;
    success = startComponentsOnWorkerQueue();
  }
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (!success) {
    // A later enable runs the whole component start again.
    componentsStarted_ = false;
    return false;
  }
  if (needFirstOpenAfterReset_) {
    reportFirstOpenOnWorkerQueue();
    needFirstOpenAfterReset_ = false;
  }
  updateSchedule();
  return true;
}

bool APMMeasurementEngine::startComponentsOnWorkerQueue() {
  APMMonitor& monitor = startMonitor();
  identity_ = APMIdentity::sharedInstance();
  if (!identity_) return false;

  const std::string viz = identity_->appIDFromVIZ().value_or("");
  const std::string rudid = identity_->appIDFromRuDid().value_or("");
  const std::string persistedViz = persistedConfig_->appIDFromVIZ().value_or("");
  const std::string persistedRudid = persistedConfig_->appIDFromRuDid().value_or("");
  if (shouldWipeDataWithAppID(appID_, viz, rudid, persistedViz, persistedRudid)) {
    wipeoutAnalyticsDataAndResetComponents();
  }
  if (!viz.empty() && viz != persistedViz) persistedConfig_->setAppIDFromVIZ(viz);
  if (!rudid.empty() && rudid != persistedRudid) persistedConfig_->setAppIDFromRuDid(rudid);
  const std::string origin = APMIdentifiers::sharedInstance()->origin();
  if (origin == "fa") {
    persistedConfig_->setAppIDFromVIZ(appID_);
  } else if (origin == "am") {
    persistedConfig_->setAppIDFromRuDid(appID_);
  }

  APMStoreOpenFailure failure;
  database_ = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &failure);
  if (!database_) {
    database_ = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &failure);
  }
  if (!database_) {
    storeOpenFailure_ = failure;
    // While the first open is awaited the app goes on showing screens: the
    // session reporter tracks them from now on, and what it logs (the
    // engagement of each screen, a session start) is held with the rest.
    if (failure.transient && !sessionReporter_) {
      replaceSessionReporter(enabled_);
      sessionReporterMadeWhileAwaiting_ = true;
    }
    return false;
  }
  remoteConfig_ = APMMeasurementRemoteConfig::initWithAppID(appID_, database_);
  if (!remoteConfig_) return false;
  audience_ = std::make_shared<APMAudience>(database_);

  os::ErrorPtr error;
  const std::string dataDirectory = os::Container::applicationSupport() + "/Rarivu/Measurement";
  if (!APMExcludeFromBackup(dataDirectory, &error)) {
    monitor.logWithLevel(4, 23015, "Failed to exclude directory from backup. Error", error);
  }
  monitor.logWithLevel(7, 23016, "Analytics is ready to receive events");
  monitor.setEncodeContexts(identity_->isFromAppStore());
  error.reset();
  if (!database_->maybeDeleteStaleData(&error) && error) {
    monitor.logWithLevel(4, 23018, "Unable to delete stale data. Error", error);
  }
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  backfillSessionNumber();
  // The start runs while collection is being switched on: the reporter
  // reports from the moment screen tracking can reach it, so that a session
  // the main queue starts meanwhile is logged and not only counted. One made
  // while the open was awaited is kept: it holds the engagement so far.
  if (sessionReporterMadeWhileAwaiting_ && sessionReporter_) {
    sessionReporter_->setReportingEnabled(enabled_);
  } else {
    replaceSessionReporter(enabled_);
  }
  sessionReporterMadeWhileAwaiting_ = false;
  reportFirstOpenOnWorkerQueue();
  reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();
  if (remoteConfig_->isSearchAdReporterEnabled()) {
    searchAdReporter_ =
        APMSearchAdReporter::initWithWorkerQueue(scheduler_->workerQueue(), persistedConfig_);
    if (searchAdReporter_) {
      searchAdReporter_->setSearchAdReporterEnabled(remoteConfig_->isSearchAdReporterEnabled());
      searchAdReporter_->start();
    }
  }
  observeApplicationNotifications();
  return true;
}

void APMMeasurementEngine::awaitStoreOnWorkerQueue() {
  if (!awaitingStore_) {
    awaitingStore_ = true;
    storeRetryDelay_ = kStoreRetryFirstSeconds;
  }
  // Tried again: a deletion held from before is waited for again.
  followHeldDeletion();
  noteWhyStoreIsAwaited();
  if (!saidStoreAwaited_) {
    saidStoreAwaited_ = true;
    if (storeHeldElsewhere_) {
      const std::string reason = database_ ? database_->lastFailureReason() : std::string();
      startMonitor().logWithLevel(4, 23190,
                                  "Database cannot be written now. Events are held and it is "
                                  "tried again. File, reason",
                                  shownStorePath(), reason);
      std::fprintf(stderr,
                   "measurement: the event store %s cannot be used now (%s); events are kept "
                   "and it is tried again in %g s\n",
                   shownStorePath().c_str(), os::Strings::escapingStrayBytes(reason).c_str(),
                   storeRetryDelay_);
    } else {
      const std::string& reason = storeOpenFailure_ ? storeOpenFailure_->reason : std::string();
      startMonitor().logWithLevel(4, 23190,
                                  "Database cannot be opened now. Events are held and it is tried "
                                  "again. File, reason",
                                  shownStorePath(), reason);
      std::fprintf(stderr,
                   "measurement: the event store %s cannot be opened now (%s); events are kept "
                   "and it is tried again in %g s\n",
                   shownStorePath().c_str(), os::Strings::escapingStrayBytes(reason).c_str(),
                   storeRetryDelay_);
    }
  }
  if (storeRetryScheduled_) return;
  const double delay = storeRetryDelay_;
  storeRetryDelay_ = std::min(storeRetryDelay_ * 2, kStoreRetryMaxSeconds);
  scheduleStoreRetryOnWorkerQueue(os::ProcessActivities::isEndWaiting()
                                      ? std::min(delay, kStoreRetryWhileEndWaitsSeconds)
                                      : delay);
}

void APMMeasurementEngine::noteWhyStoreIsAwaited() {
  std::string reason;
  if (storeHeldElsewhere_) {
    reason = database_ ? database_->lastFailureReason() : std::string();
  } else if (storeOpenFailure_) {
    reason = storeOpenFailure_->reason;
  }
  std::lock_guard lock(heldReasonMutex_);
  heldReason_ = std::move(reason);
}

void APMMeasurementEngine::scheduleStoreRetryOnWorkerQueue(double delay) {
  storeRetryScheduled_ = true;
  // A try scheduled before is left to lapse.
  const uint64_t generation = ++storeRetryGeneration_;
  storeRetryDueAt_ = os::dispatch::now() + delay;
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->workerQueue()->after(delay, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:690", [weak, generation] {
      auto engine = weak.lock();
      if (engine && engine->storeRetryGeneration_ == generation) engine->retryStoreOnWorkerQueue();
    });
  });
}

void APMMeasurementEngine::tryStoreSoonOnWorkerQueue() {
  if (!awaitingStore_ || !storeRetryScheduled_) return;
  if (storeRetryDueAt_ - os::dispatch::now() <= kStoreRetryWhileEndWaitsSeconds) return;
  scheduleStoreRetryOnWorkerQueue(kStoreRetryWhileEndWaitsSeconds);
}

void APMMeasurementEngine::retryStoreOnWorkerQueue() {
  storeRetryScheduled_ = false;
  if (!awaitingStore_) return;
  // Switched off meanwhile: the next enable starts again (and stores what
  // is held once the database opens).
  if (!enabled_) {
    awaitingStore_ = false;
    // Nothing tries the store again until collection is switched on: an
    // end does not wait for held work meanwhile (its end step says what is
    // lost and which bundles may be sent again).
    endHeldWorkActivities();
    return;
  }
  if (storeHeldElsewhere_ && database_) {
    // The database is open: one write that changes nothing tells whether
    // it takes writes again (an empty transaction would pass a read-only
    // folder or a full disk, which only refuse the journal or a page).
    const uint64_t mark = storeFaultMark();
    if (!database_->takesWrites()) {
      if (database_->passingFailureCount() == mark) {
        startMonitor().logWithLevel(4, 23190,
                                    "Database still cannot be written. It is tried again. File, "
                                    "reason",
                                    shownStorePath(), database_->lastFailureReason());
      }
      awaitStoreOnWorkerQueue();
      return;
    }
    runHeldWorkOnWorkerQueue();
    // Unless the held work met the file held again, the upload is
    // scheduled from what is stored now.
    if (!awaitingStore_) updateSchedule();
    return;
  }
  setEnabledOnWorkerQueue(true);
}

uint64_t APMMeasurementEngine::storeFaultMark() const {
  return database_ ? database_->passingFailureCount() : 0;
}

bool APMMeasurementEngine::storeStoppedSince(uint64_t mark) {
  if (!database_ || database_->passingFailureCount() == mark) return false;
  if (!awaitingStore_) storeHeldElsewhere_ = true;
  awaitStoreOnWorkerQueue();
  return true;
}
