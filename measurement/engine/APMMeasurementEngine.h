// APMMeasurementEngine: the measurement engine, one object per process. It
// owns the database, the server configuration, the audience evaluator, the
// session reporter, the network object, the worker queue and the upload
// timer. The facade (APMAnalytics) creates it once from its serial queue,
// handing it the facade's operations (APMFacadeOperations), the engine's
// only way to the facade; everything after creation runs on the worker
// queue.
//
// What a caller may rely on:
//  - initializeSharedInstanceWithAppID() makes one attempt per process; an
//    empty app ID leaves the process without an engine (logged, 23170), and
//    so does a missing facade.
//  - Collection is switched with setEnabled(); a deactivated engine never
//    becomes enabled. The component start runs on the worker queue, once per
//    engine; a failed start is retried by the next enable.
//  - logEvent(), setUserAttribute() and removeUserAttribute() may be called
//    from any thread; they run on the worker queue in call order. An event is
//    stored as one raw row (with the fingerprint of the user properties in
//    force) or dropped with a log line; nothing is reported back.
//  - Raw rows become compressed bundles in the upload queue at upload time;
//    a bundle leaves the queue only after the server answered 200 or 204.
//    Failures keep it, raise its retry counter and move the next upload along
//    the retry series; 503 and 429 hold uploads for the back-off period.
//  - The upload URL and (through APMMeasurementRemoteConfig) the
//    configuration host are settings; TLS is always verified by the network
//    object.
//  - Query callbacks run on the shared background queue, never on the worker
//    queue or the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/engine/APMFacadeOperations.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEngineOperations.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "measurement/store/APMUserAttribute.h"
#include "os/foundation/Error.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/Value.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"
#include "os/rarivu/GULNetwork.h"

class APMAlarm;
class APMAudience;
class APMIdentity;
class APMMeasurementRemoteConfig;
class APMPersistedConfig;
class APMScheduler;
class APMSearchAdReporter;
class APMSessionReporter;

// The label of the engine's worker queue.
inline constexpr const char* kAPMWorkerQueueLabel = "com.rarivu.measurement.worker";
// The default upload endpoint; tests and the local run point it elsewhere.
inline constexpr const char* kAPMDefaultUploadURL = "https://upload.measurement.rarivu.example/a";
// The engine's version, reported at start and compared by the facade.
inline constexpr const char* kAPMEngineVersion = "60001000";
// The link that launched the app, in the measurement preferences.
inline constexpr const char* kAPMDeepLinkKey = "/rarivu/measurement/deep_link";
inline constexpr const char* kAPMDeepLinkTimestampKey =
    "/rarivu/measurement/deep_link_timestamp_seconds";
inline constexpr const char* kAPMBackgroundTaskName = "APMAnalyticsMeasurementBackgroundTask";

