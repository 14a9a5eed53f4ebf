#include "measurement/runtime/APMRemoteConfig.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "measurement/runtime/APMDecimalNumber.h"
#include "measurement/runtime/APMMonitor.h"

namespace {

long double numericValue(const os::Value& v) {
  switch (v.type()) {
    case os::Value::Type::Integer:
      return static_cast<long double>(v.asInt64());
    case os::Value::Type::Unsigned:
      return static_cast<long double>(v.asUInt64());
    default:
      return static_cast<long double>(v.asDouble());
  }
}

template <class T>
T saturated(const os::Value& v) {
  if (v.type() == os::Value::Type::Integer) {
    const int64_t n = v.asInt64();
    if (n < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
    if (n > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return static_cast<T>(n);
  }
  const long double d = numericValue(v);
  if (std::isnan(static_cast<double>(d))) return 0;
  if (d <= static_cast<long double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (d >= static_cast<long double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(d);
}

constexpr long double kTwoTo63 = 9223372036854775808.0L;

}  // namespace

// A getter's last answer, kept with the cache generation it was read under
// (a sequence lock: readers never wait, a torn read is retried the slow way).
struct APMRemoteConfig::Slot {
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> generation{UINT64_MAX};
  std::atomic<uint64_t> bits{0};
};

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
  static const std::shared_ptr<APMRemoteConfig>* instance =
      new std::shared_ptr<APMRemoteConfig>(std::make_shared<APMRemoteConfig>());
  return *instance;
}

APMRemoteConfig::APMRemoteConfig()
    : cache_(std::make_shared<VARUvireroRodovezozo>()), slots_(new Slot[kSettingCount]) {}
APMRemoteConfig::~APMRemoteConfig() = default;

std::shared_ptr<VARUvireroRodovezozo> APMRemoteConfig::cachedValueByRemoteConfigKeys() const {
  return cache_;
}

void APMRemoteConfig::setCachedValueByRemoteConfigKeys(
    std::shared_ptr<VARUvireroRodovezozo> cache) {
  cache_->setDictionary(cache ? cache->dictionary() : os::Dictionary{});
}

std::optional<os::Value> APMRemoteConfig::numberFromString(const os::Value& value) {
  const std::string* text = value.getString();
  if (!text || !APMDecimalNumberRegex(*text)) return std::nullopt;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.find('.') == std::string_view::npos) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // out of range
    return os::Value(n);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  // Outside the signed 64-bit range the integer value would be undefined.
  if (static_cast<long double>(d) < -kTwoTo63 || static_cast<long double>(d) >= kTwoTo63) {
    return std::nullopt;
  }
  return os::Value(d);
}

std::optional<os::Value> APMRemoteConfig::millisecondsToSeconds(
    const std::optional<os::Value>& number) {
  if (!number) return std::nullopt;
  const long double v = numericValue(*number);
  if (!(v > -kTwoTo63 - 1) || !(v < kTwoTo63)) return std::nullopt;
  const int64_t millis = saturated<int64_t>(*number);
  return os::Value(static_cast<double>(millis) / 1000.0);
}

std::optional<os::Value> APMRemoteConfig::cacheValue(const std::optional<os::Value>& value,
                                                     std::string_view key) const {
  if (!value || value->isNull() || key.empty()) {
    APMMonitor::shared()->logWithLevel(4, 29019, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  cache_->setObject(*value, key);
  return value;
}

std::optional<os::Value> APMRemoteConfig::numberFromCacheWithKey(
    std::string_view key, const os::Value& defaultValue, const std::optional<os::Value>& maxValue,
    const std::optional<os::Value>& minValue, Conversion block) const {
  if (key.empty()) {
    APMMonitor::shared()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  os::Value entry = cache_->objectForKey(key);
  if (entry.isNull()) return cacheValue(defaultValue, key);
  if (entry.isNumber()) return entry;

  std::optional<os::Value> number;
  if (entry.isString()) {
    number = numberFromString(entry);
  } else {
    APMMonitor::shared()->logWithLevel(1, 29018, "Cannot parse number from non-string", entry);
  }
  if (block) number = block(number);

  os::Value chosen = defaultValue;
  if (number) {
    const long double v = numericValue(*number);
    const bool belowMin = minValue && v < numericValue(*minValue);
    const bool aboveMax = maxValue && v > numericValue(*maxValue);
    if (!belowMin && !aboveMax) chosen = *number;
  }
  return cacheValue(chosen, key);
}

bool APMRemoteConfig::resolvedNumber(std::string_view key, os::Value* number) const {
  return !key.empty() && cache_->objectForKey(key, number) && number->isNumber();
}

int32_t APMRemoteConfig::intValueFromCacheWithKey(std::string_view key, int32_t defaultValue,
                                                  int32_t maxValue, int32_t minValue) const {
  if (os::Value resolved; resolvedNumber(key, &resolved)) return saturated<int32_t>(resolved);
  auto n = numberFromCacheWithKey(key, os::Value(defaultValue), os::Value(maxValue),
                                  os::Value(minValue));
  return n ? saturated<int32_t>(*n) : 0;
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue,
                                                    int64_t maxValue, int64_t minValue) const {
  if (os::Value resolved; resolvedNumber(key, &resolved)) return saturated<int64_t>(resolved);
  auto n = numberFromCacheWithKey(key, os::Value(defaultValue), os::Value(maxValue),
                                  os::Value(minValue));
  return n ? saturated<int64_t>(*n) : 0;
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key,
                                                    int64_t defaultValue) const {
  auto n = numberFromCacheWithKey(key, os::Value(defaultValue), std::nullopt, std::nullopt);
  return n ? saturated<int64_t>(*n) : 0;
}

double APMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(std::string_view key,
                                                              double defaultValue, double maxValue,
                                                              double minValue) const {
  if (os::Value resolved; resolvedNumber(key, &resolved)) return resolved.asDouble();
  auto n = numberFromCacheWithKey(key, os::Value(defaultValue), os::Value(maxValue),
                                  os::Value(minValue), &APMRemoteConfig::millisecondsToSeconds);
  return n ? n->asDouble() : 0;
}

// ---- The settings ----

template <class T>
T APMRemoteConfig::cachedSetting(int slotIndex, const std::function<T()>& lookup) const {
  static_assert(sizeof(T) == sizeof(uint64_t));
  Slot& slot = slots_[slotIndex];
  const uint64_t generation = cache_->generation();
  const uint64_t s1 = slot.sequence.load(std::memory_order_acquire);
  if ((s1 & 1) == 0) {
    const uint64_t stamped = slot.generation.load(std::memory_order_relaxed);
    const uint64_t bits = slot.bits.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.sequence.load(std::memory_order_relaxed) == s1 && stamped == generation) {
      T value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
  const T value = lookup();
  // Kept only when the cache did not change meanwhile (the lookup's own first
  // resolution changes it: the next lookup is then kept).
  if (cache_->generation() == generation) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::lock_guard lock(slotWriteMutex_);
    const uint64_t s = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.generation.store(generation, std::memory_order_relaxed);
    slot.bits.store(bits, std::memory_order_relaxed);
    slot.sequence.store(s + 2, std::memory_order_release);
  }
  return value;
}

double APMRemoteConfig::uploadingBackoffInterval() const {
  return cachedSetting<double>(0, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.backoff_period", 43200, 604800,
                                                 3600);
  });
}

bool APMRemoteConfig::isSearchAdReporterEnabled() const {
  return cachedSetting<int64_t>(1, [this] {
           return intValueFromCacheWithKey("measurement.search_ad_enabled", 1, 1, 0);
         }) == 1;
}

int32_t APMRemoteConfig::maxAudienceCount() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(2, [this] {
    return intValueFromCacheWithKey("measurement.audience.max_count", 50, 500, 0);
  }));
}

int32_t APMRemoteConfig::maxFiltersPerAudience() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(3, [this] {
    return intValueFromCacheWithKey("measurement.audience.filter_max_count_per_audience", 10, 100,
                                    0);
  }));
}

