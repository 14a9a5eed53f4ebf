/*
 * Turns the raw key and value entries of the remote configuration into typed, bounded settings.
 * Each getter names one row of a compile-time table; setting() picks the lookup that fits the
 * row's kind, and cachedSetting() repeats the getter's last answer while the cache generation
 * stands still. Otherwise the lookup goes to the shared cache, where a number counts as already
 * resolved and a string is parsed, converted, checked against the row's bounds and written back as
 * a number. Missing, unparsable and out-of-bounds entries resolve to the row's default, which is
 * written back as well. setCachedValueByRemoteConfigKeys() replaces the contents, and with them
 * all earlier resolutions.
 */
#include "measurement/runtime/APMRemoteConfig.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "measurement/runtime/APMDecimalNumber.h"
#include "measurement/runtime/APMMonitor.h"

namespace {

// Widens to long double so that signed, unsigned and floating values can be compared with one
// another. Integers are read through their own accessors because a detour through double would
// round those above 2^53, such as 9007199254740993; how much long double itself keeps depends on
// the platform.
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

// Converts to T without the undefined behaviour of an out-of-range cast: values beyond the range
// stop at the nearest limit, NaN gives 0 and fractions are cut toward zero. For int32_t,
// 3000000000 gives 2147483647 and -2.9 gives -2.
template <class T>
T saturated(const os::Value& v) {
  // Signed integers are compared as integers, so a 64-bit value passes through with no
  // floating-point rounding.
  if (v.type() == os::Value::Type::Integer) {
    const int64_t n = v.asInt64();
    if (n < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
    if (n > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return static_cast<T>(n);
  }
  const long double d = numericValue(v);
  if (std::isnan(static_cast<double>(d))) return 0;
  // The comparisons include the limits themselves. Where long double is no wider than double, the
  // largest int64_t rounds up to 2^63, and a plain greater-than test would let 2^63 reach the cast
  // below, which cannot hold it.
  if (d <= static_cast<long double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (d >= static_cast<long double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(d);
}

// 2^63 is a power of two and so exact in any binary floating type, unlike the largest int64_t. It
// serves as an exclusive upper limit, while its negative is itself a valid int64_t.
constexpr long double kTwoTo63 = 9223372036854775808.0L;

// The settings: each row gives a setting's server key, its kind, its default
// and its bounds (seconds for Time and Count, compared after the milliseconds
// conversion). A row is named after its getter; its index is also the index
// of the getter's cache slot.
namespace remote_setting {

// Flag: a 32-bit setting that is on when it resolves to 1. Int: a 32-bit
// count. Int64: a 64-bit count. Time: milliseconds from the server, answered
// in seconds. Count: a 32-bit count read through the time lookup (bounds
// apply after the division by 1000; the result is truncated toward zero).
enum class Kind { Flag, Int, Int64, Time, Count };

// Unscoped, so that a row converts to std::size_t and can be a template argument or an array
// index. A new setting needs its enumerator here and its table row at the same position.
enum Row : std::size_t {
  uploadingBackoffInterval,
  isSearchAdReporterEnabled,
  maxAudienceCount,
  maxFiltersPerAudience,
  maxFilterResultCount,
  maxParametersPerFilter,
  isAudienceDynamicFiltersEnabled,
  isAudienceSequenceFiltersEnabled,
  isAudienceScopedFiltersEnabled,
  isSessionScopedEventAggregatesEnabled,
  isSessionScopedUserEngagementEnabled,
  databaseDeleteStaleBundlesInterval,
  maxQueueTime,
  adIDCacheTime,
  isIdentifierForVendorCollectionEnabled,
  isIAPSubscriptionNonConsumableReportEnabled,
  isIAPIntroductoryOfferEnabled,
  isIAPReceiptParsingV2Enabled,
  isIAPSubscriptionEventsEnabled,
  monitoringSamplePeriod,
  isNetworkBackgroundSessionEnabled,
  networkTimeout,
  sessionDefaultMinimumInterval,
  sessionDefaultTimeoutInterval,
  sessionEventUserEngagementInterval,
  sessionIDEnabled,
  sessionImmediateStartEnabled,
  sessionBackgroundEnabled,
  sessionNumberEnabled,
  efficientEngagementReportingEnabled,
  redundantEngagementRemovalEnabled,
  uploadWhenAppInBackgroundEnabled,
  parsePurchaseDataEnabled,
  dedupePurchasesEnabled,
  maxConversionsPerDay,
  maxEventsPerDay,
  maxPublicEventsPerDay,
  maxErrorEventsPerDay,
  maxTrackedCurrencies,
  maxEventsStored,
  uploadingInterval,
  uploadingInitialDelayInterval,
  uploadMaxBundlesLimit,
  uploadMaxEventsPerBundle,
  uploadMaxSizeLimitBytes,
  uploadingRetryCount,
  uploadingRetryInterval,
  maxBundlesCreatedPerIteration,
  maxRealtimeEventCountPerDay,
  uploadingDebugModeInterval,
  uploadingRealTimeInterval,
  blacklistInternal,
  blacklistPublic,
  isEventSamplingEnabled,
  isTimeZoneOffsetEnabled,
  analyticsAccountTimeZoneOffsetMinutes,
  checksumEnabled,
  personalizedAdsFeatureEnabled,
  remoteConfigCacheTimeInterval,
  isResetAnalyticsDataEnabled,
  isScreenViewReporterDelegateEnabled,
  // Stays last: its value is the number of settings, which tableWellFormed() compares with the
  // length of the table.
  kRowCount
};

// All numbers are doubles so that one row type serves every kind; setting() casts them to the
// kind's integer type. For Time, default and bounds are in seconds although the server sends
// milliseconds: a maximum of 86400 admits a server value up to 86400000.
struct Setting {
  const char* key;
  Kind kind;
  double defaultValue;
  double minimum;
  double maximum;
  Row row;
};

// Both bounds are inclusive. A value outside them is replaced by the default, not moved to the
// nearer bound, so widening or narrowing a bound also changes which server values fall back to the
// default.
constexpr Setting kTable[] = {
    {"measurement.upload.backoff_period", Kind::Time, 43200, 3600, 604800,
     uploadingBackoffInterval},
    {"measurement.search_ad_enabled", Kind::Flag, 1, 0, 1, isSearchAdReporterEnabled},
    {"measurement.audience.max_count", Kind::Int, 50, 0, 500, maxAudienceCount},
    {"measurement.audience.filter_max_count_per_audience", Kind::Int, 10, 0, 100,
     maxFiltersPerAudience},
    {"measurement.audience.filter_result_max_count", Kind::Int, 200, 0, 2000, maxFilterResultCount},
    {"measurement.audience.parameter_max_count_filter", Kind::Int, 25, 0, 250,
     maxParametersPerFilter},
    {"measurement.audience.dynamic_filters", Kind::Flag, 1, 0, 1, isAudienceDynamicFiltersEnabled},
    {"measurement.audience.sequence_filters", Kind::Flag, 1, 0, 1,
     isAudienceSequenceFiltersEnabled},
    {"measurement.audience.scoped_filters", Kind::Flag, 0, 0, 1, isAudienceScopedFiltersEnabled},
    {"measurement.audience.session_scoped_event_aggregates", Kind::Flag, 0, 0, 1,
     isSessionScopedEventAggregatesEnabled},
    {"measurement.audience.session_scoped_user_engagement", Kind::Flag, 0, 0, 1,
     isSessionScopedUserEngagementEnabled},
    {"measurement.upload.stale_data_deletion_interval", Kind::Time, 86400, 3600, 604800,
     databaseDeleteStaleBundlesInterval},
    {"measurement.upload.max_queue_time", Kind::Time, 2419200, 604800, 7862400, maxQueueTime},
    {"measurement.ad_id_cache_time", Kind::Time, 1, 0, 86400, adIDCacheTime},
    {"measurement.identity.identifier_for_vendor_collection_enabled", Kind::Flag, 1, 0, 1,
     isIdentifierForVendorCollectionEnabled},
    {"measurement.event.beta_iap_subscription_nonconsumable_report", Kind::Flag, 1, 0, 1,
     isIAPSubscriptionNonConsumableReportEnabled},
    {"measurement.event.alpha_iap_introductory_offer_enabled", Kind::Flag, 1, 0, 1,
     isIAPIntroductoryOfferEnabled},
    {"measurement.event.iap_receipt_parsing_v2_enabled", Kind::Flag, 0, 0, 1,
     isIAPReceiptParsingV2Enabled},
    {"measurement.event.iap_subscription_events_enabled", Kind::Flag, 0, 0, 1,
     isIAPSubscriptionEventsEnabled},
    {"measurement.monitoring.sample_period_millis", Kind::Time, 86400, 0, 604800,
     monitoringSamplePeriod},
    {"measurement.network.background_session_enabled", Kind::Flag, 0, 0, 1,
     isNetworkBackgroundSessionEnabled},
    {"measurement.network.network_timeout", Kind::Time, 60, 30, 3600, networkTimeout},
    {"measurement.session.default_minimum_interval", Kind::Time, 10, 0, 86400,
     sessionDefaultMinimumInterval},
    {"measurement.session.default_timeout_interval", Kind::Time, 1800, 0, 86400,
     sessionDefaultTimeoutInterval},
    {"measurement.session.event_user_engagement_interval", Kind::Time, 3600, 0, 86400,
     sessionEventUserEngagementInterval},
    {"measurement.sessions.session_id_enabled", Kind::Flag, 1, 0, 1, sessionIDEnabled},
    {"measurement.sessions.immediate_start_enabled", Kind::Flag, 1, 0, 1,
     sessionImmediateStartEnabled},
    {"measurement.sessions.background_sessions_enabled", Kind::Flag, 1, 0, 1,
     sessionBackgroundEnabled},
    {"measurement.sessions.session_number_enabled", Kind::Flag, 1, 0, 1, sessionNumberEnabled},
    {"measurement.collection.efficient_engagement_reporting_enabled", Kind::Flag, 0, 0, 1,
     efficientEngagementReportingEnabled},
    {"measurement.collection.redundant_engagement_removal_enabled", Kind::Flag, 0, 0, 1,
     redundantEngagementRemovalEnabled},
    {"measurement.upload.upload_when_app_in_background_enabled", Kind::Flag, 1, 0, 1,
     uploadWhenAppInBackgroundEnabled},
    {"measurement.upload.beta_parse_purchase_data_enabled", Kind::Flag, 1, 0, 1,
     parsePurchaseDataEnabled},
    {"measurement.upload.dedupe_purchases_enabled", Kind::Flag, 1, 0, 1, dedupePurchasesEnabled},
    {"measurement.upload.max_conversions_per_day", Kind::Int, 500, 0, 1000000,
     maxConversionsPerDay},
    {"measurement.upload.max_events_per_day", Kind::Int, 100000, 0, 1000000, maxEventsPerDay},
    {"measurement.upload.max_public_events_per_day", Kind::Int, 50000, 0, 1000000,
     maxPublicEventsPerDay},
    {"measurement.upload.max_error_events_per_day", Kind::Int, 1000, 0, 1000000,
     maxErrorEventsPerDay},
    {"measurement.lifetimevalue.max_currency_tracked", Kind::Int, 4, 1, 100, maxTrackedCurrencies},
    {"measurement.store.max_stored_events_per_app", Kind::Int, 100000, 0, 1000000, maxEventsStored},
    {"measurement.upload.interval", Kind::Time, 3600, 15, 86400, uploadingInterval},
    {"measurement.upload.initial_upload_delay_time", Kind::Time, 15, 1, 86400,
     uploadingInitialDelayInterval},
    {"measurement.upload.max_bundles", Kind::Int64, 100, 1, 10000, uploadMaxBundlesLimit},
    {"measurement.upload.max_events_per_bundle", Kind::Int64, 1000, 1, 1000000,
     uploadMaxEventsPerBundle},
    {"measurement.upload.max_batch_size", Kind::Int64, 65536, 0, 10485760, uploadMaxSizeLimitBytes},
    {"measurement.upload.retry_count", Kind::Int, 6, 1, 24, uploadingRetryCount},
    {"measurement.upload.retry_time", Kind::Time, 1800, 60, 86400, uploadingRetryInterval},
    {"measurement.upload.max_bundles_created_per_iteration", Kind::Count, 100, 1, 10000,
     maxBundlesCreatedPerIteration},
    {"measurement.upload.max_realtime_events_per_day", Kind::Int, 10, 0, 10,
     maxRealtimeEventCountPerDay},
    {"measurement.upload.debug_upload_interval", Kind::Time, 1, 1, 15, uploadingDebugModeInterval},
    {"measurement.upload.realtime_upload_interval", Kind::Time, 10, 10, 15,
     uploadingRealTimeInterval},
    {"measurement.upload.blacklist_internal", Kind::Flag, 0, 0, 1, blacklistInternal},
    {"measurement.upload.blacklist_public", Kind::Flag, 0, 0, 1, blacklistPublic},
    {"measurement.event_sampling_enabled", Kind::Flag, 0, 0, 1, isEventSamplingEnabled},
    {"measurement.sampling.time_zone_offset_enabled", Kind::Flag, 1, 0, 1, isTimeZoneOffsetEnabled},
    {"measurement.account.time_zone_offset_minutes", Kind::Int, 0, -900, 900,
     analyticsAccountTimeZoneOffsetMinutes},
    {"measurement.quality.checksum", Kind::Flag, 0, 0, 1, checksumEnabled},
    {"measurement.personalized_ads_feature_enabled", Kind::Flag, 1, 0, 1,
     personalizedAdsFeatureEnabled},
    {"measurement.config.cache_time", Kind::Time, 3600, 60, 86400, remoteConfigCacheTimeInterval},
    {"measurement.api.reset_analytics_data", Kind::Flag, 1, 0, 1, isResetAnalyticsDataEnabled},
    {"measurement.screen.rudivoze_performance_delegate", Kind::Flag, 1, 0, 1,
     isScreenViewReporterDelegateEnabled},
};

// Every row stands at its own index, its default lies within its bounds, a
// flag's bounds are 0 and 1, and the integer kinds hold whole numbers of their
// width.
constexpr bool wellFormed(const Setting& s, std::size_t index) {
  // The range test comes before the cast to int64_t, because casting a double that does not fit is
  // not allowed in a constant expression. The round trip through the integer then exposes
  // fractions: 2.5 comes back as 2 and is refused.
  const auto whole = [&s](double limit) {
    for (double v : {s.defaultValue, s.minimum, s.maximum}) {
      if (!(v >= -limit && v <= limit) || v != static_cast<double>(static_cast<int64_t>(v))) {
        return false;
      }
    }
    return true;
  };
  // The bounds test is written as a negation so that a NaN in any of the three numbers also fails
  // it.
  if (s.row != index || !(s.minimum <= s.defaultValue && s.defaultValue <= s.maximum)) {
    return false;
  }
  switch (s.kind) {
    case Kind::Flag:
      // With a limit of 1 and the bounds fixed at 0 and 1, a whole default can only be 0 or 1.
      return s.minimum == 0 && s.maximum == 1 && whole(1);
    case Kind::Int:
      return whole(std::numeric_limits<int32_t>::max());
    case Kind::Int64:
      return whole(9007199254740992.0);  // 2^53: every whole double up to it is exact
    case Kind::Time:
    // Fractions are allowed here, since these kinds are looked up as double seconds; Count is cut
    // to an integer only after the lookup.
    case Kind::Count:
      return true;
  }
  return false;
}

// A row left out in the middle shifts the next one off its index and fails in the loop. A row left
// out at the end shifts nothing, and only the final size comparison catches it.
constexpr bool tableWellFormed() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (!wellFormed(kTable[i], i)) return false;
  }
  return std::size(kTable) == kRowCount;
}
// Checked while compiling, so the getters can use an enumerator as the index of both table and
// slot without a check at run time.
static_assert(tableWellFormed());

// A setting's answer: it converts to the type its kind gives and to no other,
// so a getter declared with another type does not build.
template <class T>
struct Answer {
  T value;
  template <class U>
  requires std::same_as<U, T>
  operator U() const { return value; }
};

}  // namespace remote_setting

}  // namespace

// A getter's last answer, kept with the cache generation it was read under
// (a sequence lock: readers never wait, a torn read is retried the slow way).
struct APMRemoteConfig::Slot {
  // Even while the slot is at rest, odd while a writer is changing the other two fields. Each
  // write adds 2 in total, which lets a reader notice a write that began and ended during its
  // read.
  std::atomic<uint64_t> sequence{0};
  // Starts at the largest value rather than 0, so that an untouched slot is not taken for an
  // answer read under generation 0.
  std::atomic<uint64_t> generation{UINT64_MAX};
  // The eight raw bytes of an int64_t or a double; which one is settled by the type the row's
  // getter passes to cachedSetting().
  std::atomic<uint64_t> bits{0};
};

// The static local is initialised once, even when several threads make the first call. The shared
// pointer lives on the heap and is not deleted, so the instance outlives static destruction and
// late callers at exit still find it.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
  static const std::shared_ptr<APMRemoteConfig>* instance =
      new std::shared_ptr<APMRemoteConfig>(std::make_shared<APMRemoteConfig>());
  return *instance;
}

// One slot is allocated per table row, so a row's index is in range for slots_ as well.
APMRemoteConfig::APMRemoteConfig()
    : cache_(std::make_shared<VARUvireroRodovezozo>()),
      slots_(new Slot[std::size(remote_setting::kTable)]) {}
APMRemoteConfig::~APMRemoteConfig() = default;

std::shared_ptr<VARUvireroRodovezozo> APMRemoteConfig::cachedValueByRemoteConfigKeys() const {
  return cache_;
}

// Copies the contents into the existing cache instead of adopting the given object; null empties
// it. Pointers handed out earlier keep showing the live cache, and the slots' stamps stay
// comparable, since they count generations of this one object. Another object's counter could
// happen to equal an old stamp and revive a stale answer.
void APMRemoteConfig::setCachedValueByRemoteConfigKeys(
    std::shared_ptr<VARUvireroRodovezozo> cache) {
  cache_->setDictionary(cache ? cache->dictionary() : os::Dictionary{});
}

// Accepts a string only when the whole of it is a decimal number. Text without a point becomes an
// int64_t and keeps all its digits; text with a point becomes a double. Anything else, including
// an integer too large for 64 bits, yields nothing, which the caller turns into the default.
std::optional<os::Value> APMRemoteConfig::numberFromString(const os::Value& value) {
  const std::string* text = value.getString();
  if (!text || !APMDecimalNumberRegex(*text)) return std::nullopt;
  std::string_view s = *text;
  // std::from_chars takes a leading minus but not a leading plus, so the plus has to go first.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.find('.') == std::string_view::npos) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // out of range
    return os::Value(n);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Comparing end with the end of the text refuses trailing characters, since from_chars reports
  // success once it has read a valid prefix.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  // Outside the signed 64-bit range the integer value would be undefined.
  if (static_cast<long double>(d) < -kTwoTo63 || static_cast<long double>(d) >= kTwoTo63) {
    return std::nullopt;
  }
  return os::Value(d);
}

// Cuts to whole milliseconds first and then divides as double: 1500 gives 1.5, and 1500.9 gives
// 1.5 too. Nothing in gives nothing out, so a failed parse can be passed straight through.
std::optional<os::Value> APMRemoteConfig::millisecondsToSeconds(
    const std::optional<os::Value>& number) {
  if (!number) return std::nullopt;
  const long double v = numericValue(*number);
  // The comparisons are negated so that NaN, which fails both, is refused. Values of 2^63 and
  // above are refused here as well; otherwise saturated() would quietly turn them into the largest
  // int64_t.
  if (!(v > -kTwoTo63 - 1) || !(v < kTwoTo63)) return std::nullopt;
  const int64_t millis = saturated<int64_t>(*number);
  return os::Value(static_cast<double>(millis) / 1000.0);
}

// Stores the value and hands it back, so a lookup can resolve and return in one step. A missing
// value, a null value or an empty key is logged and leaves the cache untouched.
std::optional<os::Value> APMRemoteConfig::cacheValue(const std::optional<os::Value>& value,
                                                     std::string_view key) const {
  if (!value || value->isNull() || key.empty()) {
    APMMonitor::shared()->logWithLevel(4, 29019, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  cache_->setObject(*value, key);
  return value;
}

// Resolves one entry, by default and bounds in the unit that holds after conversion. For the
// upload interval (default 3600, bounds 15 to 86400), the string 7200000 becomes 7200 seconds and
// is kept, while 5000 becomes 5, lies below 15 and gives 3600. Nothing is returned only for an
// empty key or a null default.
std::optional<os::Value> APMRemoteConfig::numberFromCacheWithKey(
    std::string_view key, const os::Value& defaultValue, const std::optional<os::Value>& maxValue,
    const std::optional<os::Value>& minValue, Conversion block) const {
  if (key.empty()) {
    APMMonitor::shared()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  os::Value entry = cache_->objectForKey(key);
  // The default skips the conversion because it is already in the answer's unit; dividing it by
  // 1000 would make an hour 3.6 seconds.
  if (entry.isNull()) return cacheValue(defaultValue, key);
  // Must come before any conversion. A number here is normally the result of an earlier call,
  // already in seconds for a time, and converting it again would divide by 1000 on every read. It
  // is therefore also returned without a bounds check.
  if (entry.isNumber()) return entry;

  std::optional<os::Value> number;
  if (entry.isString()) {
    number = numberFromString(entry);
  } else {
    // An entry that is neither number nor string is logged once per stored value: number stays
    // empty, and the default written below takes the entry's place.
    APMMonitor::shared()->logWithLevel(1, 29018, "Cannot parse number from non-string", entry);
  }
  if (block) number = block(number);

  os::Value chosen = defaultValue;
  if (number) {
    // Compared after the conversion, with both bounds inclusive. A bound that is not given does
    // not restrict.
    const long double v = numericValue(*number);
    const bool belowMin = minValue && v < numericValue(*minValue);
    const bool aboveMax = maxValue && v > numericValue(*maxValue);
    if (!belowMin && !aboveMax) chosen = *number;
  }
  return cacheValue(chosen, key);
}

// Shortcut for entries already resolved to a number. It gives what numberFromCacheWithKey() would
// return for them, without first building values for the default and bounds. When it returns
// false, the output must not be used.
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

// Without bounds, any string that numberFromString() accepts is taken, and the default serves only
// for missing or unparsable entries.
int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key,
                                                    int64_t defaultValue) const {
  auto n = numberFromCacheWithKey(key, os::Value(defaultValue), std::nullopt, std::nullopt);
  return n ? saturated<int64_t>(*n) : 0;
}

// Default and bounds are in seconds, and only a string entry passes through
// millisecondsToSeconds(). An empty key answers 0.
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
T APMRemoteConfig::cachedSetting(std::size_t slotIndex, const std::function<T()>& lookup) const {
  // The slot holds exactly eight bytes, so callers widen smaller answers to int64_t before they
  // come here.
  static_assert(sizeof(T) == sizeof(uint64_t));
  Slot& slot = slots_[slotIndex];
  // Read before the lookup, so the answer is stamped with the generation it started from. If the
  // cache changes at any later point, the stamp no longer matches and the slot is passed over.
  const uint64_t generation = cache_->generation();
  const uint64_t s1 = slot.sequence.load(std::memory_order_acquire);
  // An odd sequence means a write is under way; the reader does not wait for it and does the
  // lookup instead.
  if ((s1 & 1) == 0) {
    const uint64_t stamped = slot.generation.load(std::memory_order_relaxed);
    const uint64_t bits = slot.bits.load(std::memory_order_relaxed);
    // Keeps the second read of the sequence from moving ahead of the two reads above. Without it a
    // half-written pair of stamp and bits could pass the check.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.sequence.load(std::memory_order_relaxed) == s1 && stamped == generation) {
      T value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
  // Runs without the write mutex held. For a setting not yet resolved, the first call writes the
  // number to the cache and so changes the generation, the second finds the number and fills the
  // slot, and the third is answered from the slot.
  const T value = lookup();
  // Kept only when the cache did not change meanwhile (the lookup's own first
  // resolution changes it: the next lookup is then kept).
  if (cache_->generation() == generation) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Serialises writers only, since two at once would break the odd and even rule. A slow writer
    // may still replace a newer answer with an older one, but its old stamp then fails to match
    // and costs just another lookup.
    std::lock_guard lock(slotWriteMutex_);
    const uint64_t s = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(s + 1, std::memory_order_relaxed);
    // Makes the odd sequence visible no later than the new stamp and bits. The release store at
    // the end does the same for the even one, so a reader that sees it also sees both fields
    // complete.
    std::atomic_thread_fence(std::memory_order_release);
    slot.generation.store(generation, std::memory_order_relaxed);
    slot.bits.store(bits, std::memory_order_relaxed);
    slot.sequence.store(s + 2, std::memory_order_release);
  }
  return value;
}

// The branch is chosen while compiling, so each row instantiates one lookup. The casts of default
// and bounds to integers lose nothing, because wellFormed() has checked that they are whole and
// fit.
template <std::size_t Row>
auto APMRemoteConfig::setting() const {
  using remote_setting::Answer;
  using remote_setting::Kind;
  static constexpr const remote_setting::Setting& s = remote_setting::kTable[Row];
  if constexpr (s.kind == Kind::Flag || s.kind == Kind::Int) {
    const int64_t value = cachedSetting<int64_t>(Row, [this] {
      return intValueFromCacheWithKey(s.key, static_cast<int32_t>(s.defaultValue),
                                      static_cast<int32_t>(s.maximum),
                                      static_cast<int32_t>(s.minimum));
    });
    if constexpr (s.kind == Kind::Flag) {
      // Only 1 is on. The string 0.5 is within the bounds but is cut to 0, so it reads as off; 2
      // is out of bounds and gives the row's default, which may be on.
      return Answer<bool>{value == 1};
    } else {
      return Answer<int32_t>{static_cast<int32_t>(value)};
    }
  } else if constexpr (s.kind == Kind::Int64) {
    return Answer<int64_t>{cachedSetting<int64_t>(Row, [this] {
      return int64ValueFromCacheWithKey(s.key, static_cast<int64_t>(s.defaultValue),
                                        static_cast<int64_t>(s.maximum),
                                        static_cast<int64_t>(s.minimum));
    })};
  } else if constexpr (s.kind == Kind::Time) {
    return Answer<double>{cachedSetting<double>(Row, [this] {
      return timeIntervalInSecondsFromCacheWithKey(s.key, s.defaultValue, s.maximum, s.minimum);
    })};
  } else {
    // The server's number is divided by 1000 before the bounds apply: with bounds 1 to 10000 and
    // default 100, 50000 answers 50, 1500 answers 1, and 50 becomes 0.05 and answers 100.
    static_assert(s.kind == Kind::Count);
    return Answer<int32_t>{static_cast<int32_t>(cachedSetting<int64_t>(Row, [this] {
      return static_cast<int64_t>(
          timeIntervalInSecondsFromCacheWithKey(s.key, s.defaultValue, s.maximum, s.minimum));
    }))};
  }
}

// ---- The getters: one row each ----

double APMRemoteConfig::uploadingBackoffInterval() const {
  // The lower bound is inclusive: 3600000 from the server answers 3600 seconds, while 3599000
  // falls below it and answers the default of 43200.
  return setting<remote_setting::uploadingBackoffInterval>();
}
bool APMRemoteConfig::isSearchAdReporterEnabled() const {
  return setting<remote_setting::isSearchAdReporterEnabled>();
}
int32_t APMRemoteConfig::maxAudienceCount() const {
  return setting<remote_setting::maxAudienceCount>();
}
int32_t APMRemoteConfig::maxFiltersPerAudience() const {
  return setting<remote_setting::maxFiltersPerAudience>();
}
int32_t APMRemoteConfig::maxFilterResultCount() const {
  return setting<remote_setting::maxFilterResultCount>();
}
int32_t APMRemoteConfig::maxParametersPerFilter() const {
  return setting<remote_setting::maxParametersPerFilter>();
}
bool APMRemoteConfig::isAudienceDynamicFiltersEnabled() const {
  return setting<remote_setting::isAudienceDynamicFiltersEnabled>();
}
bool APMRemoteConfig::isAudienceSequenceFiltersEnabled() const {
  return setting<remote_setting::isAudienceSequenceFiltersEnabled>();
}
bool APMRemoteConfig::isAudienceScopedFiltersEnabled() const {
  return setting<remote_setting::isAudienceScopedFiltersEnabled>();
}
bool APMRemoteConfig::isSessionScopedEventAggregatesEnabled() const {
  return setting<remote_setting::isSessionScopedEventAggregatesEnabled>();
}
bool APMRemoteConfig::isSessionScopedUserEngagementEnabled() const {
  return setting<remote_setting::isSessionScopedUserEngagementEnabled>();
}
double APMRemoteConfig::databaseDeleteStaleBundlesInterval() const {
  return setting<remote_setting::databaseDeleteStaleBundlesInterval>();
}
// In days, the default is 28 and the bounds are 7 and 91.
double APMRemoteConfig::maxQueueTime() const {
  return setting<remote_setting::maxQueueTime>();
}
// Zero is within the bounds, so callers must be ready for an interval of 0.
double APMRemoteConfig::adIDCacheTime() const {
  return setting<remote_setting::adIDCacheTime>();
}
bool APMRemoteConfig::isIdentifierForVendorCollectionEnabled() const {
  return setting<remote_setting::isIdentifierForVendorCollectionEnabled>();
}
bool APMRemoteConfig::isIAPSubscriptionNonConsumableReportEnabled() const {
  return setting<remote_setting::isIAPSubscriptionNonConsumableReportEnabled>();
}
bool APMRemoteConfig::isIAPIntroductoryOfferEnabled() const {
  return setting<remote_setting::isIAPIntroductoryOfferEnabled>();
}
bool APMRemoteConfig::isIAPReceiptParsingV2Enabled() const {
  return setting<remote_setting::isIAPReceiptParsingV2Enabled>();
}
bool APMRemoteConfig::isIAPSubscriptionEventsEnabled() const {
  return setting<remote_setting::isIAPSubscriptionEventsEnabled>();
}
// The answer is in seconds although the key speaks of milliseconds: 60000 gives 60.
double APMRemoteConfig::monitoringSamplePeriod() const {
  return setting<remote_setting::monitoringSamplePeriod>();
}
bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() const {
  return setting<remote_setting::isNetworkBackgroundSessionEnabled>();
}
// A server value of 15000 is 15 seconds, below the minimum of 30, and answers the default of 60
// rather than 30.
double APMRemoteConfig::networkTimeout() const {
  return setting<remote_setting::networkTimeout>();
}
double APMRemoteConfig::sessionDefaultMinimumInterval() const {
  return setting<remote_setting::sessionDefaultMinimumInterval>();
}
double APMRemoteConfig::sessionDefaultTimeoutInterval() const {
  return setting<remote_setting::sessionDefaultTimeoutInterval>();
}
double APMRemoteConfig::sessionEventUserEngagementInterval() const {
  return setting<remote_setting::sessionEventUserEngagementInterval>();
}
bool APMRemoteConfig::sessionIDEnabled() const {
  return setting<remote_setting::sessionIDEnabled>();
}
bool APMRemoteConfig::sessionImmediateStartEnabled() const {
  return setting<remote_setting::sessionImmediateStartEnabled>();
}
bool APMRemoteConfig::sessionBackgroundEnabled() const {
  return setting<remote_setting::sessionBackgroundEnabled>();
}
bool APMRemoteConfig::sessionNumberEnabled() const {
  return setting<remote_setting::sessionNumberEnabled>();
}
bool APMRemoteConfig::efficientEngagementReportingEnabled() const {
  return setting<remote_setting::efficientEngagementReportingEnabled>();
}
bool APMRemoteConfig::redundantEngagementRemovalEnabled() const {
  return setting<remote_setting::redundantEngagementRemovalEnabled>();
}
bool APMRemoteConfig::uploadWhenAppInBackgroundEnabled() const {
  return setting<remote_setting::uploadWhenAppInBackgroundEnabled>();
}
bool APMRemoteConfig::parsePurchaseDataEnabled() const {
  return setting<remote_setting::parsePurchaseDataEnabled>();
}
bool APMRemoteConfig::dedupePurchasesEnabled() const {
  return setting<remote_setting::dedupePurchasesEnabled>();
}
int32_t APMRemoteConfig::maxConversionsPerDay() const {
  return setting<remote_setting::maxConversionsPerDay>();
}
int32_t APMRemoteConfig::maxEventsPerDay() const {
  return setting<remote_setting::maxEventsPerDay>();
}
int32_t APMRemoteConfig::maxPublicEventsPerDay() const {
  return setting<remote_setting::maxPublicEventsPerDay>();
}
int32_t APMRemoteConfig::maxErrorEventsPerDay() const {
  return setting<remote_setting::maxErrorEventsPerDay>();
}
// The minimum is 1, so a server value of 0 cannot switch this off; it answers the default of 4.
int32_t APMRemoteConfig::maxTrackedCurrencies() const {
  return setting<remote_setting::maxTrackedCurrencies>();
}
int32_t APMRemoteConfig::maxEventsStored() const {
  return setting<remote_setting::maxEventsStored>();
}
double APMRemoteConfig::uploadingInterval() const {
  return setting<remote_setting::uploadingInterval>();
}
double APMRemoteConfig::uploadingInitialDelayInterval() const {
  return setting<remote_setting::uploadingInitialDelayInterval>();
}
int64_t APMRemoteConfig::uploadMaxBundlesLimit() const {
  return setting<remote_setting::uploadMaxBundlesLimit>();
}
int64_t APMRemoteConfig::uploadMaxEventsPerBundle() const {
  return setting<remote_setting::uploadMaxEventsPerBundle>();
}
// Ranges from 0 to 10485760 (10 times 1024 times 1024), with 65536 as the default; 0 is a possible
// answer.
int64_t APMRemoteConfig::uploadMaxSizeLimitBytes() const {
  return setting<remote_setting::uploadMaxSizeLimitBytes>();
}
int32_t APMRemoteConfig::uploadingRetryCount() const {
  return setting<remote_setting::uploadingRetryCount>();
}
double APMRemoteConfig::uploadingRetryInterval() const {
  return setting<remote_setting::uploadingRetryInterval>();
}
int32_t APMRemoteConfig::maxBundlesCreatedPerIteration() const {
  return setting<remote_setting::maxBundlesCreatedPerIteration>();
}
// The default equals the maximum, so the server can only lower this: 3 answers 3, and 20 answers
// 10.
int32_t APMRemoteConfig::maxRealtimeEventCountPerDay() const {
  return setting<remote_setting::maxRealtimeEventCountPerDay>();
}
double APMRemoteConfig::uploadingDebugModeInterval() const {
  return setting<remote_setting::uploadingDebugModeInterval>();
}
// The default is the minimum, so a value that is too large drops to the shortest interval: 20000
// is 20 seconds, above 15, and answers 10.
double APMRemoteConfig::uploadingRealTimeInterval() const {
  return setting<remote_setting::uploadingRealTimeInterval>();
}
bool APMRemoteConfig::blacklistInternal() const {
  return setting<remote_setting::blacklistInternal>();
}
bool APMRemoteConfig::blacklistPublic() const {
  return setting<remote_setting::blacklistPublic>();
}
bool APMRemoteConfig::isEventSamplingEnabled() const {
  return setting<remote_setting::isEventSamplingEnabled>();
}
bool APMRemoteConfig::isTimeZoneOffsetEnabled() const {
  return setting<remote_setting::isTimeZoneOffsetEnabled>();
}
// The bounds admit negative offsets, up to 15 hours either way. Anything beyond, such as 1000,
// answers 0.
int32_t APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() const {
  return setting<remote_setting::analyticsAccountTimeZoneOffsetMinutes>();
}
bool APMRemoteConfig::checksumEnabled() const {
  return setting<remote_setting::checksumEnabled>();
}
bool APMRemoteConfig::personalizedAdsFeatureEnabled() const {
  return setting<remote_setting::personalizedAdsFeatureEnabled>();
}
// Lies between 60 and 86400 seconds; 30000 from the server is 30 seconds and answers the default
// of 3600.
double APMRemoteConfig::remoteConfigCacheTimeInterval() const {
  return setting<remote_setting::remoteConfigCacheTimeInterval>();
}
bool APMRemoteConfig::isResetAnalyticsDataEnabled() const {
  return setting<remote_setting::isResetAnalyticsDataEnabled>();
}
bool APMRemoteConfig::isScreenViewReporterDelegateEnabled() const {
  return setting<remote_setting::isScreenViewReporterDelegateEnabled>();
}