class APMMeasurementEngine : public APMMeasurement,
                             public APMEngineOperations,
                             public GULNetworkReachabilityDelegate,
                             public GULNetworkLoggerDelegate,
                             public std::enable_shared_from_this<APMMeasurementEngine> {
 public:
  using SafelistedEvents = std::optional<std::vector<std::string>>;

  // ---- Creation and enablement ----
  static void initializeSharedInstanceWithAppID(const std::string& appID,
                                                bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const SafelistedEvents& safelistedEvents,
                                                std::shared_ptr<APMFacadeOperations> facade);
  // The shared engine, or null before it exists.
  static std::shared_ptr<APMMeasurementEngine> engine();
  static std::shared_ptr<APMMeasurementEngine> initWithAppID(
      const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, const SafelistedEvents& safelistedEvents,
      std::shared_ptr<APMFacadeOperations> facade);
  static std::shared_ptr<APMMeasurementEngine> initWithDatabaseName(
      const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<GULNetwork> network, std::shared_ptr<APMScheduler> scheduler,
      std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, const SafelistedEvents& safelistedEvents,
      std::shared_ptr<APMFacadeOperations> facade);
  // Forgets the shared engine and its single creation attempt (tests that
  // restart the engine within one process). The old engine's queued work
  // still runs.
  static void resetSharedInstanceForTesting();

  // The upload endpoint (an https URL ending in "/a").
  static std::string uploadURL();
  static void setUploadURL(std::string url);

  ~APMMeasurementEngine() override;

  bool shouldEnableMeasurement() const;
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  bool shouldWipeDataWithAppID(const std::string& appID, const std::string& appIDFromVIZ,
                               const std::string& appIDFromRuDid,
                               const std::string& persistedAppIDFromVIZ,
                               const std::string& persistedAppIDFromRuDid) const;
  bool startMeasurementOnWorkerQueue();
  void reachabilityDidChange() override;

  // ---- Waiting for the database ----
  // A database that cannot be opened for a passing reason (the file busy or
  // locked by another connection, a full disk) leaves
  // collection on: the start is tried again on the worker queue after 1 s,
  // then after twice as long each time up to kStoreRetryMaxSeconds, and the
  // events and user property changes that arrive meanwhile are held in
  // order (up to kMaxHeldWhileAwaitingStore; what comes beyond that is
  // dropped and counted) and handled as they would have been once it opens.
  // The console hears of the wait once, and again when the database opens;
  // a failure that will not pass ends the wait and collection for the run,
  // and says so too.
  // The same holds for a database that is open but held by another
  // connection (busy or locked) when a write or the upload's read comes:
  // what was being stored is held (in order, before what comes after it),
  // the console hears of it once, and the file is tried on the same clock;
  // once it can be written the held work runs and the upload is scheduled
  // anew. An upload read that meets the file held is tried again then,
  // never taken for an empty store.
  // The deletion of bundles the service has already taken is never dropped
  // while it is held: it keeps a process activity ("the work the process
  // must not cut short") until it has run, so that an orderly end gives it
  // its time. When the process ends with work still held (through
  // os::dispatch::exitProcess), one line on the console counts the events
  // and user property changes that are lost, and another the bundles that
  // may be sent again at the next launch; an end before an upload's answer
  // has come says in one line that its bundles may be sent again too, and
  // so does an end after an upload that got no answer (timed out, the
  // connection lost) while its bundles are still in the store. Events and
  // user property changes held for the store keep an activity as well
  // (kHeldEventsActivityReason), so an orderly end waits for them too.
  // While the process's end waits for its activities (os::ProcessActivities
  // says so), the store is tried at least once every
  // kStoreRetryWhileEndWaitsSeconds instead: a try already scheduled for
  // later is brought forward when the end begins to wait.
  static constexpr double kStoreRetryFirstSeconds = 1;
  static constexpr double kStoreRetryMaxSeconds = 64;
  static constexpr double kStoreRetryWhileEndWaitsSeconds = 1;
  static constexpr size_t kMaxHeldWhileAwaitingStore = 5000;
  bool isAwaitingStore() const { return awaitingStore_.load(); }
  // The activity's reason while sent bundles wait to be deleted.
  static constexpr const char* kHeldDeletionActivityReason =
      "the deletion of uploaded measurement bundles, once the event store is free";
  // The activity's reason while events or user property changes wait for
  // the store: an orderly end waits for them as for a held deletion, and
  // tries the store once a second meanwhile, so that a store freed during
  // the end's wait gets them.
  static constexpr const char* kHeldEventsActivityReason =
      "the events kept for the measurement event store, once it is free";
  // What is held for the database now, for any thread.
  size_t heldEventCount() const { return heldEvents_.load(); }
  size_t heldSentBundleCount() const { return heldSentBundles_.load(); }
  // Says on the console what the process's end loses of the held work (the
  // events and changes, and the sent bundles that may go again), and the
  // bundles of an upload whose answer has not come (they may go again too);
  // nothing when there is none of these. Safe from any thread; the
  // process's end step.
  void sayWhatTheEndLoses() const;

  // ---- Events on the worker queue ----
  // What the schedule reads of the database: whether anything waits to be
  // uploaded and, if so, when the next upload is due.
  struct ScheduleReading {
    bool hasData = false;
    double nextTime = 0;
  };
  void logEvent(std::shared_ptr<APMEvent> event);
  void handleEventOnWorkerQueue(std::shared_ptr<APMEvent> event);
  void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) override;
  // writeEventOnWorkerQueue(), which also takes the schedule's reading into
  // `reading` inside the transaction that stores the event (left empty when
  // the event is not stored).
  void writeEvent(const std::shared_ptr<APMEvent>& event, std::optional<ScheduleReading>* reading);
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const APMObjectMap& parameters) override;
  bool isAppActive() const override;
  void maybeAddDebugAndRealtimeParameters(APMEvent& event);

  // ---- User properties on the worker queue ----
  void setUserAttribute(std::shared_ptr<APMUserAttribute> attribute);
  void setUserAttributeOnWorkerQueue(std::shared_ptr<APMUserAttribute> attribute);
  bool setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttribute& attribute);
  void removeUserAttribute(std::shared_ptr<APMUserAttribute> attribute);
  void removeUserAttributeOnWorkerQueue(std::shared_ptr<APMUserAttribute> attribute);
  void userAttributeWithName(const std::string& name,
                             std::function<void(std::shared_ptr<APMUserAttribute>)> callback);
  void userPropertiesIncludingInternal(bool includingInternal,
                                       std::function<void(os::Dictionary)> callback);
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);
  // 1 or 0 as a number, or null for no verdict.
  os::Value shouldDisableAdPersonalization() const;
  static constexpr int64_t kMaxUserProperties = 25;

  // ---- Metadata and bundling ----
  std::shared_ptr<APMPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<std::shared_ptr<APMUserAttribute>>& userAttributes);
  bool bundleRawEvents();
  bool hasDataToUpload();
  bool removeBundlesFromDatabaseWithIDs(const os::Array& rowIDs);

  // ---- Sampling ----
  std::optional<std::vector<std::shared_ptr<APMPBEvent>>> sampleEvents(
      const std::vector<std::shared_ptr<APMPBEvent>>& events, os::ErrorPtr* error);
  bool canEventBeSampled(const APMPBEvent& event);
  static bool isEventBundledAfterRoll(int32_t rate);

  // ---- Upload scheduling, upload and configuration fetch ----
  double nextUploadingTime();
  ScheduleReading readSchedule();
  // Schedules the next upload from `reading` when it is given (taken inside
  // the transaction that last changed the database on the worker queue),
  // otherwise from a fresh reading.
  void updateSchedule(const std::optional<ScheduleReading>& reading = std::nullopt);
  void uploadDataOrRegisterAlarm();
  void uploadData();
  bool isNetworkReadyForRequest();
  std::vector<APMQueuedBundle> filteredBundlesWithCompatibleAppID(
      const std::string& appID, const std::optional<std::string>& resettableDeviceID,
      const std::optional<std::string>& vendorDeviceID,
      const std::vector<APMQueuedBundle>& bundlesToUpload);
  void setUploadInProgressWithBundleIDs(const os::Array& rowIDs);
  void networkUploadCompletionHandlerWithResponse(
      const std::shared_ptr<const GULNetworkResponse>& response, const os::ErrorPtr& error);
  void incrementRetryCounter();
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(
      const std::shared_ptr<const GULNetworkResponse>& response, const os::Data& data,
      const os::ErrorPtr& error);

  // ---- Work of the sessions, campaign, app-life and reset code (call points) ----
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void backfillSessionNumber();
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp);
  // The stored launch link, reported once; `clickTimestampMillis` when known.
  void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampMillis);
  void handleOpenURLOnWorkerQueue(const std::string& url,
                                  std::optional<int64_t> clickTimestampMillis,
                                  double eventTimestampSeconds);
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampSeconds);
  static bool isValidCampaignURLParamDictionary(const os::Dictionary& parameters);
  void setMinimumSessionInterval(double seconds);
  static int64_t timestampMillisRoundedUpToNextHour(int64_t millis);
  bool isAppUpdateWithAnalytics() const;
  // Seconds since 1970 of the first open, from the stored user properties; 0
  // when it cannot tell.
  double firstOpenTimestamp();
  void terminateBackgroundTask();
  // The launch observer: stores the link that launched the app (a web-page
  // user activity first, else the launch URL).
  static void handleAppDidFinishLaunching(const os::Notification& notification);
  // The web page of a browsing user activity, or nothing.
  static std::optional<std::string> deepLinkFromUserActivity(
      const std::optional<GULUserActivity>& activity);
  void wipeoutAnalyticsDataAndResetComponents();
  void resetAnalyticsData();
  void setSessionTimeoutInterval(double seconds);
  void swapBackgroundTaskWithNewTaskID(int64_t taskID);
  void endBackgroundTask();
  void observeApplicationNotifications();
  void handleAppDidBecomeActiveEvent();
  void handleAppWillResignActiveEvent();
  void handleAppWillEnterForegroundNotification();

  // ---- The network library's logger ----
  // Its lines go to the monitor with the same code and message, at the
  // monitor level of the line's level: 3 → 1, 4 → 4, 5 → 3, 6 → 6, 7 → 7,
  // any other → 3. The engine made at start-up is its network's logger.
  static int monitorLevelFromNetworkLogLevel(int level);
  void GULNetwork_logWithLevel(int level, int64_t messageCode, const std::string& message) override;
  void GULNetwork_logWithLevel(int level, int64_t messageCode, const std::string& message,
                               const os::Value& context) override;
  void GULNetwork_logWithLevel(int level, int64_t messageCode, const std::string& message,
                               const os::Array& contexts) override;

  // ---- Accessors ----
  std::shared_ptr<APMIdentity> identity() const override { return identity_; }
  std::shared_ptr<APMScheduler> scheduler() const override { return scheduler_; }
  std::shared_ptr<APMRemoteConfig> currentRemoteConfig() const override;
  const std::shared_ptr<APMMeasurementRemoteConfig>& measurementRemoteConfig() const {
    return remoteConfig_;
  }
  std::shared_ptr<APMDatabase> database() const override { return database_; }
  const std::shared_ptr<APMAudience>& audience() const { return audience_; }
  // Safe from any thread (screen tracking asks from the main queue).
  std::shared_ptr<APMSessionReporter> sessionReporter() const;
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  const std::shared_ptr<GULNetwork>& network() const { return network_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }
  const std::shared_ptr<APMFacadeOperations>& facade() const { return facade_; }
  const std::string& appID() const { return appID_; }
  bool isEnabled() const override { return enabled_.load(); }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isNetworkRequestPending() const { return isNetworkRequestPending_.load(); }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_; }
  void setIsAnalyticsCollectionEnabled(bool value) { isAnalyticsCollectionEnabled_ = value; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_; }
  void setIsAnalyticsCollectionDeactivated(bool value) {
    isAnalyticsCollectionDeactivated_ = value;
  }
  double initTimestamp() const { return initTimestamp_; }
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
  const SafelistedEvents& safelistedEvents() const { return safelistedEvents_; }

  APMMeasurementEngine() = default;

 private:
  bool startComponentsOnWorkerQueue();
  // Holds `work` while the database is awaited (answers false otherwise).
  // `sentBundles` counts the bundles the service has taken that `work`
  // deletes: such work is never dropped.
  bool holdUntilStoreOpens(bool isEvent, std::function<void()> work, size_t sentBundles = 0);
  // Brings the counts other threads read, and the activity of a held
  // deletion, in line with the held work (worker queue).
  void noteHeldWork();
  // Begins the held deletion's activity when sent bundles are held, and
  // the held events' one when events or changes are, ends each when none
  // is (worker queue).
  void followHeldDeletion();
  // Ends both activities of held work (worker queue).
  void endHeldWorkActivities();
  // The bundles of `rowIDs` are in flight again, or gone from the store:
  // no longer counted as left unanswered (worker queue).
  void forgetUnansweredBundles(const os::Array& rowIDs);
  // The database's path as the console shows it (stray bytes escaped).
  std::string shownStorePath() const;
  void awaitStoreOnWorkerQueue();
  // Keeps why the store is awaited now, for the end step.
  void noteWhyStoreIsAwaited();
  // Schedules the next try of the store after `delay`, in place of one
  // scheduled before.
  void scheduleStoreRetryOnWorkerQueue(double delay);
  // An end has begun to wait: a try due later than a second from now is
  // brought forward.
  void tryStoreSoonOnWorkerQueue();
  void retryStoreOnWorkerQueue();
  // The store's count of statements that met the file taking no writes for
  // a while (held by another connection, or refused by its disk: read-only,
  // full, a quota or size limit, replaced), to be handed to
  // storeStoppedSince() after an operation.
  uint64_t storeFaultMark() const;
  // Whether a statement met the file taking no writes since `mark`; if so
  // the wait for the store has begun (and is said once), and the work that
  // met it is held as for a held file. A damaged file is not waited for.
  bool storeStoppedSince(uint64_t mark);
  // Deletes the bundles the service has taken; held while the file takes
  // no writes (held by another connection, or refused by its disk), and
  // uploads suspended when it fails otherwise.
  void removeSentBundlesOnWorkerQueue(const os::Array& rowIDs);
  // The held work, run in order once the database is open.
  void runHeldWorkOnWorkerQueue();
  // The start failed for good: what was held for the database is dropped.
  void giveUpStoreOnWorkerQueue();
  // Makes a new session reporter, its reporting already switched as given,
  // and only then makes it reachable from other queues (worker queue).
  void replaceSessionReporter(bool reporting);
  // Daily limits and real-time marking of one event (transaction B). Sets
  // `dropped` and `realtime`.
  // The usual event while no conditional user property is stored as far as
  // this connection knows: that none is stored is checked inside the daily
  // limits' transaction, so the file is locked once for both, and what
  // follows is what processing the event and then writing it would do.
  // Answers false, having changed and logged nothing, when those steps must
  // run as usual: on the main thread, for an event refused by name or that
  // records a purchase, or when the check fails. Also false, everything
  // undone, when the file stopped taking writes within the transaction: the
  // caller then holds the event.
  bool writeEventWithoutConditionalUserProperties(const std::shared_ptr<APMEvent>& event,
                                                  std::optional<ScheduleReading>* reading);
  void logEventBeingWritten(const APMEvent& event);
  static void markConversion(APMEvent& event);
  // After the daily limits' transaction: the event dropped, or stored (with
  // the schedule's reading, when asked for).
  void storeEventWithinDailyLimits(const std::shared_ptr<APMEvent>& event, bool dropped,
                                   bool realtime, std::optional<ScheduleReading>* reading);
  bool applyDailyLimits(APMEvent& event, bool& dropped, bool& realtime);
  bool storeRawEvent(APMEvent& event, bool realtime);
  // One bundling pass inside the caller's transaction; `progress` tells
  // whether a bundle was stored or a sampled-out run cleaned up.
  bool runBundlingPass(bool& progress);
  bool cleanUpRawEvents(int64_t lastRowID, int64_t fingerprint);
  std::optional<std::vector<std::shared_ptr<APMEvent>>> processConditionalUserProperties(
      const std::shared_ptr<APMEvent>& event);
  void suspendUploads();
  static double secondsSinceBoot();

  std::string appID_;
  bool isAnalyticsCollectionEnabled_ = true;
  bool isAnalyticsCollectionDeactivated_ = false;
  SafelistedEvents safelistedEvents_;
  std::string databaseName_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<GULNetwork> network_;
  std::shared_ptr<APMScheduler> scheduler_;
  std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<APMFacadeOperations> facade_;
  double initTimestamp_ = 0;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  bool componentsStarted_ = false;  // the once token of the component start
  std::shared_ptr<APMIdentity> identity_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMMeasurementRemoteConfig> remoteConfig_;
  std::shared_ptr<APMAudience> audience_;
  // Replaced only on the worker queue, which reads it without the lock; other
  // threads read it through sessionReporter().
  std::shared_ptr<APMSessionReporter> sessionReporter_;
  mutable std::mutex sessionReporterMutex_;
  std::shared_ptr<APMSearchAdReporter> searchAdReporter_;
  bool needFirstOpenAfterReset_ = false;
  std::string previousVIZAppID_;
  double suspendedUploadTimestamp_ = 0;
  std::atomic<bool> isNetworkRequestPending_{false};
  os::Array uploadingBundleIDs_;
  std::atomic<int64_t> backgroundTaskID_{0};
  // Why the last component start could not open the database.
  std::optional<APMStoreOpenFailure> storeOpenFailure_;
  std::atomic<bool> awaitingStore_{false};
  // The wait is for an open database that takes no writes for a while
  // (held by another connection, or refused by its disk), not for the
  // first open.
  bool storeHeldElsewhere_ = false;
  // The events of held work that went into the store while the wait went
  // on (a try that stored some and met the file stopped again), for the
  // line that says the wait is over.
  size_t heldEventsStoredDuringWait_ = 0;
  // Why the store is waited for, as the last try met it, for the end step.
  mutable std::mutex heldReasonMutex_;
  std::string heldReason_;
  bool storeRetryScheduled_ = false;
  // The scheduled try: only the newest one runs; when it is due.
  uint64_t storeRetryGeneration_ = 0;
  double storeRetryDueAt_ = 0;
  bool saidStoreAwaited_ = false;
  double storeRetryDelay_ = kStoreRetryFirstSeconds;
  struct HeldWork {
    bool isEvent = false;
    std::function<void()> run;
    size_t sentBundles = 0;
  };
  std::vector<HeldWork> heldWork_;
  size_t droppedWhileAwaitingStore_ = 0;
  // Read by the end step on the exiting thread.
  std::atomic<size_t> heldEvents_{0};
  std::atomic<size_t> heldChanges_{0};
  std::atomic<size_t> heldDropped_{0};
  std::atomic<size_t> heldSentBundles_{0};
  // The bundles of the upload whose answer has not been handled yet.
  std::atomic<size_t> bundlesInFlight_{0};
  // The bundles of uploads that ended without an answer (timed out, the
  // connection lost): the service may have taken them, and they are still
  // in the store until an answered upload has them removed (worker queue);
  // their count and the last such failure's reason, for the end step.
  std::set<int64_t> unansweredBundleIDs_;
  std::atomic<size_t> unansweredBundles_{0};
  mutable std::mutex unansweredReasonMutex_;
  std::string unansweredReason_;
  uint64_t heldDeletionActivity_ = 0;
  uint64_t heldEventsActivity_ = 0;
  // The session reporter was made while the first open of the database was
  // awaited, and tracks the screens shown meanwhile: the start keeps it.
  bool sessionReporterMadeWhileAwaiting_ = false;
  bool observingApplication_ = false;
  std::vector<os::ObserverToken> applicationObservers_;
};
