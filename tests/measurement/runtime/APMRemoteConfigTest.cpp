/*
 * Checks how server-sent configuration texts become typed settings. A table pairs each key with
 * its default, its bounds and the getter that reads it, and loops over that table feed texts
 * through configWith() and compare the getter's answer. A text that parses and lies within the
 * bounds is used; otherwise the default is answered, not the nearest bound. Server texts and
 * resolved numbers share one cache, so a value is parsed at its first lookup and then kept until
 * the cache entry or the whole cache is replaced. Further cases cover logging, locales and
 * concurrent lookups.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "os/foundation/Container.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

// Decides which text the server would send and which bound checks apply. Flag, Int and Int64 are
// sent as they are. Time is sent in milliseconds and read in seconds. Count is a plain number that
// goes through the time lookup, so it is divided by 1000 as well: "5000" reads as 5.
enum class Kind { Flag, Int, Int64, Time, Count };

// One row of the table. Both bounds are inclusive and, like the default, are in the unit the
// getter returns, not the unit the server sends.
struct Setting {
  const char* key;
  Kind kind;
  double defaultValue;  // seconds for Time
  double minimum;
  double maximum;
  // Returns a double for every kind, so one loop can compare flags, integers and times. The
  // largest integer bound here, 10485760, is far below the point where a double loses whole
  // numbers.
  std::function<double(const APMRemoteConfig&)> get;
};

// Every setting with its key, kind, default and bounds.
const std::vector<Setting>& settings() {
  // Built at the first call and then shared, so the returned reference stays valid for the whole
  // run.
  static const std::vector<Setting> table = {
      {"measurement.upload.backoff_period", Kind::Time, 43200, 3600, 604800,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingBackoffInterval()); }},
      {"measurement.search_ad_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.isSearchAdReporterEnabled()); }},
      {"measurement.audience.max_count", Kind::Int, 50, 0, 500,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxAudienceCount()); }},
      {"measurement.audience.filter_max_count_per_audience", Kind::Int, 10, 0, 100,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxFiltersPerAudience()); }},
      {"measurement.audience.filter_result_max_count", Kind::Int, 200, 0, 2000,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxFilterResultCount()); }},
      {"measurement.audience.parameter_max_count_filter", Kind::Int, 25, 0, 250,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxParametersPerFilter()); }},
      {"measurement.audience.dynamic_filters", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         // After the cast a flag is 0 or 1, directly comparable with the 1 given as its default.
         return static_cast<double>(c.isAudienceDynamicFiltersEnabled());
       }},
      {"measurement.audience.sequence_filters", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isAudienceSequenceFiltersEnabled());
       }},
      {"measurement.audience.scoped_filters", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isAudienceScopedFiltersEnabled());
       }},
      {"measurement.audience.session_scoped_event_aggregates", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isSessionScopedEventAggregatesEnabled());
       }},
      {"measurement.audience.session_scoped_user_engagement", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isSessionScopedUserEngagementEnabled());
       }},
      {"measurement.upload.stale_data_deletion_interval", Kind::Time, 86400, 3600, 604800,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.databaseDeleteStaleBundlesInterval());
       }},
      {"measurement.upload.max_queue_time", Kind::Time, 2419200, 604800, 7862400,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxQueueTime()); }},
      {"measurement.ad_id_cache_time", Kind::Time, 1, 0, 86400,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.adIDCacheTime()); }},
      {"measurement.identity.identifier_for_vendor_collection_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isIdentifierForVendorCollectionEnabled());
       }},
      {"measurement.event.beta_iap_subscription_nonconsumable_report", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isIAPSubscriptionNonConsumableReportEnabled());
       }},
      {"measurement.event.alpha_iap_introductory_offer_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isIAPIntroductoryOfferEnabled());
       }},
      {"measurement.event.iap_receipt_parsing_v2_enabled", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isIAPReceiptParsingV2Enabled());
       }},
      {"measurement.event.iap_subscription_events_enabled", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isIAPSubscriptionEventsEnabled());
       }},
      {"measurement.monitoring.sample_period_millis", Kind::Time, 86400, 0, 604800,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.monitoringSamplePeriod()); }},
      {"measurement.network.background_session_enabled", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isNetworkBackgroundSessionEnabled());
       }},
      {"measurement.network.network_timeout", Kind::Time, 60, 30, 3600,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.networkTimeout()); }},
      {"measurement.session.default_minimum_interval", Kind::Time, 10, 0, 86400,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.sessionDefaultMinimumInterval());
       }},
      {"measurement.session.default_timeout_interval", Kind::Time, 1800, 0, 86400,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.sessionDefaultTimeoutInterval());
       }},
      {"measurement.session.event_user_engagement_interval", Kind::Time, 3600, 0, 86400,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.sessionEventUserEngagementInterval());
       }},
      {"measurement.sessions.session_id_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.sessionIDEnabled()); }},
      {"measurement.sessions.immediate_start_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.sessionImmediateStartEnabled());
       }},
      {"measurement.sessions.background_sessions_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.sessionBackgroundEnabled()); }},
      {"measurement.sessions.session_number_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.sessionNumberEnabled()); }},
      {"measurement.collection.efficient_engagement_reporting_enabled", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.efficientEngagementReportingEnabled());
       }},
      {"measurement.collection.redundant_engagement_removal_enabled", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.redundantEngagementRemovalEnabled());
       }},
      {"measurement.upload.upload_when_app_in_background_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.uploadWhenAppInBackgroundEnabled());
       }},
      {"measurement.upload.beta_parse_purchase_data_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.parsePurchaseDataEnabled()); }},
      {"measurement.upload.dedupe_purchases_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.dedupePurchasesEnabled()); }},
      {"measurement.upload.max_conversions_per_day", Kind::Int, 500, 0, 1000000,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxConversionsPerDay()); }},
      {"measurement.upload.max_events_per_day", Kind::Int, 100000, 0, 1000000,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxEventsPerDay()); }},
      {"measurement.upload.max_public_events_per_day", Kind::Int, 50000, 0, 1000000,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxPublicEventsPerDay()); }},
      {"measurement.upload.max_error_events_per_day", Kind::Int, 1000, 0, 1000000,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxErrorEventsPerDay()); }},
      {"measurement.lifetimevalue.max_currency_tracked", Kind::Int, 4, 1, 100,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxTrackedCurrencies()); }},
      {"measurement.store.max_stored_events_per_app", Kind::Int, 100000, 0, 1000000,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.maxEventsStored()); }},
      {"measurement.upload.interval", Kind::Time, 3600, 15, 86400,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingInterval()); }},
      {"measurement.upload.initial_upload_delay_time", Kind::Time, 15, 1, 86400,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.uploadingInitialDelayInterval());
       }},
      {"measurement.upload.max_bundles", Kind::Int64, 100, 1, 10000,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadMaxBundlesLimit()); }},
      {"measurement.upload.max_events_per_bundle", Kind::Int64, 1000, 1, 1000000,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadMaxEventsPerBundle()); }},
      {"measurement.upload.max_batch_size", Kind::Int64, 65536, 0, 10485760,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadMaxSizeLimitBytes()); }},
      {"measurement.upload.retry_count", Kind::Int, 6, 1, 24,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingRetryCount()); }},
      {"measurement.upload.retry_time", Kind::Time, 1800, 60, 86400,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingRetryInterval()); }},
      {"measurement.upload.max_bundles_created_per_iteration", Kind::Count, 100, 1, 10000,
       [](const APMRemoteConfig& c) {
         // The key is read as a time although it is a count. The bounds 1 and 10000 apply after
         // the division by 1000, so the server has to send between "1000" and "10000000" for the
         // value to be taken.
         return static_cast<double>(c.maxBundlesCreatedPerIteration());
       }},
      {"measurement.upload.max_realtime_events_per_day", Kind::Int, 10, 0, 10,
       [](const APMRemoteConfig& c) {
         // Default and maximum are both 10, so only a smaller value such as the minimum 0 can show
         // that the key is really read.
         return static_cast<double>(c.maxRealtimeEventCountPerDay());
       }},
      {"measurement.upload.debug_upload_interval", Kind::Time, 1, 1, 15,
       [](const APMRemoteConfig& c) {
         // Here the default equals the minimum of 1 s, so the maximum of 15 s, sent as "15000", is
         // the value that tells them apart.
         return static_cast<double>(c.uploadingDebugModeInterval());
       }},
      {"measurement.upload.realtime_upload_interval", Kind::Time, 10, 10, 15,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.uploadingRealTimeInterval()); }},
      {"measurement.upload.blacklist_internal", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.blacklistInternal()); }},
      {"measurement.upload.blacklist_public", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.blacklistPublic()); }},
      {"measurement.event_sampling_enabled", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.isEventSamplingEnabled()); }},
      {"measurement.sampling.time_zone_offset_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.isTimeZoneOffsetEnabled()); }},
      {"measurement.account.time_zone_offset_minutes", Kind::Int, 0, -900, 900,
       [](const APMRemoteConfig& c) {
         // The one row with a negative minimum, with the default 0 in the middle of the range:
         // "-900" is kept, while "-901" falls back to 0.
         return static_cast<double>(c.analyticsAccountTimeZoneOffsetMinutes());
       }},
      {"measurement.quality.checksum", Kind::Flag, 0, 0, 1,
       [](const APMRemoteConfig& c) { return static_cast<double>(c.checksumEnabled()); }},
      {"measurement.personalized_ads_feature_enabled", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.personalizedAdsFeatureEnabled());
       }},
      {"measurement.config.cache_time", Kind::Time, 3600, 60, 86400,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.remoteConfigCacheTimeInterval());
       }},
      {"measurement.api.reset_analytics_data", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isResetAnalyticsDataEnabled());
       }},
      {"measurement.screen.rudivoze_performance_delegate", Kind::Flag, 1, 0, 1,
       [](const APMRemoteConfig& c) {
         return static_cast<double>(c.isScreenViewReporterDelegateEnabled());
       }},
  };
  return table;
}

// A configuration holding the given server texts.
std::shared_ptr<APMRemoteConfig> configWith(
    std::initializer_list<std::pair<const char*, os::Value>> values) {
  // A new object for each call, so no number resolved by an earlier lookup can answer for the text
  // under test.
  auto config = std::make_shared<APMRemoteConfig>();
  for (const auto& [key, value] : values) {
    // The texts go into the same cache the getters write their resolved numbers to; setObject()
    // takes the value first and the key second.
    config->cachedValueByRemoteConfigKeys()->setObject(value, key);
  }
  return config;
}

// The server text of a number: milliseconds for times.
std::string serverText(Kind kind, double value) {
  // A time of 45 s becomes "45000". Count is not scaled here, so callers handle it themselves.
  const double server = kind == Kind::Time ? value * 1000 : value;
  std::ostringstream out;
  // Keeps a point as the decimal sign and leaves thousands ungrouped whatever the global locale
  // is.
  out.imbue(std::locale::classic());
  // With the default of 6 digits, 604800000 would be written as "6.048e+08", and exponent notation
  // is not accepted by the lookup. Seventeen digits are enough for a double to survive the trip
  // through text.
  out.precision(17);
  out << server;
  return out.str();
}

class APMRemoteConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { os::Container::useTemporaryRoot(); }
};

TEST_F(APMRemoteConfigTest, EverySettingAnswersItsDefault) {
  // Catches a row added to or dropped from the table by accident; a deliberate change has to
  // update this number too. It is an ASSERT because the loop below would say little about a
  // damaged table.
  ASSERT_EQ(settings().size(), 61u);
  auto config = APMRemoteConfig::defaultInstance();
  // Compares pointers: both accessors have to hand out the same instance.
  EXPECT_EQ(APMMeasurement::remoteConfig(), config);
  for (const auto& s : settings()) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(s.get(*config), s.defaultValue);
    // The default must come from the setting itself and not from something the shared instance
    // already holds, so a newly made configuration is asked as well.
    EXPECT_EQ(s.get(*std::make_shared<APMRemoteConfig>()), s.defaultValue);
  }
}

TEST_F(APMRemoteConfigTest, EverySettingReadsItsKeyWithinItsBounds) {
  for (const auto& s : settings()) {
    SCOPED_TRACE(s.key);
    // A value other than the default, at a bound (so bounds are inclusive).
    const double other =
        s.kind == Kind::Count ? 5 : (s.defaultValue != s.maximum ? s.maximum : s.minimum);
    // If both were equal, a getter reading the wrong key would still pass by answering its
    // default. For measurement.upload.retry_count the default is 6, so 24 is tried; for
    // measurement.upload.max_realtime_events_per_day it is 10, the maximum, so 0 is tried.
    ASSERT_NE(other, s.defaultValue);
    // serverText() does not scale a Count, so the text for the expected 5 is spelled out in
    // thousandths.
    const std::string text = s.kind == Kind::Count ? "5000" : serverText(s.kind, other);
    auto config = configWith({{s.key, os::Value(text)}});
    EXPECT_EQ(s.get(*config), other) << text;
    // Just outside each bound: the default, never the bound.
    if (s.kind == Kind::Flag || s.kind == Kind::Int || s.kind == Kind::Int64) {
      // For measurement.audience.max_count this sends "501" and expects 50, not 500. For a flag it
      // sends "2", which is not taken as true.
      EXPECT_EQ(s.get(*configWith({{s.key, os::Value(serverText(s.kind, s.maximum + 1))}})),
                s.defaultValue);
      EXPECT_EQ(s.get(*configWith({{s.key, os::Value(serverText(s.kind, s.minimum - 1))}})),
                s.defaultValue);
    } else if (s.kind == Kind::Time) {
      // One is added in seconds before the conversion, so measurement.network.network_timeout gets
      // "3601000" and answers 60.
      EXPECT_EQ(s.get(*configWith({{s.key, os::Value(serverText(s.kind, s.maximum + 1))}})),
                s.defaultValue);
      // Times that may be 0 are left out here. They get their check below the minimum in the next
      // case, with the text "-1", and so does the Count setting.
      if (s.minimum > 0) {
        EXPECT_EQ(s.get(*configWith({{s.key, os::Value(serverText(s.kind, s.minimum - 1))}})),
                  s.defaultValue);
      }
    }
    // Text that is no number gives the default for every kind, also for flags and times.
    EXPECT_EQ(s.get(*configWith({{s.key, os::Value("abc")}})), s.defaultValue);
  }
}

TEST_F(APMRemoteConfigTest, EverySettingKeepsBothOfItsBoundsAndNothingBeyond) {
  for (const auto& s : settings()) {
    SCOPED_TRACE(s.key);
    // Server texts in the server's unit: milliseconds for times and for the
    // count read through the time lookup, whose bounds apply in seconds.
    const double scale = s.kind == Kind::Time || s.kind == Kind::Count ? 1000 : 1;
    // Takes a number in the server's unit and asks a fresh configuration each time, since a reused
    // one would answer with the number resolved first.
    const auto read = [&](double server) {
      std::ostringstream text;
      text.imbue(std::locale::classic());
      text.precision(17);
      text << server;
      return s.get(*configWith({{s.key, os::Value(text.str())}}));
    };
    EXPECT_EQ(read(s.minimum * scale), s.minimum);
    EXPECT_EQ(read(s.maximum * scale), s.maximum);
    // The step is one server unit, so for times it is a single millisecond:
    // measurement.network.network_timeout turns "29999" into its default 60, although "30000" is
    // accepted.
    EXPECT_EQ(read(s.minimum * scale - 1), s.defaultValue);
    // For the Count setting this sends "10000001", that is 10000.001 after the division. It
    // answers the default 100, so the bound is applied before the fraction is dropped.
    EXPECT_EQ(read(s.maximum * scale + 1), s.defaultValue);
  }
}

TEST_F(APMRemoteConfigTest, BoundsFlagsAndMilliseconds) {
  // Each row is one getter, the value stored under its key and the answer expected. Fractions are
  // cut, not rounded: "7.9" gives 7. A leading plus sign is accepted, but a leading space, a
  // decimal comma or an exponent makes the whole text invalid, so " 7", "1,5" and "1e2" all give
  // the default 50.
  struct Case {
    std::function<double(const APMRemoteConfig&)> get;
    const char* key;
    // An os::Value and not a string, because the last row stores binary data to show that a value
    // which is not text gives the default.
    os::Value server;
    // For times the fraction of a millisecond is cut before the bounds apply: "1500.7" gives 1.5
    // s, and "-0.5" becomes 0, which is within bounds, so the answer is 0 and not the default 1. A
    // count loses its fraction after the division: "1999" gives 1, while "500" is 0.5, below the
    // minimum, and gives 100. For a flag "0.5" is cut to 0, which switches off a setting that is
    // on by default.
    double expected;
  } cases[] = {
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", "500", 500},
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", "501", 50},
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", "-1", 50},
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", "abc", 50},
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", "+7", 7},
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", "7.9", 7},
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", " 7", 50},
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", "1,5", 50},
      {[](auto& c) { return c.maxAudienceCount(); }, "measurement.audience.max_count", "1e2", 50},
      {[](auto& c) { return c.networkTimeout(); }, "measurement.network.network_timeout", "45000",
       45},
      {[](auto& c) { return c.networkTimeout(); }, "measurement.network.network_timeout", "20000",
       60},
      {[](auto& c) { return c.networkTimeout(); }, "measurement.network.network_timeout", "30000",
       30},
      {[](auto& c) { return c.uploadingInterval(); }, "measurement.upload.interval", "2500000.7",
       2500},
      {[](auto& c) { return c.adIDCacheTime(); }, "measurement.ad_id_cache_time", "2500", 2.5},
      {[](auto& c) { return c.adIDCacheTime(); }, "measurement.ad_id_cache_time", "1500.7", 1.5},
      {[](auto& c) { return c.adIDCacheTime(); }, "measurement.ad_id_cache_time", "-0.5", 0},
      {[](auto& c) { return c.analyticsAccountTimeZoneOffsetMinutes(); },
       "measurement.account.time_zone_offset_minutes", "-900", -900},
      {[](auto& c) { return c.analyticsAccountTimeZoneOffsetMinutes(); },
       "measurement.account.time_zone_offset_minutes", "-901", 0},
      {[](auto& c) { return c.maxRealtimeEventCountPerDay(); },
       "measurement.upload.max_realtime_events_per_day", "11", 10},
      {[](auto& c) { return c.maxRealtimeEventCountPerDay(); },
       "measurement.upload.max_realtime_events_per_day", "0", 0},
      {[](auto& c) { return c.checksumEnabled(); }, "measurement.quality.checksum", "1", 1},
      {[](auto& c) { return c.checksumEnabled(); }, "measurement.quality.checksum", "2", 0},
      {[](auto& c) { return c.sessionIDEnabled(); }, "measurement.sessions.session_id_enabled", "0",
       0},
      {[](auto& c) { return c.sessionIDEnabled(); }, "measurement.sessions.session_id_enabled", "2",
       1},
      {[](auto& c) { return c.sessionIDEnabled(); }, "measurement.sessions.session_id_enabled",
       "0.5", 0},
      {[](auto& c) { return c.maxBundlesCreatedPerIteration(); },
       "measurement.upload.max_bundles_created_per_iteration", "5000", 5},
      {[](auto& c) { return c.maxBundlesCreatedPerIteration(); },
       "measurement.upload.max_bundles_created_per_iteration", "10000000", 10000},
      {[](auto& c) { return c.maxBundlesCreatedPerIteration(); },
       "measurement.upload.max_bundles_created_per_iteration", "500", 100},
      {[](auto& c) { return c.maxBundlesCreatedPerIteration(); },
       "measurement.upload.max_bundles_created_per_iteration", "1999", 1},
      {[](auto& c) { return static_cast<double>(c.uploadMaxSizeLimitBytes()); },
       "measurement.upload.max_batch_size", "10485760", 10485760},
      // Outside the 64-bit range, or its millisecond conversion: the default.
      {[](auto& c) { return static_cast<double>(c.uploadMaxSizeLimitBytes()); },
       "measurement.upload.max_batch_size", "99999999999999999999", 65536},
      {[](auto& c) { return c.maxQueueTime(); }, "measurement.upload.max_queue_time",
       "9223372036854775808", 2419200},
      {[](auto& c) { return c.maxQueueTime(); }, "measurement.upload.max_queue_time",
       "-9223372036854775809.5", 2419200},
      {[](auto& c) { return c.maxQueueTime(); }, "measurement.upload.max_queue_time", "1e400",
       2419200},
      // A value that is not text.
      {[](auto& c) { return c.maxEventsPerDay(); }, "measurement.upload.max_events_per_day",
       os::Value(os::Data{1}), 100000},
  };
  for (const auto& c : cases) {
    // Many rows share a key, so the trace names the stored value too.
    SCOPED_TRACE(std::string(c.key) + " = " + c.server.description());
    auto config = configWith({{c.key, c.server}});
    EXPECT_EQ(c.get(*config), c.expected);
  }
}

TEST_F(APMRemoteConfigTest, AValueIsResolvedOnceAndThenKept) {
  // The text is within the bounds of 1 to 24, so the first lookup resolves it and replaces it in
  // the cache.
  auto config = configWith({{"measurement.upload.retry_count", os::Value("12")}});
  EXPECT_EQ(config->uploadingRetryCount(), 12);
  auto cache = config->cachedValueByRemoteConfigKeys();
  // The entry is now the number 12, no longer the text "12"; that difference is how a later lookup
  // knows the work is done.
  EXPECT_EQ(cache->objectForKey("measurement.upload.retry_count"), os::Value(12));
  // A resolved number is returned as it stands, bounds are not applied again.
  cache->setObject(os::Value(500), "measurement.upload.retry_count");
  // 500 is far above the maximum of 24 and is still returned. Whoever stores a number directly,
  // and not a text, is responsible for its range.
  EXPECT_EQ(config->uploadingRetryCount(), 500);
  // Defaults are cached too.
  EXPECT_EQ(config->uploadingRetryInterval(), 1800);
  // Stored in seconds, the unit the getter returns, and not in the server's milliseconds.
  EXPECT_EQ(cache->objectForKey("measurement.upload.retry_time"), os::Value(1800.0));
}

TEST_F(APMRemoteConfigTest, ANewConfigurationIsReadAtOnce) {
  auto config = configWith({{"measurement.upload.interval", os::Value("7200000")}});
  // 7200000 ms / 1000 = 7200 s. This lookup also puts the resolved number into the first cache,
  // which the replacement below has to make irrelevant.
  EXPECT_EQ(config->uploadingInterval(), 7200);
  EXPECT_EQ(config->uploadingInterval(), 7200);  // kept
  auto next = std::make_shared<VARUvireroRodovezozo>();
  next->setObject(os::Value("60000"), "measurement.upload.interval");
  // Replaces the whole cache. The answer changes to 60 because resolved numbers live in the cache
  // itself; a copy kept elsewhere would still say 7200.
  config->setCachedValueByRemoteConfigKeys(next);
  EXPECT_EQ(config->uploadingInterval(), 60);
  // With the entries gone the getter falls back to its default of 3600, and does not return to the
  // 60 it answered before.
  config->cachedValueByRemoteConfigKeys()->removeAllObjects();  // a reset
  EXPECT_EQ(config->uploadingInterval(), 3600);
  // The text "1" is parsed on the next lookup and switches on a flag that is off by default.
  config->cachedValueByRemoteConfigKeys()->setObject(os::Value("1"),
                                                     "measurement.quality.checksum");
  EXPECT_TRUE(config->checksumEnabled());
  // A number instead of a text, so it is taken as already resolved and read directly as false.
  config->cachedValueByRemoteConfigKeys()->setObject(os::Value(0), "measurement.quality.checksum");
  EXPECT_FALSE(config->checksumEnabled());
}

TEST_F(APMRemoteConfigTest, LookupEdgeCasesAreLogged) {
  // The shared monitor prints its lines later, on its own queue: what the
  // earlier cases of this process left to print (lines with these very
  // codes among them) is taken first, and this case's lines once every one
  // of them is printed.
  measurement_test::MonitorLines monitor;
  APMRemoteConfig config;
  // An empty key gives nothing at all, even though a default of 1 is passed along.
  EXPECT_EQ(config.numberFromCacheWithKey("", os::Value(1), std::nullopt, std::nullopt),
            std::nullopt);
  // The typed lookup has to return some integer, and for an empty key that is 0 and not the
  // default 5.
  EXPECT_EQ(config.intValueFromCacheWithKey("", 5, 10, 0), 0);
  // There is nothing to store, so nullopt is handed back and the attempt is logged.
  EXPECT_EQ(config.cacheValue(std::nullopt, "k"), std::nullopt);
  config.cachedValueByRemoteConfigKeys()->setObject(os::Value(os::Data{1}), "binary");
  // The key exists but holds binary data, so the passed default 3 is the answer. This is the last
  // of the four logged calls, and its message is checked below.
  EXPECT_EQ(config.int64ValueFromCacheWithKey("binary", 3), 3);
  std::vector<std::string> codes, messages;
  for (const GULLoggerLine& line : monitor.take()) {
    // rfind() with position 0 matches only at the start of the code, so this keeps the lines that
    // begin with the prefix and drops those of other components.
    if (line.code.rfind("I-ACS0290", 0) != 0) continue;  // the remote settings' own
    codes.push_back(line.code);
    messages.push_back(line.message);
  }
  // The order follows the calls above: two for the empty keys, one for the missing value, one for
  // the binary value. An ASSERT is needed because back() below must not run on an empty vector.
  ASSERT_EQ(codes,
            (std::vector<std::string>{"I-ACS029020", "I-ACS029020", "I-ACS029019", "I-ACS029018"}));
  EXPECT_EQ(messages.back(), "Cannot parse number from non-string: <01>");
}

// A locale whose decimal point is a comma and which groups thousands with dots.
struct CommaDecimal : std::numpunct<char> {
  // Under this locale a stream writes 1.5 as "1,5" and reads "1,5" back as 1.5, the opposite of
  // what the server texts mean.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The string holds the character with value 3, not the digit '3'; each character gives the size
  // of a digit group.
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(APMRemoteConfigTest, SameServerTextsGiveTheSameSettingsWhateverTheLocale) {
  // The texts are picked to change their meaning if the locale were used. "1.000" is 1, but would
  // be 1000 with grouping dots. "1500,7" is invalid, but would be 1500.7 with a decimal comma. The
  // array behind the list lives as long as this variable, so the lambda can go through it twice.
  const std::initializer_list<std::pair<const char*, os::Value>> server = {
      {"measurement.network.network_timeout", os::Value("45000.9")},
      {"measurement.upload.interval", os::Value("1.5e6")},
      {"measurement.audience.max_count", os::Value("1.000")},
      {"measurement.account.time_zone_offset_minutes", os::Value("-330")},
      {"measurement.ad_id_cache_time", os::Value("1500,7")},
  };
  // Builds a new configuration at each call; otherwise the second pass would find resolved numbers
  // and parse nothing under the other locale.
  auto read = [&] {
    auto config = configWith(server);
    return std::vector<double>{config->networkTimeout(), config->uploadingInterval(),
                               static_cast<double>(config->maxAudienceCount()),
                               static_cast<double>(config->analyticsAccountTimeZoneOffsetMinutes()),
                               config->adIDCacheTime()};
  };
  // "45000.9" loses its fraction and gives 45 s. "1.5e6" and "1500,7" are invalid and give their
  // defaults, 3600 and 1. "1.000" gives 1 and "-330" stays as it is.
  const std::vector<double> expected{45.0, 3600, 1, -330, 1};
  EXPECT_EQ(read(), expected);
  // The new locale takes ownership of the facet, so there is no delete. global() returns the
  // locale it replaces, which is needed to restore it.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  const std::vector<double> underComma = read();
  // Restored before the comparison, so the rest of the process does not go on with the comma
  // locale.
  std::locale::global(previous);
  EXPECT_EQ(underComma, expected);
}

TEST_F(APMRemoteConfigTest, ConcurrentLookupsResolveTheSameNumber) {
  // One configuration for all threads, still holding text, so the first lookups race to resolve
  // the same entry.
  auto config = configWith({{"measurement.upload.max_events_per_bundle", os::Value("4321")}});
  // The threads only count mismatches and the main thread does the expecting; the counter is
  // atomic because several of them may raise it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (config->uploadMaxEventsPerBundle() != 4321) ++wrong;
      }
    });
  }
  // All 4 x 500 lookups have to be finished before the counter is judged.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);

  // With a writer changing the server value meanwhile, readers see one of the
  // values written, never anything else.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even rounds write "3000" and odd ones "2000", so the value changes every time. Each write
    // stores a text over whatever number a reader has resolved, which forces the parsing to start
    // again while others are looking.
    for (int i = 0; i < 2000; ++i) {
      config->cachedValueByRemoteConfigKeys()->setObject(
          os::Value(i % 2 ? "2000" : "3000"), "measurement.upload.max_events_per_bundle");
    }
    // Set after the last write, so the readers keep looking for as long as the value may change.
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const int64_t v = config->uploadMaxEventsPerBundle();
        // 4321 is allowed as well, since a reader may look before the first write. Which of the
        // three is current is not checked, because a reader cannot know how far the writer has
        // come; a default of 1000 or a half-read number would count as wrong.
        if (v != 2000 && v != 3000 && v != 4321) ++wrong;
      }
    });
  }
  // The writer is joined first: once it has ended, stop is set and the readers can leave their
  // loops.
  writer.join();
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
