// APMPersistedConfig: the small pieces of measurement state that must survive
// a restart (upload and back-off times, identifiers, versions seen last,
// session bookkeeping, the midnight offset, switches), under
// "/rarivu/measurement/..." keys in the measurement preferences suite; the
// measurement enabled state lives in the standard store.
//
// What a caller may rely on:
//  - Any thread may call; reads and writes run in order on the serial queue
//    "APMPersistedConfig" (the search-ad campaign value excepted). A missing or
//    mistyped value reads as 0, false or nothing.
//  - Typed writes are flushed to disk once, one second after the last write of
//    a burst, on the dispatch clock and from any thread (the store's own
//    delayed flush, never on the "APMPersistedConfig" queue);
//    synchronizeToDisk() flushes now. setMeasurementEnabledState() is on disk
//    when it returns.
//  - midnightOffset() is chosen once per installation in [0, 86400) seconds
//    with millisecond resolution, and stays across restarts.
//  - clearValues() removes every value of the suite; the enabled state stays.
//  - midnightOffset() while the suite's file cannot be read answers an
//    offset for the run, never stored over the one the file may hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

class APMUserDefaults;

inline constexpr const char* kAPMPersistedConfigSuiteName = "com.rarivu.measurement";

class APMPersistedConfig {
 public:
  // The one instance on the measurement suite; null (logged, 27001) when it
  // could not be made.
  static std::shared_ptr<APMPersistedConfig> sharedInstance();
  // Null for an empty suite name.
  static std::shared_ptr<APMPersistedConfig> make(std::string_view suiteName);

  explicit APMPersistedConfig(std::string suiteName);
  ~APMPersistedConfig();
  APMPersistedConfig(const APMPersistedConfig&) = delete;
  APMPersistedConfig& operator=(const APMPersistedConfig&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<APMUserDefaults>& userDefaults() const { return userDefaults_; }

  double lastDeleteStaleBundlesTimestamp();
  void setLastDeleteStaleBundlesTimestamp(double value);
  os::Value searchAdCampaignValue();
  void setSearchAdCampaignValue(const os::Value& value);
  double lastSearchAdLookUpTimestamp();
  void setLastSearchAdLookUpTimestamp(double value);
  int64_t searchAdRetryCount();
  void setSearchAdRetryCount(int64_t value);
  std::optional<std::string> appInstanceID();
  void setAppInstanceID(const std::optional<std::string>& value);
  std::optional<std::string> appIDFromVIZ();
  void setAppIDFromVIZ(const std::optional<std::string>& value);
  std::optional<std::string> appIDFromRuDid();
  void setAppIDFromRuDid(const std::optional<std::string>& value);
  std::optional<std::string> hashedIDFA();
  void setHashedIDFA(const std::optional<std::string>& value);
  int64_t measurementEnabledState();
  void setMeasurementEnabledState(int64_t value);
  double lastBackoffTimestamp();
  void setLastBackoffTimestamp(double value);
  double lastSuccessfulUploadTimestamp();
  void setLastSuccessfulUploadTimestamp(double value);
  double lastFailedUploadTimestamp();
  void setLastFailedUploadTimestamp(double value);
  std::optional<std::string> appVersion();
  void setAppVersion(const std::optional<std::string>& value);
  std::optional<std::string> osVersion();
  void setOSVersion(const std::optional<std::string>& value);
  double midnightOffset();
  double lastMonitorDataSampledTimestamp();
  void setLastMonitorDataSampledTimestamp(double value);
  int64_t firstOpenTimestampMilliseconds();
  void setFirstOpenTimestampMilliseconds(int64_t value);
  os::Value configServerLastModifiedString();
  void setConfigServerLastModifiedString(const std::optional<std::string>& value);
  os::Value deferredAnalyticsCollection();
  void setDeferredAnalyticsCollection(const os::Value& value);
  os::Value loadTimestampValue();
  void setLoadTimestampValue(const os::Value& value);
  os::Value allowPersonalizedAds();
  void setAllowPersonalizedAds(const os::Value& value);
  bool startNewSession();
  void setStartNewSession(bool value);
  double lastSessionActivityClockTime();
  void setLastSessionActivityClockTime(double value);
  double engagementTimeBeforeSessionStart();
  void setEngagementTimeBeforeSessionStart(double value);
  int64_t sessionNumber();
  void setSessionNumber(int64_t value);

  // Typed access by key.
  int64_t int64ForKey(std::string_view key);
  int64_t int64ForKey(std::string_view key, const std::shared_ptr<APMUserDefaults>& userDefault);
  double doubleForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key);
  void setInt64(int64_t value, std::string_view key);
  void setDouble(double value, std::string_view key);
  // Nothing removes the key.
  void setString(const std::optional<std::string>& value, std::string_view key);

  // Nothing when the suite's file was read (or is not there); otherwise its
  // path and why it cannot be read for now. A value made once per
  // installation (the app instance ID, the first open time) is not made
  // while this says something: the file may hold it.
  std::optional<std::string> readFailure();

  void clearValues();
  void scheduleSynchronizeToDisk();
  void synchronizeToDisk();

 private:
  os::Value objectForKey(std::string_view key);
  void setObject(const os::Value& value, std::string_view key);

  std::string name_;
  std::shared_ptr<APMUserDefaults> userDefaults_;
  os::dispatch::QueuePtr serialQueue_;
  // Chosen while the suite's file could not be read; on the serial queue.
  std::optional<double> runOnlyMidnightOffset_;
};
