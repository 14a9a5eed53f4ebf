// Upload scheduling, the upload of one batch and its completion, the
// background task it runs under, and the conditional fetch of the server
// configuration. Everything runs on the
// worker queue; the network object calls back on it.
#include <cfloat>
#include <cmath>

#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/runtime/APMAlarm.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "measurement/store/APMPBAudience.h"
#include "measurement/store/APMPBMeasurementBatch.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "os/foundation/ProcessActivities.h"
#include "os/ui/UIApplication.h"
#include "platform/nano/NanoRuntime.h"

namespace {

// Tolerance for reading a stored time as zero, meaning unset. Times here are in seconds since
// 1970, so a real one is far above it.
constexpr double kEpsilon = DBL_EPSILON;
// How long uploads stay suspended, counted on the uptime clock that secondsSinceBoot() reads, not
// on wall time.
constexpr double kSuspensionSeconds = 3600;

// The activity an upload runs under: neither sudden nor automatic
// termination while it is in flight.
constexpr uint64_t kUploadActivityOptions = 0xC000;
// Read by a person: an orderly end names what it waits for.
constexpr const char* kUploadActivityReason = "the answer to the measurement upload in flight";

APMMonitor& uploadMonitor() {
  return *APMMonitor::shared();
}

// A missing response is passed in as status 0, which counts neither as success here nor as a
// request to back off below.
bool isSuccess(long status) {
  return status == kGULNetworkHTTPStatusOK || status == kGULNetworkHTTPStatusNoContent;
}

// Answers by which the server asks for less traffic. Besides the failure time they set the backoff
// time, which updateSchedule() turns into an earliest moment for the next upload.
bool isBackOff(long status) {
  return status == kGULNetworkHTTPStatusCodeUnavailable ||
         status == kGULNetworkHTTPStatusCodeCannotAcceptTraffic;
}

// Factory handed to NanoGetRepeated() so that each element of the configuration's audience list is
// built as an APMPBAudience.
std::shared_ptr<NANOMessageBase> makeAudience(const NanoMessageInfo* info) {
  return APMPBAudience::initWithMessageInfo(info);
}

}  // namespace

double APMMeasurementEngine::secondsSinceBoot() {
  // Uptime of the dispatch clock; 0 means "not suspended", so a suspension at
  // the very first instant is kept as the smallest positive time.
  const double uptime = os::dispatch::uptime();
  return uptime > 0 ? uptime : DBL_MIN;
}

void APMMeasurementEngine::suspendUploads() {
  // Calling this again restarts the full period. updateSchedule() and uploadData() both check the
  // field; it goes back to 0 when the period is over, when sent bundles are deleted, or when a
  // configuration fetch time is stored.
  suspendedUploadTimestamp_ = secondsSinceBoot();
}

// ---- Scheduling -----------------------------------------------------------------

double APMMeasurementEngine::nextUploadingTime() {
  // The result is an absolute time in seconds since 1970, or 0 for "schedule nothing". A failed
  // query is logged and counts as 0, so the other query can still supply a time.
  APMMonitor& monitor = uploadMonitor();
  if (!database_ || !remoteConfig_) return 0;
  os::ErrorPtr error;
  auto bundleTime = database_->queryLatestBundleTime(&error);
  if (!bundleTime && error) {
    monitor.logWithLevel(4, 23030, "Failed to query latest bundle time. Error", error);
  }
  error.reset();
  auto rawTime = database_->queryLatestRawEventTime(&error);
  if (!rawTime && error) {
    monitor.logWithLevel(4, 23029, "Failed to query latest raw event time. Error", error);
  }
  const double latest = std::max(bundleTime.value_or(0), rawTime.value_or(0));
  if (std::fabs(latest) < kEpsilon) return 0;

  const bool debug = monitor.isDebugModeEnabled();
  // Debug mode counts as real-time without asking the database. Otherwise queued bundles are
  // checked first, and raw events only if no real-time bundle was found.
  bool realtime = debug;
  if (!realtime) {
    error.reset();
    auto realtimeBundle = database_->containsRealtimeBundlesWithError(&error);
    if (!realtimeBundle && error) {
      monitor.logWithLevel(4, 23031, "Failed to query for real-time bundle indicator. Error",
                           error);
    }
    realtime = realtimeBundle.value_or(false);
    if (!realtime) {
      error.reset();
      auto realtimeRaw = database_->containsRealtimeRawEventsWithError(&error);
      if (!realtimeRaw && error) {
        monitor.logWithLevel(4, 23032, "Failed to query for real-time raw event indicator. Error",
                             error);
      }
      realtime = realtimeRaw.value_or(false);
    }
  }
  const double interval =
      realtime ? remoteConfig_->uploadingRealTimeInterval() : remoteConfig_->uploadingInterval();
  const double now = os::dispatch::now();
  // The distance is taken as absolute, so now - age is the newest data's own time when that lies
  // in the past, and its mirror image when the clock was set back. With now 1000 and latest 1300,
  // age is 300 and now - age is 700.
  const double age = std::fabs(latest - now);
  const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
  const double lastFailed = persistedConfig_->lastFailedUploadTimestamp();
  // Soon after a success the normal interval applies: now 1000, success 900 and interval 300 give
  // 1200. Otherwise the wait starts from the newest data: latest 990 and an initial delay of 60
  // give 1050.
  double next = std::fabs(now - lastSuccess) < interval
                    ? lastSuccess + interval
                    : now - age + remoteConfig_->uploadingInitialDelayInterval();
  // Nothing newer than the last failure means this is a retry. Steps that double each time are
  // added until the result passes the failure: next 1050, retry interval 100 and failure 1200 give
  // 1150, then 1350, which is returned. When the allowed steps do not get past it the result is 0,
  // and scheduling stops until newer data takes this branch out of play or the failure time is
  // cleared.
  if (lastFailed >= now - age) {
    const int32_t retries = remoteConfig_->uploadingRetryCount();
    const double retryTime = remoteConfig_->uploadingRetryInterval();
    for (int32_t i = 0; i < retries; ++i) {
      next += retryTime * std::ldexp(1.0, i);
      if (next > lastFailed) return next;
    }
    return 0;
  }
  // Debug mode can only bring the time forward, and it does not shorten the retry waits above.
  if (debug) return std::min(next, now - age + remoteConfig_->uploadingDebugModeInterval());
  return next;
}