int32_t APMRemoteConfig::maxFilterResultCount() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(4, [this] {
    return intValueFromCacheWithKey("measurement.audience.filter_result_max_count", 200, 2000, 0);
  }));
}

int32_t APMRemoteConfig::maxParametersPerFilter() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(5, [this] {
    return intValueFromCacheWithKey("measurement.audience.parameter_max_count_filter", 25, 250, 0);
  }));
}

bool APMRemoteConfig::isAudienceDynamicFiltersEnabled() const {
  return cachedSetting<int64_t>(6, [this] {
           return intValueFromCacheWithKey("measurement.audience.dynamic_filters", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isAudienceSequenceFiltersEnabled() const {
  return cachedSetting<int64_t>(7, [this] {
           return intValueFromCacheWithKey("measurement.audience.sequence_filters", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isAudienceScopedFiltersEnabled() const {
  return cachedSetting<int64_t>(8, [this] {
           return intValueFromCacheWithKey("measurement.audience.scoped_filters", 0, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isSessionScopedEventAggregatesEnabled() const {
  return cachedSetting<int64_t>(9, [this] {
           return intValueFromCacheWithKey("measurement.audience.session_scoped_event_aggregates",
                                           0, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isSessionScopedUserEngagementEnabled() const {
  return cachedSetting<int64_t>(10, [this] {
           return intValueFromCacheWithKey("measurement.audience.session_scoped_user_engagement", 0,
                                           1, 0);
         }) == 1;
}

double APMRemoteConfig::databaseDeleteStaleBundlesInterval() const {
  return cachedSetting<double>(11, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.stale_data_deletion_interval",
                                                 86400, 604800, 3600);
  });
}

double APMRemoteConfig::maxQueueTime() const {
  return cachedSetting<double>(12, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_queue_time", 2419200,
                                                 7862400, 604800);
  });
}

double APMRemoteConfig::adIDCacheTime() const {
  return cachedSetting<double>(13, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.ad_id_cache_time", 1, 86400, 0);
  });
}

bool APMRemoteConfig::isIdentifierForVendorCollectionEnabled() const {
  return cachedSetting<int64_t>(14, [this] {
           return intValueFromCacheWithKey(
               "measurement.identity.identifier_for_vendor_collection_enabled", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isIAPSubscriptionNonConsumableReportEnabled() const {
  return cachedSetting<int64_t>(15, [this] {
           return intValueFromCacheWithKey(
               "measurement.event.beta_iap_subscription_nonconsumable_report", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isIAPIntroductoryOfferEnabled() const {
  return cachedSetting<int64_t>(16, [this] {
           return intValueFromCacheWithKey("measurement.event.alpha_iap_introductory_offer_enabled",
                                           1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isIAPReceiptParsingV2Enabled() const {
  return cachedSetting<int64_t>(17, [this] {
           return intValueFromCacheWithKey("measurement.event.iap_receipt_parsing_v2_enabled", 0, 1,
                                           0);
         }) == 1;
}

bool APMRemoteConfig::isIAPSubscriptionEventsEnabled() const {
  return cachedSetting<int64_t>(18, [this] {
           return intValueFromCacheWithKey("measurement.event.iap_subscription_events_enabled", 0,
                                           1, 0);
         }) == 1;
}

double APMRemoteConfig::monitoringSamplePeriod() const {
  return cachedSetting<double>(19, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.monitoring.sample_period_millis",
                                                 86400, 604800, 0);
  });
}

bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() const {
  return cachedSetting<int64_t>(20, [this] {
           return intValueFromCacheWithKey("measurement.network.background_session_enabled", 0, 1,
                                           0);
         }) == 1;
}

double APMRemoteConfig::networkTimeout() const {
  return cachedSetting<double>(21, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.network.network_timeout", 60, 3600,
                                                 30);
  });
}

double APMRemoteConfig::sessionDefaultMinimumInterval() const {
  return cachedSetting<double>(22, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_minimum_interval", 10,
                                                 86400, 0);
  });
}

double APMRemoteConfig::sessionDefaultTimeoutInterval() const {
  return cachedSetting<double>(23, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_timeout_interval",
                                                 1800, 86400, 0);
  });
}

double APMRemoteConfig::sessionEventUserEngagementInterval() const {
  return cachedSetting<double>(24, [this] {
    return timeIntervalInSecondsFromCacheWithKey(
        "measurement.session.event_user_engagement_interval", 3600, 86400, 0);
  });
}

bool APMRemoteConfig::sessionIDEnabled() const {
  return cachedSetting<int64_t>(25, [this] {
           return intValueFromCacheWithKey("measurement.sessions.session_id_enabled", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::sessionImmediateStartEnabled() const {
  return cachedSetting<int64_t>(26, [this] {
           return intValueFromCacheWithKey("measurement.sessions.immediate_start_enabled", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::sessionBackgroundEnabled() const {
  return cachedSetting<int64_t>(27, [this] {
           return intValueFromCacheWithKey("measurement.sessions.background_sessions_enabled", 1, 1,
                                           0);
         }) == 1;
}

bool APMRemoteConfig::sessionNumberEnabled() const {
  return cachedSetting<int64_t>(28, [this] {
           return intValueFromCacheWithKey("measurement.sessions.session_number_enabled", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::efficientEngagementReportingEnabled() const {
  return cachedSetting<int64_t>(29, [this] {
           return intValueFromCacheWithKey(
               "measurement.collection.efficient_engagement_reporting_enabled", 0, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::redundantEngagementRemovalEnabled() const {
  return cachedSetting<int64_t>(30, [this] {
           return intValueFromCacheWithKey(
               "measurement.collection.redundant_engagement_removal_enabled", 0, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::uploadWhenAppInBackgroundEnabled() const {
  return cachedSetting<int64_t>(31, [this] {
           return intValueFromCacheWithKey(
               "measurement.upload.upload_when_app_in_background_enabled", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::parsePurchaseDataEnabled() const {
  return cachedSetting<int64_t>(32, [this] {
           return intValueFromCacheWithKey("measurement.upload.beta_parse_purchase_data_enabled", 1,
                                           1, 0);
         }) == 1;
}

bool APMRemoteConfig::dedupePurchasesEnabled() const {
  return cachedSetting<int64_t>(33, [this] {
           return intValueFromCacheWithKey("measurement.upload.dedupe_purchases_enabled", 1, 1, 0);
         }) == 1;
}

int32_t APMRemoteConfig::maxConversionsPerDay() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(34, [this] {
    return intValueFromCacheWithKey("measurement.upload.max_conversions_per_day", 500, 1000000, 0);
  }));
}

int32_t APMRemoteConfig::maxEventsPerDay() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(35, [this] {
    return intValueFromCacheWithKey("measurement.upload.max_events_per_day", 100000, 1000000, 0);
  }));
}

int32_t APMRemoteConfig::maxPublicEventsPerDay() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(36, [this] {
    return intValueFromCacheWithKey("measurement.upload.max_public_events_per_day", 50000, 1000000,
                                    0);
  }));
}

int32_t APMRemoteConfig::maxErrorEventsPerDay() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(37, [this] {
    return intValueFromCacheWithKey("measurement.upload.max_error_events_per_day", 1000, 1000000,
                                    0);
  }));
}

int32_t APMRemoteConfig::maxTrackedCurrencies() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(38, [this] {
    return intValueFromCacheWithKey("measurement.lifetimevalue.max_currency_tracked", 4, 100, 1);
  }));
}

int32_t APMRemoteConfig::maxEventsStored() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(39, [this] {
    return intValueFromCacheWithKey("measurement.store.max_stored_events_per_app", 100000, 1000000,
                                    0);
  }));
}

double APMRemoteConfig::uploadingInterval() const {
  return cachedSetting<double>(40, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.interval", 3600, 86400, 15);
  });
}

double APMRemoteConfig::uploadingInitialDelayInterval() const {
  return cachedSetting<double>(41, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.initial_upload_delay_time", 15,
                                                 86400, 1);
  });
}

int64_t APMRemoteConfig::uploadMaxBundlesLimit() const {
  return cachedSetting<int64_t>(42, [this] {
    return int64ValueFromCacheWithKey("measurement.upload.max_bundles", 100, 10000, 1);
  });
}

int64_t APMRemoteConfig::uploadMaxEventsPerBundle() const {
  return cachedSetting<int64_t>(43, [this] {
    return int64ValueFromCacheWithKey("measurement.upload.max_events_per_bundle", 1000, 1000000, 1);
  });
}

int64_t APMRemoteConfig::uploadMaxSizeLimitBytes() const {
  return cachedSetting<int64_t>(44, [this] {
    return int64ValueFromCacheWithKey("measurement.upload.max_batch_size", 65536, 10485760, 0);
  });
}

int32_t APMRemoteConfig::uploadingRetryCount() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(
      45, [this] { return intValueFromCacheWithKey("measurement.upload.retry_count", 6, 24, 1); }));
}

double APMRemoteConfig::uploadingRetryInterval() const {
  return cachedSetting<double>(46, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.retry_time", 1800, 86400, 60);
  });
}

int32_t APMRemoteConfig::maxBundlesCreatedPerIteration() const {
  // A count read through the time lookup: bounds apply after the division by
  // 1000, and the result is truncated toward zero.
  return static_cast<int32_t>(cachedSetting<int64_t>(47, [this] {
    return static_cast<int64_t>(timeIntervalInSecondsFromCacheWithKey(
        "measurement.upload.max_bundles_created_per_iteration", 100, 10000, 1));
  }));
}

int32_t APMRemoteConfig::maxRealtimeEventCountPerDay() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(48, [this] {
    return intValueFromCacheWithKey("measurement.upload.max_realtime_events_per_day", 10, 10, 0);
  }));
}

double APMRemoteConfig::uploadingDebugModeInterval() const {
  return cachedSetting<double>(49, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.debug_upload_interval", 1, 15,
                                                 1);
  });
}

double APMRemoteConfig::uploadingRealTimeInterval() const {
  return cachedSetting<double>(50, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.realtime_upload_interval", 10,
                                                 15, 10);
  });
}

bool APMRemoteConfig::blacklistInternal() const {
  return cachedSetting<int64_t>(51, [this] {
           return intValueFromCacheWithKey("measurement.upload.blacklist_internal", 0, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::blacklistPublic() const {
  return cachedSetting<int64_t>(52, [this] {
           return intValueFromCacheWithKey("measurement.upload.blacklist_public", 0, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isEventSamplingEnabled() const {
  return cachedSetting<int64_t>(53, [this] {
           return intValueFromCacheWithKey("measurement.event_sampling_enabled", 0, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isTimeZoneOffsetEnabled() const {
  return cachedSetting<int64_t>(54, [this] {
           return intValueFromCacheWithKey("measurement.sampling.time_zone_offset_enabled", 1, 1,
                                           0);
         }) == 1;
}

int32_t APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() const {
  return static_cast<int32_t>(cachedSetting<int64_t>(55, [this] {
    return intValueFromCacheWithKey("measurement.account.time_zone_offset_minutes", 0, 900, -900);
  }));
}

bool APMRemoteConfig::checksumEnabled() const {
  return cachedSetting<int64_t>(56, [this] {
           return intValueFromCacheWithKey("measurement.quality.checksum", 0, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::personalizedAdsFeatureEnabled() const {
  return cachedSetting<int64_t>(57, [this] {
           return intValueFromCacheWithKey("measurement.personalized_ads_feature_enabled", 1, 1, 0);
         }) == 1;
}

double APMRemoteConfig::remoteConfigCacheTimeInterval() const {
  return cachedSetting<double>(58, [this] {
    return timeIntervalInSecondsFromCacheWithKey("measurement.config.cache_time", 3600, 86400, 60);
  });
}

bool APMRemoteConfig::isResetAnalyticsDataEnabled() const {
  return cachedSetting<int64_t>(59, [this] {
           return intValueFromCacheWithKey("measurement.api.reset_analytics_data", 1, 1, 0);
         }) == 1;
}

bool APMRemoteConfig::isScreenViewReporterDelegateEnabled() const {
  return cachedSetting<int64_t>(60, [this] {
           return intValueFromCacheWithKey("measurement.screen.rudivoze_performance_delegate", 1, 1,
                                           0);
         }) == 1;
}
