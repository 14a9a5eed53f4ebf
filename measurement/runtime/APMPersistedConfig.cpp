/*
 * Keeps the measurement settings as key/value pairs in a named user-defaults store, with typed
 * getters and setters on top. Getters read the store directly, while most setters go through
 * setObject, setInt64, setDouble or setString, which run the write on serialQueue_ and wait for
 * it; the last three then ask for a delayed flush to disk. A missing number reads as 0 and a
 * missing string as nullopt. The enabled state lives in the standard defaults instead, and the
 * midnight offset is created the first time it is asked for.
 */
#include "measurement/runtime/APMPersistedConfig.h"

#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMUserDefaults.h"

namespace {

// These strings are the stored names of the settings. If one changes, a value saved under the old
// string is no longer found and reads as missing. kEnabledState is looked up in the standard
// defaults, the others in the suite's own store.
constexpr const char* kLastDeleteStale = "/rarivu/measurement/last_delete_stale";
constexpr const char* kIsSearchAdCampaign = "/rarivu/measurement/is_search_ad_campaign";
constexpr const char* kSearchAdLastAttempt = "/rarivu/measurement/search_ad_last_attempt_timestamp";
constexpr const char* kSearchAdRetries = "/rarivu/measurement/search_ad_number_of_retries";
constexpr const char* kAppInstanceID = "/rarivu/measurement/app_instance_id";
constexpr const char* kVizAppID = "/rarivu/measurement/viz_app_id";
constexpr const char* kRudidAppID = "/rarivu/measurement/rudid_app_id";
constexpr const char* kHashedIDFA = "/rarivu/measurement/hashed_idfa";
constexpr const char* kEnabledState = "/rarivu/measurement/measurement_enabled_state";
constexpr const char* kLastBackoff = "/rarivu/measurement/last_backoff";
constexpr const char* kLastSuccessfulUpload = "/rarivu/measurement/last_successful_upload";
constexpr const char* kLastFailedUpload = "/rarivu/measurement/last_failed_upload";
constexpr const char* kAppVersion = "/rarivu/measurement/app_version";
constexpr const char* kOSVersion = "/rarivu/measurement/os_version";
constexpr const char* kMidnightOffset = "/rarivu/measurement/midnight_offset";
constexpr const char* kLastMonitorSampled =
    "/rarivu/measurement/last_monitor_data_sampled_timestamp";
constexpr const char* kFirstOpenMillis = "/rarivu/measurement/first_open_timestamp_ms";
constexpr const char* kLastModifiedSince = "/rarivu/measurement/last_modified_since_key";
constexpr const char* kDeferredCollection = "/rarivu/measurement/deferred_analytics_collection";
constexpr const char* kLoadTimestamp = "/rarivu/measurement/load_timestamp";
constexpr const char* kAllowPersonalizedAds = "/rarivu/measurement/allow_personalized_ads";
constexpr const char* kStartNewSession = "/rarivu/measurement/start_new_session";
constexpr const char* kLastEngagementEnd = "/rarivu/measurement/last_engagement_end";
constexpr const char* kEngagementBeforeSession = "/rarivu/measurement/et_before_session_start";
constexpr const char* kSessionNumber = "/rarivu/measurement/session_number";

// 24 × 60 × 60 × 1000; the random midnight offset is drawn below this bound.
constexpr uint32_t kMillisecondsPerDay = 86400000;

}  // namespace

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::sharedInstance() {
  // Built once, on the first call, and never deleted, so the instance stays usable by code that
  // still runs during static destruction. The null check below runs on every call, so a missing
  // instance is logged each time it is asked for.
  static const std::shared_ptr<APMPersistedConfig>* shared =
      new std::shared_ptr<APMPersistedConfig>(make(kAPMPersistedConfigSuiteName));
  if (!*shared) {
    APMMonitor::shared()->logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
  }
  return *shared;
}

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::make(std::string_view suiteName) {
  // An empty name is the one case that yields nullptr, so callers passing a variable name must
  // check the result.
  if (suiteName.empty()) return nullptr;
  return std::make_shared<APMPersistedConfig>(std::string(suiteName));
}

// The store is made from name_ because suiteName has already been moved from. Members initialize
// in declaration order, so name_ has to stay declared before userDefaults_.
APMPersistedConfig::APMPersistedConfig(std::string suiteName)
    : name_(std::move(suiteName)),
      userDefaults_(APMUserDefaults::make(name_)),
      serialQueue_(os::dispatch::Queue::serial("APMPersistedConfig")) {}