// Both answers come from one call so that updateSchedule() can take them under a single lock. The
// time is not computed when there is nothing to send.
APMMeasurementEngine::ScheduleReading APMMeasurementEngine::readSchedule() {
  ScheduleReading reading;
  reading.hasData = hasDataToUpload();
  if (reading.hasData) reading.nextTime = nextUploadingTime();
  return reading;
}

// Brings the alarm into line with the current state. The checks run from the strongest reason not
// to upload to the weakest: suspension, a store that takes no writes, no data, no time, no
// network. A reading supplied by the caller is used as it is, without querying again.
void APMMeasurementEngine::updateSchedule(const std::optional<ScheduleReading>& reading) {
  APMMonitor& monitor = uploadMonitor();
  // Used where waiting for the network would not help: it drops the alarm, the reachability
  // callback and the background task together.
  auto stop = [this] {
    alarm_->cancel();
    if (network_) network_->setReachabilityDelegate({});
    endBackgroundTask();
  };
  // Both 0 and NaN mean that no suspension is in force.
  if (suspendedUploadTimestamp_ != 0 && !std::isnan(suspendedUploadTimestamp_)) {
    // Suspended at uptime 100 and called at 1300, 1200 seconds have passed and 2400 remain, so all
    // scheduling stops. A call after the full period resets the field and carries on.
    const double elapsed = std::fabs(secondsSinceBoot() - suspendedUploadTimestamp_);
    if (elapsed < kSuspensionSeconds) {
      monitor.logWithLevel(4, 23023,
                           "Upload has been suspended. Will update scheduling later. Seconds",
                           kSuspensionSeconds - elapsed);
      stop();
      return;
    }
    suspendedUploadTimestamp_ = 0;
  }
  // While the file takes no writes (held by another connection, or refused
  // by its disk) nothing is read for the schedule: it is made again once
  // the file takes writes.
  if (awaitingStore_ && storeHeldElsewhere_) return;
  // A fresh reading shares one lock of the file.
  ScheduleReading read;
  if (reading) {
    read = *reading;
  } else if (database_) {
    // The mark is taken before the reads, so a store that stops during them is noticed. Failed
    // queries read as 0 or as no data, and acting on that would cancel an alarm that is still
    // wanted.
    const uint64_t faultMark = storeFaultMark();
    database_->performReads([&] { read = readSchedule(); });
    if (storeStoppedSince(faultMark)) return;
  } else {
    read = readSchedule();
  }
  const bool hasData = read.hasData;
  double t = read.nextTime;
  if (!hasData) {
    monitor.logWithLevel(7, 23024, "No data to upload. Upload task will not be scheduled");
    stop();
    return;
  }
  if (std::fabs(t) < kEpsilon) {
    monitor.logWithLevel(7, 23025, "No next uploading time. Upload task will not be scheduled");
    stop();
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    monitor.logWithLevel(7, 23026, "No network. Upload task will not be scheduled");
    // Being the delegate brings a call to reachabilityDidChange(), which schedules anew. That
    // replaces the alarm, which would only fire into a missing connection.
    if (network_) network_->setReachabilityDelegate(weak_from_this());
    alarm_->cancel();
    endBackgroundTask();
    return;
  }
  network_->setReachabilityDelegate({});
  const double backoff = persistedConfig_->lastBackoffTimestamp();
  const double now = os::dispatch::now();
  // Backoff can only postpone. With t at 1050, a backoff stamped at 1000 and an interval of 600, a
  // call at 1100 moves t to 1600; once 1600 has passed, t stays as computed.
  if (std::fabs(backoff) > kEpsilon) {
    const double until = backoff + remoteConfig_->uploadingBackoffInterval();
    if (now < until) t = std::max(t, until);
  }
  // An alarm due at or before t is left alone, so repeated calls do not keep pushing the upload
  // back. Only one due later than t is set again.
  if (auto scheduled = alarm_->scheduledTimestamp()) {
    const double due = scheduled->secondsSince1970;
    if (due <= t) {
      monitor.logWithLevel(7, 23027,
                           "Do not schedule an upload task. Task already exists. Will be executed "
                           "in seconds",
                           due - now);
      return;
    }
  }
  double delay = t - now;
  // A delay of practically zero becomes one millisecond, so the upload still goes through the
  // alarm rather than running inside this call.
  if (std::fabs(delay) < kEpsilon) delay = 0.001;
  // The alarm holds only a weak reference and so does not keep the engine alive. The block on the
  // worker queue locks it again because the engine may go away between the two.
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1608", [weak] {
      if (auto engine = weak.lock()) engine->uploadData();
    });
  });
  monitor.logWithLevel(7, 23028, "Upload task scheduled to be executed in approx. (s)", delay);
}

