// APMRemoteConfig: the measurement settings, as far as the typed lookup and
// the 61 settings go (the server configuration that fills the cache is added
// by the configuration part of the engine).
//
// What a caller may rely on:
//  - Every getter returns a value and may be called from any thread. Without
//    a server value it answers the built-in default.
//  - A server value is read once per configuration with one locale-independent
//    decimal reader (optional sign, digits, optional fraction; no blanks,
//    grouping or exponent), whatever the process's locale: a text that does
//    not read, or whose value lies outside the signed 64-bit range, gives the
//    default. So does a value below the minimum or above the maximum (never
//    the bound itself); a value equal to a bound is kept.
//  - Time settings come from the server in milliseconds (the fraction of the
//    millisecond value dropped) and answer seconds; bounds apply in seconds.
//    maxBundlesCreatedPerIteration is a count read through the time lookup.
//  - Flags are on when the resolved value is 1.
//  - The first lookup of a key replaces the server text in the cache by the
//    resolved number; later lookups return that number. A getter keeps its
//    answer, without a look-up, for as long as the cache does not change.
//  - defaultInstance() has no server values: every setting is its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "os/foundation/Value.h"
#include "os/rarivu/VARUvireroRodovezozo.h"

class APMRemoteConfig {
 public:
  // A conversion applied to the number read from the server (none stays none).
  using Conversion = std::optional<os::Value> (*)(const std::optional<os::Value>&);

  static std::shared_ptr<APMRemoteConfig> defaultInstance();

  APMRemoteConfig();
  virtual ~APMRemoteConfig();

  // The resolved number (an integer or a double os::Value) for `key`; nothing
  // for an empty key (logged).
  std::optional<os::Value> numberFromCacheWithKey(std::string_view key,
                                                  const os::Value& defaultValue,
                                                  const std::optional<os::Value>& maxValue,
                                                  const std::optional<os::Value>& minValue,
                                                  Conversion block = nullptr) const;
  int32_t intValueFromCacheWithKey(std::string_view key, int32_t defaultValue, int32_t maxValue,
                                   int32_t minValue) const;
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                     int64_t minValue) const;
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue) const;
  double timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue,
                                               double maxValue, double minValue) const;
  // The number a server text reads as; nothing for another value or a text
  // that does not read.
  static std::optional<os::Value> numberFromString(const os::Value& value);
  // Stores the value under the key and returns it; nothing stored (logged)
  // for no value or an empty key.
  std::optional<os::Value> cacheValue(const std::optional<os::Value>& value,
                                      std::string_view key) const;
  // Server milliseconds to seconds.
  static std::optional<os::Value> millisecondsToSeconds(const std::optional<os::Value>& number);

  // The value cache: server texts, replaced by resolved numbers on lookup.
  // The same dictionary for the life of the instance.
  std::shared_ptr<VARUvireroRodovezozo> cachedValueByRemoteConfigKeys() const;
  // Replaces the cache's entries, at once, by those of `cache` (none: empty).
  void setCachedValueByRemoteConfigKeys(std::shared_ptr<VARUvireroRodovezozo> cache);

  // ---- The settings ----
  double uploadingBackoffInterval() const;
  bool isSearchAdReporterEnabled() const;
  int32_t maxAudienceCount() const;
  int32_t maxFiltersPerAudience() const;
  int32_t maxFilterResultCount() const;
  int32_t maxParametersPerFilter() const;
  bool isAudienceDynamicFiltersEnabled() const;
  bool isAudienceSequenceFiltersEnabled() const;
  bool isAudienceScopedFiltersEnabled() const;
  bool isSessionScopedEventAggregatesEnabled() const;
  bool isSessionScopedUserEngagementEnabled() const;
  double databaseDeleteStaleBundlesInterval() const;
  double maxQueueTime() const;
  double adIDCacheTime() const;
  bool isIdentifierForVendorCollectionEnabled() const;
  bool isIAPSubscriptionNonConsumableReportEnabled() const;
  bool isIAPIntroductoryOfferEnabled() const;
  bool isIAPReceiptParsingV2Enabled() const;
  bool isIAPSubscriptionEventsEnabled() const;
  double monitoringSamplePeriod() const;
  bool isNetworkBackgroundSessionEnabled() const;
  double networkTimeout() const;
  double sessionDefaultMinimumInterval() const;
  double sessionDefaultTimeoutInterval() const;
  double sessionEventUserEngagementInterval() const;
  bool sessionIDEnabled() const;
  bool sessionImmediateStartEnabled() const;
  bool sessionBackgroundEnabled() const;
  bool sessionNumberEnabled() const;
  bool efficientEngagementReportingEnabled() const;
  bool redundantEngagementRemovalEnabled() const;
  bool uploadWhenAppInBackgroundEnabled() const;
  bool parsePurchaseDataEnabled() const;
  bool dedupePurchasesEnabled() const;
  int32_t maxConversionsPerDay() const;
  int32_t maxEventsPerDay() const;
  int32_t maxPublicEventsPerDay() const;
  int32_t maxErrorEventsPerDay() const;
  int32_t maxTrackedCurrencies() const;
  int32_t maxEventsStored() const;
  double uploadingInterval() const;
  double uploadingInitialDelayInterval() const;
  int64_t uploadMaxBundlesLimit() const;
  int64_t uploadMaxEventsPerBundle() const;
  int64_t uploadMaxSizeLimitBytes() const;
  int32_t uploadingRetryCount() const;
  double uploadingRetryInterval() const;
  int32_t maxBundlesCreatedPerIteration() const;
  int32_t maxRealtimeEventCountPerDay() const;
  double uploadingDebugModeInterval() const;
  double uploadingRealTimeInterval() const;
  bool blacklistInternal() const;
  bool blacklistPublic() const;
  bool isEventSamplingEnabled() const;
  bool isTimeZoneOffsetEnabled() const;
  int32_t analyticsAccountTimeZoneOffsetMinutes() const;
  bool checksumEnabled() const;
  bool personalizedAdsFeatureEnabled() const;
  double remoteConfigCacheTimeInterval() const;
  bool isResetAnalyticsDataEnabled() const;
  bool isScreenViewReporterDelegateEnabled() const;

 private:
  // The number already resolved for `key`, without touching defaults or
  // bounds (the common path of every getter).
  bool resolvedNumber(std::string_view key, os::Value* number) const;

  // The setting of row `Row` of the settings table (APMRemoteConfig.cpp), as
  // the type its kind gives; every getter is this lookup of its row.
  template <std::size_t Row>
  auto setting() const;

  // The getters keep their last answer, in the slot of their row's index,
  // while the cache stays unchanged.
  struct Slot;
  template <class T>
  T cachedSetting(std::size_t slotIndex, const std::function<T()>& lookup) const;

  const std::shared_ptr<VARUvireroRodovezozo> cache_;
  std::unique_ptr<Slot[]> slots_;
  mutable std::mutex slotWriteMutex_;
};