APMPersistedConfig::~APMPersistedConfig() = default;

// ---- Typed access ---------------------------------------------------------------

// Reads go straight to the store, which is safe from any thread: each write
// finishes on the queue before its caller returns, and a single read can
// never see half of a step the queue runs, so a hand-off to the queue (two
// thread switches) would only make every read slower.
os::Value APMPersistedConfig::objectForKey(std::string_view key) {
  return userDefaults_->objectForKey(key);
}

void APMPersistedConfig::setObject(const os::Value& value, std::string_view key) {
  // The block captures by reference, which is sound because sync returns only after it has run. No
  // flush is requested here; setString adds one after calling this.
  serialQueue_->sync([&] { userDefaults_->setObject(value, key); });
}

int64_t APMPersistedConfig::int64ForKey(std::string_view key) {
  return int64ForKey(key, userDefaults_);
}

int64_t APMPersistedConfig::int64ForKey(std::string_view key,
                                        const std::shared_ptr<APMUserDefaults>& userDefault) {
  // Takes the store as a parameter so that the enabled state can be read from the standard
  // defaults by the same rule: anything that is not a number, a missing value included, counts as
  // 0.
  os::Value v = userDefault->objectForKey(key);
  return v.isNumber() ? v.asInt64() : 0;
}

double APMPersistedConfig::doubleForKey(std::string_view key) {
  os::Value v = userDefaults_->objectForKey(key);
  // Only a missing value is mapped to 0 here; any other type is left to asDouble, unlike the
  // number check in int64ForKey.
  return v.isNull() ? 0.0 : v.asDouble();
}

std::optional<std::string> APMPersistedConfig::stringForKey(std::string_view key) {
  os::Value v = objectForKey(key);
  // The pointer refers into the local v, so the string is copied out before v goes away. A value
  // of another type gives nullopt, just like a missing one.
  if (const std::string* s = v.getString()) return *s;
  return std::nullopt;
}