// ---- The background task an upload runs under while the app is in the background ----

void APMMeasurementEngine::swapBackgroundTaskWithNewTaskID(int64_t taskID) {
  // The exchange hands the old ID to exactly one caller, so two overlapping calls cannot both end
  // the same task. The new ID is in place before the old task is ended.
  const int64_t old = backgroundTaskID_.exchange(taskID);
  if (old == os::ui::UIApplication::kUIBackgroundTaskInvalid) return;
  APMMonitor::shared()->logWithLevel(7, 23142, "Cancelling background upload task. Task ID ", old);
  if (auto app = os::ui::UIApplication::sharedApplication()) app->endBackgroundTask(old);
}

void APMMeasurementEngine::terminateBackgroundTask() {
  // The settings are written out first, because the system may suspend the process as soon as its
  // background task ends.
  persistedConfig_->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(os::ui::UIApplication::kUIBackgroundTaskInvalid);
}

void APMMeasurementEngine::endBackgroundTask() {
  terminateBackgroundTask();
}

// The network came back or went: the next upload is scheduled anew.
void APMMeasurementEngine::reachabilityDidChange() {
  // The callback itself changes nothing; the engine's state is touched only in the block on the
  // worker queue, and only if the engine still exists by then.
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:966", [weak] {
    if (auto self = weak.lock()) self->updateSchedule();
  });
}

void APMMeasurementEngine::uploadDataOrRegisterAlarm() {
  // With a connection and data the upload starts at once, without waiting for the time that
  // nextUploadingTime() would give.
  if (network_ && network_->isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

// ---- Upload ---------------------------------------------------------------------

bool APMMeasurementEngine::isNetworkReadyForRequest() {
  // The pending flag covers configuration fetches as well as uploads, so only one request of
  // either kind runs at a time. A set flag refuses the request even when the network reports
  // itself idle; the completion is what clears it.
  const bool uploading = network_ && network_->hasUploadInProgress();
  if (!isNetworkRequestPending_) return !uploading;
  if (!uploading) {
    uploadMonitor().logWithLevel(1, 23041, "Analytics is uploading but network is not uploading");
  }
  return false;
}

// Picks what may share a batch: the unbroken run at the front of the queue with one app ID and one
// device ID. At most one of the two device IDs may be given; uploadData() keeps to that by
// stopping at the first it finds.
std::vector<APMQueuedBundle> APMMeasurementEngine::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::optional<std::string>& resettableDeviceID,
    const std::optional<std::string>& vendorDeviceID,
    const std::vector<APMQueuedBundle>& bundlesToUpload) {
  if (resettableDeviceID && vendorDeviceID) {
    uploadMonitor().logWithLevel(
        1, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  std::vector<APMQueuedBundle> kept;
  // The first bundle that does not fit ends the run, so later bundles are not sent ahead of it.
  // App IDs A, A, B, A keep the first two; the rest wait for another upload. A bundle without the
  // device ID in question fits any batch.
  for (const auto& queued : bundlesToUpload) {
    auto* b = queued.bundle.get();
    if (!b) break;
    if (NanoGetString(b, APMPBMeasurementBundle::kAppId).value_or("") != appID) break;
    if (resettableDeviceID) {
      auto own = NanoGetString(b, APMPBMeasurementBundle::kResettableDeviceId).value_or("");
      if (!own.empty() && own != *resettableDeviceID) break;
    }
    if (vendorDeviceID) {
      auto own = NanoGetString(b, APMPBMeasurementBundle::kVendorDeviceId).value_or("");
      if (!own.empty() && own != *vendorDeviceID) break;
    }
    kept.push_back(queued);
  }
  return kept;
}

// Remembers which rows are in the request, since the completion handler deletes them or raises
// their retry counts from this list. A list still in use is not replaced, or the earlier upload's
// rows would be lost to its handler.
void APMMeasurementEngine::setUploadInProgressWithBundleIDs(const os::Array& rowIDs) {
  if (rowIDs.empty()) {
    uploadMonitor().logWithLevel(1, 23046, "Bundle list is empty. Cancelling upload");
    return;
  }
  if (!uploadingBundleIDs_.empty()) {
    uploadMonitor().logWithLevel(1, 23047,
                                 "Set uploading progress before finishing the previous upload");
    return;
  }
  uploadingBundleIDs_ = rowIDs;
}

// Sends at most one batch. The completion handler calls this again while data is left, so a long
// queue drains one request after another.
void APMMeasurementEngine::uploadData() {
  APMMonitor& monitor = uploadMonitor();
  if (!database_ || !remoteConfig_) return;
  // Nothing is sent in this call even if the suspension has just run out: updateSchedule() clears
  // it and sets the alarm for the upload.
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule();
    return;
  }
  monitor.logWithLevel(7, 23033, "Starting data upload");
  // No alarm is needed here, because the completion of the running request either starts the next
  // upload or updates the schedule.
  if (!isNetworkReadyForRequest()) {
    monitor.logWithLevel(7, 23034, "Network operation is pending. Ignoring upload request");
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    monitor.logWithLevel(7, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    return;
  }
  // The file taking no writes: the upload is scheduled again once it does
  // (what it meets on the way is tried again then).
  if (awaitingStore_ && storeHeldElsewhere_) return;
  const uint64_t faultMark = storeFaultMark();
  // With an expired configuration no new bundles are built from raw events, but those already
  // queued still go out. Once the queue is empty the configuration is fetched, and that fetch
  // leads back to an upload.
  const bool expired = remoteConfig_->isExpired();
  if (!expired) {
    const int32_t maxBundles = remoteConfig_->maxBundlesCreatedPerIteration();
    // The work is done in the condition: it stops at the limit or as soon as bundleRawEvents() has
    // nothing more to report. A limit of 0 builds none.
    for (int32_t made = 0; made < maxBundles && bundleRawEvents(); ++made) {
    }
  }
  os::ErrorPtr error;
  auto queued = database_->queryBundlesWithCountLimit(
      remoteConfig_->uploadMaxBundlesLimit(), remoteConfig_->uploadMaxSizeLimitBytes(), &error);
  if (!queued) {
    monitor.logWithLevel(1, 23036, "Failed to query bundles. Error", error);
    endBackgroundTask();
    storeStoppedSince(faultMark);
    return;
  }
  if (queued->empty()) {
    monitor.logWithLevel(7, 23037, "No data to upload");
    if (expired) {
      fetchRemoteConfig();
    } else {
      endBackgroundTask();
    }
    return;
  }
  const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
  if (lastSuccess > 0) {
    monitor.logWithLevel(7, 23038,
                         "Uploading events. Elapsed time since last successful upload (s)",
                         os::dispatch::now() - lastSuccess);
  }
  auto* first = queued->front().bundle.get();
  const std::string appID =
      first ? NanoGetString(first, APMPBMeasurementBundle::kAppId).value_or("") : "";
  std::optional<std::string> resettable;
  std::optional<std::string> vendor;
  // The first device ID found decides for the whole batch, and within one bundle the resettable ID
  // goes before the vendor ID. If the first bundle has neither and the second only a vendor ID,
  // the vendor ID is used, whatever the third holds.
  for (const auto& entry : *queued) {
    auto* b = entry.bundle.get();
    if (!b) continue;
    auto r = NanoGetString(b, APMPBMeasurementBundle::kResettableDeviceId).value_or("");
    auto v = NanoGetString(b, APMPBMeasurementBundle::kVendorDeviceId).value_or("");
    if (!r.empty()) {
      resettable = r;
      break;
    }
    if (!v.empty()) {
      vendor = v;
      break;
    }
  }
  auto kept = filteredBundlesWithCompatibleAppID(appID, resettable, vendor, *queued);
  // This happens only when the first bundle is null. A real first bundle supplied the app ID, and
  // either has no device ID of the chosen kind or is the one it was taken from.
  if (kept.empty()) {
    endBackgroundTask();
    return;
  }
  const double now = os::dispatch::now();
  // One reading of the clock stamps all bundles of the batch and also the provisional failure time
  // below.
  const int64_t nowMillis = APMMillisecondsFromSeconds(now).value_or(0);
  auto batch = APMPBMeasurementBatch::initWithMessageInfo();
  std::vector<NanoObject> bundles;
  os::Array rowIDs;
  for (const auto& entry : kept) {
    auto* b = entry.bundle.get();
    NanoSetInt64(b, APMPBMeasurementBundle::kUploadLibraryVersion,
                 APMIdentity::rerOzeridazaduLibraryVersion());
    NanoSetInt64(b, APMPBMeasurementBundle::kUploadTimestampMillis, nowMillis);
    if (remoteConfig_->checksumEnabled()) {
      // The old checksum is removed first so that the hash covers the bundle without it. The
      // library version and upload time must already be set, since they are part of what is
      // hashed.
      NanoClearField(b, APMPBMeasurementBundle::kChecksum);
      NanoSetInt64(b, APMPBMeasurementBundle::kChecksum,
                   apm_64LSBMD5(b->protoBuffer().value_or(os::Data{})));
    }
    bundles.emplace_back(entry.bundle);
    rowIDs.emplace_back(entry.rowID);
  }
  NanoSetRepeated(batch.get(), APMPBMeasurementBatch::kBundles, bundles);
  auto body = batch->protoBuffer();
  // Nothing has been marked as in flight yet, so this exit has no state to undo.
  if (!body) {
    monitor.logWithLevel(1, 23036, "Failed to query bundles. Error", "batch encoding failed");
    endBackgroundTask();
    return;
  }
  monitor.logWithLevel(7, 23039, "Measurement data sent to network. Timestamp (ms), data",
                       nowMillis, static_cast<int64_t>(body->size()));
  setUploadInProgressWithBundleIDs(rowIDs);
  // The upload counts as failed until it is answered. If the process ends before that, the next
  // launch finds the failure time and waits as for a retry; a success sets it back to 0.
  persistedConfig_->setLastFailedUploadTimestamp(now);
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(remoteConfig_->networkTimeout());
  // The upload is work the process must not cut short: once the service has
  // counted the batch, only the completion removes its bundles, and a
  // process that ended in between would send them again at its next launch.
  // An orderly end waits for the activity, which lasts until the completion
  // has run (the request's own time-out bounds it).
  const uint64_t activity =
      os::ProcessActivities::beginActivity(kUploadActivityOptions, kUploadActivityReason);
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  // Until its answer has been handled, an end says these may go again.
  bundlesInFlight_ = static_cast<size_t>(rowIDs.size());
  // Bundles sent again after an unanswered attempt move from the unanswered count to the in-flight
  // count, so they are not reported twice.
  forgetUnansweredBundles(rowIDs);
  auto completion = [weak, activity](std::shared_ptr<const GULNetworkResponse> response, os::Data,
                                     os::ErrorPtr requestError) {
    if (auto self = weak.lock()) {
      // This must come before the handler, which may call uploadData() directly and would be
      // refused while the flag is set.
      self->isNetworkRequestPending_ = false;
      // Answered: from here the deletion (held or not) or the retry of a
      // failed upload speaks for them. The handler may start the next one.
      self->bundlesInFlight_ = 0;
      self->networkUploadCompletionHandlerWithResponse(response, requestError);
    }
    // Outside the check on purpose: the activity must end even if the engine is gone, and only
    // after the handler has run.
    os::ProcessActivities::endActivity(activity);
  };
  const std::string sessionID =
      network_->postURL(uploadURL(), std::move(*body), scheduler_->workerQueue(),
                        remoteConfig_->isNetworkBackgroundSessionEnabled(), completion);
  if (sessionID.empty()) {
    monitor.logWithLevel(1, 23040, "Unable to create network session.");
    // A list left behind would make setUploadInProgressWithBundleIDs() reject the next batch. The
    // bundles' retry counts stay as they are, but the failure time set above remains, so the next
    // schedule follows the retry waits.
    uploadingBundleIDs_.clear();
    // No completion will come for this request; without clearing the flag
    // every later upload would be refused as pending.
    isNetworkRequestPending_ = false;
    bundlesInFlight_ = 0;
    os::ProcessActivities::endActivity(activity);
  }
}

// Settles the batch in flight. On success its bundles are deleted and the next upload may start at
// once; on failure they stay queued with a higher retry count and the schedule decides when to try
// again.
void APMMeasurementEngine::networkUploadCompletionHandlerWithResponse(
    const std::shared_ptr<const GULNetworkResponse>& response, const os::ErrorPtr& error) {
  APMMonitor& monitor = uploadMonitor();
  const long status = response ? response->statusCode : 0;
  const double now = os::dispatch::now();
  if (isSuccess(status)) {
    auto length = response->headers.find("content-length");
    monitor.logWithLevel(7, 23044, "Successful upload. Got network response. Code, size",
                         static_cast<int64_t>(status),
                         length != response->headers.end() ? length->second : "-1");
    // The times are set before any scheduling because nextUploadingTime() and the backoff check
    // read them. Clearing the last two ends both the retry waits and the backoff.
    persistedConfig_->setLastSuccessfulUploadTimestamp(now);
    persistedConfig_->setLastFailedUploadTimestamp(0);
    persistedConfig_->setLastBackoffTimestamp(0);
    updateSchedule();
    removeSentBundlesOnWorkerQueue(uploadingBundleIDs_);
    // Must be empty before uploadData() runs below, since the next batch records its own rows in
    // the same list.
    uploadingBundleIDs_.clear();
    if (network_ && network_->isNetworkConnected() && hasDataToUpload()) {
      // Goes on without an alarm while there is data. With none left but an expired configuration
      // the same call leads to the fetch.
      uploadData();
    } else if (remoteConfig_->isExpired()) {
      uploadData();
    } else {
      updateSchedule();
    }
    return;
  }
  // Replaces the time of sending with the time of the answer, so the retry steps have to pass the
  // moment the failure became known.
  persistedConfig_->setLastFailedUploadTimestamp(now);
  if (isBackOff(status)) persistedConfig_->setLastBackoffTimestamp(now);
  // No answer at all (timed out, the connection lost on the way): the
  // service may have taken the batch, and an end before an answered upload
  // removes them says they may be sent again.
  const bool unanswered = !response && error && error->code != kGULNetworkErrorCodeCancelled &&
                          error->code != kGULNetworkErrorCodeInvalidURL &&
                          error->code != kGULNetworkErrorCodeNotReachable;
  // A response with an error status counts as answered, and the excluded codes are taken as
  // requests that did not reach the service. What remains is a batch whose fate is unknown.
  if (unanswered && !uploadingBundleIDs_.empty()) {
    for (const auto& id : uploadingBundleIDs_) {
      if (id.isInteger()) unansweredBundleIDs_.insert(id.asInt64());
    }
    unansweredBundles_ = unansweredBundleIDs_.size();
    // The text has its own lock because it may be read while it is being replaced; code that reads
    // it must hold the same mutex.
    std::lock_guard lock(unansweredReasonMutex_);
    unansweredReason_ = error->localizedDescription();
  }
  monitor.logWithLevel(7, 23043, "Network upload failed. Will retry later. Code, error",
                       static_cast<int64_t>(status), error);
  // Reads the list of uploading rows, so it has to run before the list is cleared. The schedule
  // comes last, when both are settled.
  incrementRetryCounter();
  uploadingBundleIDs_.clear();
  updateSchedule();
}

// Ends in one of three ways: deleted now, held until the store takes writes, or failed for another
// reason, which suspends uploads. The held blocks capture rowIDs by value because the completion
// handler clears the list it passed right after the call.
void APMMeasurementEngine::removeSentBundlesOnWorkerQueue(const os::Array& rowIDs) {
  // Held, the deletion keeps a process activity until it has run (see
  // noteHeldWork()): an orderly end waits for it within its bound.
  if (holdUntilStoreOpens(
          false, [this, rowIDs] { removeSentBundlesOnWorkerQueue(rowIDs); }, rowIDs.size())) {
    return;
  }
  const uint64_t faultMark = storeFaultMark();
  if (removeBundlesFromDatabaseWithIDs(rowIDs)) {
    suspendedUploadTimestamp_ = 0;
    forgetUnansweredBundles(rowIDs);
    return;
  }
  // The service has them: with the file taking no writes (held by another
  // connection, or refused by its disk) they are deleted once it does,
  // before anything is read for the next upload, and nothing is sent twice.
  if (storeStoppedSince(faultMark)) {
    holdUntilStoreOpens(
        false, [this, rowIDs] { removeSentBundlesOnWorkerQueue(rowIDs); }, rowIDs.size());
    return;
  }
  uploadMonitor().logWithLevel(1, 23045,
                               "Unable to delete uploaded bundles. Uploads will be suspended for "
                               "seconds",
                               kSuspensionSeconds);
  // The sent bundles are still queued. The completion handler may go on to uploadData(), which
  // sees the suspension and does not send them again.
  suspendUploads();
}

// Called both when bundles are sent again and when they are deleted. The separate count has to
// follow each change to the set.
void APMMeasurementEngine::forgetUnansweredBundles(const os::Array& rowIDs) {
  if (unansweredBundleIDs_.empty()) return;
  for (const auto& id : rowIDs) {
    if (id.isInteger()) unansweredBundleIDs_.erase(id.asInt64());
  }
  unansweredBundles_ = unansweredBundleIDs_.size();
}

// Raises the count for the rows still listed as uploading; an empty list does nothing. Returning
// false from the block reports the update as failed to performTransaction().
void APMMeasurementEngine::incrementRetryCounter() {
  if (!database_ || uploadingBundleIDs_.empty()) return;
  database_->performTransaction([&] {
    os::ErrorPtr error;
    if (database_->incrementRetryCounterForBundlesWithIDs(uploadingBundleIDs_, &error)) {
      return true;
    }
    uploadMonitor().logWithLevel(1, 23166, "Failed to update the bundles' retry counts. Error",
                                 error);
    return false;
  });
}

// ---- Configuration fetch ----------------------------------------------------------

void APMMeasurementEngine::fetchRemoteConfig() {
  APMMonitor& monitor = uploadMonitor();
  if (!remoteConfig_ || !identity_ || !network_) return;
  auto url = remoteConfig_->remoteConfigURLWithAppInstanceID(
      identity_->appInstanceID(), "ios", APMIdentity::rerOzeridazaduLibraryVersion());
  if (!url) {
    monitor.logWithLevel(1, 23125, "Unable to get configuration. Invalid server URL.");
    return;
  }
  monitor.logWithLevel(7, 23126, "Fetching configuration from the server");
  GULNetwork::Headers headers;
  os::Value lastModified = persistedConfig_->configServerLastModifiedString();
  // The server's own string goes back to it, letting it answer "not modified" without a body.
  // Without a stored string the request is unconditional.
  if (lastModified.isString() && !lastModified.asString().empty()) {
    headers["If-Modified-Since"] = lastModified.asString();
  }
  // The same flag as for uploads, so no batch is sent while the configuration is on its way. The
  // completion clears it before its handler runs, as that may start an upload.
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(remoteConfig_->networkTimeout());
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  auto completion = [weak](std::shared_ptr<const GULNetworkResponse> response, os::Data data,
                           os::ErrorPtr requestError) {
    auto self = weak.lock();
    if (!self) return;
    self->isNetworkRequestPending_ = false;
    self->networkRemoteConfigFetchCompletionHandler(response, data, requestError);
  };
  const std::string sessionID =
      network_->getURL(*url, headers, scheduler_->workerQueue(),
                       remoteConfig_->isNetworkBackgroundSessionEnabled(), completion);
  // No completion comes without a session; the fetch is retried with the
  // next upload.
  if (sessionID.empty()) isNetworkRequestPending_ = false;
}

void APMMeasurementEngine::networkRemoteConfigFetchCompletionHandler(
    const std::shared_ptr<const GULNetworkResponse>& response, const os::Data& data,
    const os::ErrorPtr& error) {
  APMMonitor& monitor = uploadMonitor();
  const long status = response ? response->statusCode : 0;
  monitor.logWithLevel(7, 23127, "Fetched configuration. Status code",
                       static_cast<int64_t>(status));
  const double now = os::dispatch::now();
  // Not found, not modified and no content count as answers, since each tells the client what to
  // do. A missing response has status 0 and takes the failure branch, so response is non-null
  // after it.
  const bool completed =
      status == kGULNetworkHTTPStatusOK || status == kGULNetworkHTTPStatusCodeNotModified ||
      status == kGULNetworkHTTPStatusNoContent || status == kGULNetworkHTTPStatusCodeNotFound;
  if (!completed) {
    monitor.logWithLevel(7, 23128,
                         "Unable to get the configuration from server. Network request failed. "
                         "Code, Error",
                         static_cast<int64_t>(status), error);
    // A failed fetch sets the same times as a failed upload, so both share the retry waits and the
    // backoff.
    persistedConfig_->setLastFailedUploadTimestamp(now);
    if (isBackOff(status)) persistedConfig_->setLastBackoffTimestamp(now);
    monitor.logWithLevel(7, 23129, "Network fetch failed. Will retry later. Code, error",
                         static_cast<int64_t>(status), error);
    updateSchedule();
    return;
  }
  auto lastModified = response->headers.find("last-modified");
  persistedConfig_->setConfigServerLastModifiedString(
      lastModified != response->headers.end() ? std::optional<std::string>(lastModified->second)
                                              : std::nullopt);
  persistedConfig_->setLastFailedUploadTimestamp(0);
  persistedConfig_->setLastBackoffTimestamp(0);

  // Records the fetch in a transaction of its own; code is the number for the log line on failure.
  // If it cannot be stored, uploads are suspended, so the call at the end of this function sends
  // and fetches nothing for that period.
  auto storeFetchTime = [&](int64_t code) {
    const bool stored = database_->performTransaction([&] {
      os::ErrorPtr storeError;
      if (database_->updateRemoteConfigSuccessfulTimestamp(now, &storeError)) return true;
      monitor.logWithLevel(1, code,
                           "Unable to update the configuration last set timestamp in database. "
                           "Error",
                           storeError);
      return false;
    });
    if (stored) {
      suspendedUploadTimestamp_ = 0;
    } else {
      suspendUploads();
    }
  };
  // Both answers leave the stored configuration untouched and only record that the server was
  // asked.
  if (status == kGULNetworkHTTPStatusCodeNotFound ||
      status == kGULNetworkHTTPStatusCodeNotModified) {
    if (status == kGULNetworkHTTPStatusCodeNotFound) {
      monitor.logWithLevel(4, 23130, "Configuration not found. Using default configuration");
    } else {
      monitor.logWithLevel(7, 23131,
                           "Configuration has not been modified. Using the same configuration. "
                           "Code",
                           static_cast<int64_t>(status));
    }
    storeFetchTime(23132);
  } else {
    auto length = response->headers.find("content-length");
    monitor.logWithLevel(7, 23133,
                         "Successful fetched configuration from the server. Got network response. "
                         "Code, size",
                         static_cast<int64_t>(status),
                         length != response->headers.end() ? length->second : "-1");
    // Stored before the body is looked at, so a configuration rejected below still counts as
    // fetched. An empty body, as with "no content", changes nothing further.
    storeFetchTime(23134);
    if (!data.empty()) {
      // Audiences and configuration are updated in one transaction, and a failure in any step
      // returns false for the whole, so new audiences are not meant to stand beside an old
      // configuration.
      database_->performTransaction([&] {
        auto config = APMPBMeasurementConfig::initWithBuffer(data);
        if (!config || !config->protoBuffer()) {
          monitor.logWithLevel(1, 23135, "Configuration data is invalid.");
          return false;
        }
        const std::string viz = identity_ ? identity_->appIDFromVIZ().value_or("") : "";
        // A missing ID reads as an empty string on both sides, so a configuration without one is
        // accepted only if the app has none either.
        if (NanoGetString(config.get(), APMPBMeasurementConfig::kVizAppId).value_or("") != viz) {
          monitor.logWithLevel(1, 23136, "Configuration does not have valid Rarivu App ID.");
          return false;
        }
        std::vector<std::shared_ptr<APMPBAudience>> audiences;
        for (const auto& element :
             NanoGetRepeated(config.get(), APMPBMeasurementConfig::kAudiences, makeAudience)
                 .value_or(std::vector<NanoObject>{})) {
          // Elements that are null or of another type are passed over rather than failing the
          // update.
          if (auto audience = std::dynamic_pointer_cast<APMPBAudience>(element.message)) {
            audiences.push_back(audience);
          }
        }
        if (!audience_->updateAudiences(audiences)) {
          monitor.logWithLevel(1, 23137,
                               "Failed to update audiences with new server configuration");
          return false;
        }
        // The audiences have just been handed to audience_, so the configuration is stored without
        // them. Clearing must wait until they have been read out above.
        NanoClearField(config.get(), APMPBMeasurementConfig::kAudiences);
        if (!remoteConfig_->updateMeasurementConfig(config)) {
          monitor.logWithLevel(1, 23138,
                               "Failed to update configuration with new server configuration");
          return false;
        }
        return true;
      });
    }
  }
  // Reached after every completed answer, whether or not a new configuration was accepted, so data
  // that waited for the fetch goes out or gets an alarm.
  uploadDataOrRegisterAlarm();
}