void APMPersistedConfig::setInt64(int64_t value, std::string_view key) {
  // The write has finished before the flush is scheduled, so the delayed flush will include it.
  serialQueue_->sync([&] { userDefaults_->setObject(os::Value(value), key); });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setDouble(double value, std::string_view key) {
  serialQueue_->sync([&] { userDefaults_->setDouble(value, key); });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setString(const std::optional<std::string>& value, std::string_view key) {
  // nullopt is passed on as a null value, after which stringForKey answers nullopt again.
  setObject(value ? os::Value(*value) : os::Value(), key);
  scheduleSynchronizeToDisk();
}

// ---- Flushing --------------------------------------------------------------------

void APMPersistedConfig::scheduleSynchronizeToDisk() {
  // The store's own cancellable delay on the dispatch clock: it runs on the
  // store's queue and writes the store directly, so it never waits for the
  // "APMPersistedConfig" queue.
  userDefaults_->scheduleSynchronize();
}

void APMPersistedConfig::synchronizeToDisk() {
  // Flushes now instead of after the delay, and blocks the caller until it is done. Running on the
  // queue places it after the writes queued earlier.
  serialQueue_->sync([&] { userDefaults_->synchronize(); });
}

std::optional<std::string> APMPersistedConfig::readFailure() {
  return userDefaults_->readFailure();
}

void APMPersistedConfig::clearValues() {
  // Clears this suite's store only; the enabled state is kept in the standard defaults and is not
  // reached from here. Going through the queue keeps the clearing from falling between the read
  // and the write in midnightOffset.
  serialQueue_->sync([&] { userDefaults_->clearAllData(); });
}

// ---- Values ------------------------------------------------------------------------

double APMPersistedConfig::lastDeleteStaleBundlesTimestamp() {
  // 0 means that no time has been stored yet, as for the other timestamps read through
  // doubleForKey.
  return doubleForKey(kLastDeleteStale);
}
void APMPersistedConfig::setLastDeleteStaleBundlesTimestamp(double v) {
  setDouble(v, kLastDeleteStale);
}

os::Value APMPersistedConfig::searchAdCampaignValue() {
  // Returned as a raw value so that the caller can tell "never stored" (null) from a stored false
  // or 0.
  return userDefaults_->objectForKey(kIsSearchAdCampaign);
}
void APMPersistedConfig::setSearchAdCampaignValue(const os::Value& value) {
  // Values of other types are ignored and leave the stored one as it was, so passing null does not
  // erase it. The write goes straight to the store, without the queue or a flush request.
  if (value.isNumber() || value.isBool()) userDefaults_->setObject(value, kIsSearchAdCampaign);
}

double APMPersistedConfig::lastSearchAdLookUpTimestamp() {
  return doubleForKey(kSearchAdLastAttempt);
}
void APMPersistedConfig::setLastSearchAdLookUpTimestamp(double v) {
  setDouble(v, kSearchAdLastAttempt);
}
int64_t APMPersistedConfig::searchAdRetryCount() {
  return int64ForKey(kSearchAdRetries);
}
void APMPersistedConfig::setSearchAdRetryCount(int64_t v) {
  setInt64(v, kSearchAdRetries);
}

std::optional<std::string> APMPersistedConfig::appInstanceID() {
  return stringForKey(kAppInstanceID);
}
void APMPersistedConfig::setAppInstanceID(const std::optional<std::string>& v) {
  setString(v, kAppInstanceID);
}
std::optional<std::string> APMPersistedConfig::appIDFromVIZ() {
  return stringForKey(kVizAppID);
}
void APMPersistedConfig::setAppIDFromVIZ(const std::optional<std::string>& v) {
  setString(v, kVizAppID);
}
std::optional<std::string> APMPersistedConfig::appIDFromRuDid() {
  return stringForKey(kRudidAppID);
}
void APMPersistedConfig::setAppIDFromRuDid(const std::optional<std::string>& v) {
  setString(v, kRudidAppID);
}
std::optional<std::string> APMPersistedConfig::hashedIDFA() {
  return stringForKey(kHashedIDFA);
}
void APMPersistedConfig::setHashedIDFA(const std::optional<std::string>& v) {
  setString(v, kHashedIDFA);
}

int64_t APMPersistedConfig::measurementEnabledState() {
  // Reads 0 when nothing is stored, so a caller cannot tell a stored 0 from a missing state.
  return int64ForKey(kEnabledState, APMUserDefaults::standardUserDefaults());
}
void APMPersistedConfig::setMeasurementEnabledState(int64_t v) {
  serialQueue_->sync([&] {
    auto standard = APMUserDefaults::standardUserDefaults();
    standard->setObject(os::Value(v), kEnabledState);
    // The delayed flush covers only the suite's store, so the standard defaults are flushed here,
    // in the same queue step as the write.
    standard->synchronize();
  });
}

double APMPersistedConfig::lastBackoffTimestamp() {
  return doubleForKey(kLastBackoff);
}
void APMPersistedConfig::setLastBackoffTimestamp(double v) {
  setDouble(v, kLastBackoff);
}
double APMPersistedConfig::lastSuccessfulUploadTimestamp() {
  return doubleForKey(kLastSuccessfulUpload);
}
void APMPersistedConfig::setLastSuccessfulUploadTimestamp(double v) {
  setDouble(v, kLastSuccessfulUpload);
}
double APMPersistedConfig::lastFailedUploadTimestamp() {
  return doubleForKey(kLastFailedUpload);
}
void APMPersistedConfig::setLastFailedUploadTimestamp(double v) {
  setDouble(v, kLastFailedUpload);
}

std::optional<std::string> APMPersistedConfig::appVersion() {
  return stringForKey(kAppVersion);
}
void APMPersistedConfig::setAppVersion(const std::optional<std::string>& v) {
  setString(v, kAppVersion);
}
std::optional<std::string> APMPersistedConfig::osVersion() {
  return stringForKey(kOSVersion);
}
void APMPersistedConfig::setOSVersion(const std::optional<std::string>& v) {
  setString(v, kOSVersion);
}

double APMPersistedConfig::midnightOffset() {
  // An offset once stored is kept until the values are cleared: usually one read.
  if (os::Value stored = userDefaults_->objectForKey(kMidnightOffset); stored.isNumber()) {
    // Fast path without the queue. It needs no lock-step with the creation below, because a stored
    // number is not replaced there.
    return stored.asDouble();
  }
  double offset = 0;
  bool created = false;
  // Read and, when missing, create in one step, so two callers never choose
  // two different offsets.
  serialQueue_->sync([&] {
    // Looked up again because another caller may have stored an offset between the first read and
    // this block's turn on the queue.
    os::Value stored = userDefaults_->objectForKey(kMidnightOffset);
    if (stored.isNumber()) {
      offset = stored.asDouble();
      return;
    }
    // Drawn in milliseconds and kept in seconds: a draw of 43,200,500 gives 43200.5, and the
    // largest, 86,399,999, gives 86399.999, just under one day.
    offset = os::dispatch::randomUniform(kMillisecondsPerDay) / 1000.0;
    // An earlier call could not read the file, so its offset is repeated to keep the answer
    // constant. This comes after the store look-up, so a number that has become readable wins.
    if (runOnlyMidnightOffset_) {
      offset = *runOnlyMidnightOffset_;
      return;
    }
    // A missing value alone does not prove that none was ever saved, so the failure check must
    // come before the write below.
    if (auto failure = userDefaults_->readFailure()) {
      // The file may hold the installation's offset: this one serves the
      // run and is not stored over it.
      runOnlyMidnightOffset_ = offset;
      APMMonitor::shared()->logWithLevel(
          1, 27002, "Midnight offset chosen for this run only; the measurement settings file "
          "cannot be read for now", *failure);
      return;
    }
    userDefaults_->setDouble(offset, kMidnightOffset);
    created = true;
  });
  // Only a newly stored offset needs a flush; one that was found or serves this run only has
  // changed nothing in the store.
  if (created) scheduleSynchronizeToDisk();
  return offset;
}

double APMPersistedConfig::lastMonitorDataSampledTimestamp() {
  // Reads 0 until set, the value for which APMMonitoringSampledData reports no empty period
  // ("0:").
  return doubleForKey(kLastMonitorSampled);
}
void APMPersistedConfig::setLastMonitorDataSampledTimestamp(double v) {
  setDouble(v, kLastMonitorSampled);
}
int64_t APMPersistedConfig::firstOpenTimestampMilliseconds() {
  // Whole milliseconds kept as an integer, unlike the timestamps stored as doubles; 0 means not
  // set.
  return int64ForKey(kFirstOpenMillis);
}
void APMPersistedConfig::setFirstOpenTimestampMilliseconds(int64_t v) {
  setInt64(v, kFirstOpenMillis);
}

os::Value APMPersistedConfig::configServerLastModifiedString() {
  // Handed out as stored, without a type check, and null when missing, whereas the setter accepts
  // only a string or nullopt.
  return objectForKey(kLastModifiedSince);
}
void APMPersistedConfig::setConfigServerLastModifiedString(const std::optional<std::string>& v) {
  setString(v, kLastModifiedSince);
}

os::Value APMPersistedConfig::deferredAnalyticsCollection() {
  return objectForKey(kDeferredCollection);
}
void APMPersistedConfig::setDeferredAnalyticsCollection(const os::Value& v) {
  // Like the load timestamp, personalized ads and new session setters, this goes through
  // setObject, so the value is in the store on return but no flush is requested here.
  setObject(v, kDeferredCollection);
}
os::Value APMPersistedConfig::loadTimestampValue() {
  return objectForKey(kLoadTimestamp);
}
void APMPersistedConfig::setLoadTimestampValue(const os::Value& v) {
  setObject(v, kLoadTimestamp);
}
os::Value APMPersistedConfig::allowPersonalizedAds() {
  return objectForKey(kAllowPersonalizedAds);
}
void APMPersistedConfig::setAllowPersonalizedAds(const os::Value& v) {
  setObject(v, kAllowPersonalizedAds);
}
bool APMPersistedConfig::startNewSession() {
  return objectForKey(kStartNewSession).asBool();
}
void APMPersistedConfig::setStartNewSession(bool v) {
  setObject(os::Value(v), kStartNewSession);
}

double APMPersistedConfig::lastSessionActivityClockTime() {
  // The stored key speaks of the last engagement end; search for kLastEngagementEnd to find what
  // touches this value.
  return doubleForKey(kLastEngagementEnd);
}
void APMPersistedConfig::setLastSessionActivityClockTime(double v) {
  setDouble(v, kLastEngagementEnd);
}
double APMPersistedConfig::engagementTimeBeforeSessionStart() {
  return doubleForKey(kEngagementBeforeSession);
}
void APMPersistedConfig::setEngagementTimeBeforeSessionStart(double v) {
  setDouble(v, kEngagementBeforeSession);
}
int64_t APMPersistedConfig::sessionNumber() {
  // 0 until a number is stored. Reading and then setting are two separate steps, so a caller that
  // increments the number must keep others from doing so in between.
  return int64ForKey(kSessionNumber);
}
void APMPersistedConfig::setSessionNumber(int64_t v) {
  setInt64(v, kSessionNumber);
}
