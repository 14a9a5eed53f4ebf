// Bundling: which raw rows share a bundle, the lifetime engagement sum, the
// daily conversion limit and sampling, judged from the queued bundles
// (gunzipped by python3, decoded by protoc with the schema fixture).
#include <gtest/gtest.h>

#include <climits>

#include "tests/measurement/engine/EngineHarness.h"

namespace {

using engine_test::EngineHarness;
using engine_test::kStartWall;
using engine_test::occurrences;

// One pass may leave rows for a later bundle, so passes are repeated until one reports nothing
// more to do. Callers read the database straight afterwards, which relies on `onWorker` coming
// back only once the block has run.
void bundleEverything() {
  EngineHarness::onWorker([] {
    auto engine = APMMeasurementEngine::engine();
    while (engine->bundleRawEvents()) {
    }
  });
}

TEST(APMMeasurementEngineBundlingTest, AClockHourOrAGapInTheRowsEndsABundle) {
  // One second before a full hour.
  EngineHarness harness(kStartWall - 1);
  harness.start();
  EngineHarness::forgetAppLifeEvents();
  APMAnalytics::logEventWithName("a", {});  // 10:59:59
  harness.time().runUntilIdle();
  // Moves the clock from 10:59:59 to 11:00:00, so "a" is alone in its hour and the other events
  // share the next one.
  harness.time().advance(1);
  for (const char* name : {"b", "c", "gone", "e"}) {  // 11:00:00
    APMAnalytics::logEventWithName(name, {});
    harness.time().runUntilIdle();
  }
  // Removing a row from the middle leaves a gap between "c" and "e". Both lie in the same hour, so
  // only the gap can part them, and the bundles become a, then b and c, then e.
  EngineHarness::query("DELETE FROM raw_events WHERE name = 'gone'");
  bundleEverything();
  auto bundles = EngineHarness::queuedBundles();
  ASSERT_EQ(3u, bundles.size()) << ::testing::PrintToString(bundles);
  EXPECT_EQ(1u, occurrences(bundles[0], "events {"));
  EXPECT_NE(std::string::npos, bundles[0].find("name: \"a\""));
  EXPECT_EQ(2u, occurrences(bundles[1], "events {"));
  EXPECT_NE(std::string::npos, bundles[1].find("name: \"b\""));
  EXPECT_NE(std::string::npos, bundles[1].find("name: \"c\""));
  EXPECT_EQ(1u, occurrences(bundles[2], "events {"));
  EXPECT_NE(std::string::npos, bundles[2].find("name: \"e\""));
  EXPECT_NE(std::string::npos, bundles[2].find("bundle_index: 3"));
  // Bundling must use up the raw rows, and the metadata they shared must go with them.
  EXPECT_EQ("0", EngineHarness::query("SELECT count(*) FROM raw_events").at(0));
  EXPECT_EQ("0", EngineHarness::query("SELECT count(*) FROM raw_events_metadata").at(0));
}

// The lifetime engagement "_lte" grows by the engagement of each pass; both
// sums are held at the ends of the 64-bit range.
struct EngagementCase {
  // Becomes the last part of the parameterized test's name, so it has to be unique and made of
  // letters, digits or underscores.
  const char* label;
  // Absent means that no "_lte" is stored before the pass.
  std::optional<int64_t> stored;
  std::vector<std::pair<int64_t, bool>> engagements;  // "_et", has "_fr"
  // Absent means that the pass must leave no "_lte" behind.
  std::optional<int64_t> expected;
};

class APMMeasurementEngineEngagementTest : public ::testing::TestWithParam<EngagementCase> {};

TEST_P(APMMeasurementEngineEngagementTest, SumsEngagementIntoTheLifetimeProperty) {
  const EngagementCase& c = GetParam();
  EngineHarness harness;
  harness.start();
  EngineHarness::forgetAppLifeEvents();
  if (c.stored) {
    // The earlier total is put in place before any engagement is logged, on the worker queue as
    // the setter's name demands.
    EngineHarness::onWorker([&] {
      auto attribute = APMUserAttribute::initWithOrigin(
          "auto", "_lte", APMValue::initWithInt64(*c.stored), os::dispatch::now());
      ASSERT_TRUE(attribute);
      APMMeasurementEngine::engine()->setUserAttributeOnWorkerQueue(attribute);
    });
  }
  for (const auto& [et, fr] : c.engagements) {
    APMObjectMap parameters{{"_et", os::Value(et)}};
    // The mere presence of "_fr" is what the cases vary; an engagement that has it is left out of
    // the sum.
    if (fr) parameters["_fr"] = os::Value(int64_t{1});
    APMAnalytics::logInternalEventWithOrigin("auto", "_e", parameters);
  }
  harness.time().runUntilIdle();
  bundleEverything();
  auto stored = EngineHarness::query("SELECT value FROM user_attributes WHERE name = '_lte'");
  // With nothing stored there is no property to look for in a bundle, so the case ends here.
  if (!c.expected) {
    EXPECT_TRUE(stored.empty());
    return;
  }
  EXPECT_EQ(std::vector<std::string>{std::to_string(*c.expected)}, stored);
  auto bundles = EngineHarness::queuedBundles();
  ASSERT_EQ(1u, bundles.size());
  // Matches protoc's text layout, with the value on the line after the name, so the number is tied
  // to "_lte" and not to some other property.
  EXPECT_NE(std::string::npos,
            bundles[0].find("name: \"_lte\"\n  int_value: " + std::to_string(*c.expected)))
      << bundles[0];
}

// FirstPass adds 1000 and 2000 and skips the 5000 that has "_fr", giving 3000. The stored 500 plus
// 1000 gives 1500. Near the top, adding 1000 to INT64_MAX - 10, or 5 to INT64_MAX, stays at
// INT64_MAX instead of wrapping. Near the bottom, INT64_MIN + 1 less 5 is held at INT64_MIN, and
// the following 100 leaves it far below zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, APMMeasurementEngineEngagementTest,
    ::testing::Values(
        EngagementCase{
            "FirstPass", std::nullopt, {{1000, false}, {2000, false}, {5000, true}}, 3000},
        EngagementCase{"AddsToTheStoredValue", 500, {{1000, false}}, 1500},
        EngagementCase{"StoredValueNearTheTop", INT64_MAX - 10, {{1000, false}}, INT64_MAX},
        EngagementCase{
            "PassSumNearTheTop", std::nullopt, {{INT64_MAX, false}, {5, false}}, INT64_MAX},
        // A pass sum held at the bottom is below 1: nothing is stored.
        EngagementCase{"PassSumNearTheBottom",
                       std::nullopt,
                       {{INT64_MIN + 1, false}, {-5, false}, {100, false}},
                       std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(APMMeasurementEngineBundlingTest, ConversionsOverTheDailyLimitLoseTheirFlag) {
  EngineHarness harness;
  harness.start();
  EngineHarness::forgetAppLifeEvents();
  EngineHarness::installConfig(
      "settings { name: \"measurement.upload.max_conversions_per_day\" value: \"1\" }");
  APMAnalytics::logEventWithName("ecommerce_purchase", {});
  harness.time().runUntilIdle();
  APMAnalytics::logEventWithName("ecommerce_purchase", {});
  harness.time().runUntilIdle();
  bundleEverything();
  auto bundles = EngineHarness::queuedBundles();
  ASSERT_EQ(1u, bundles.size());
  // Going over the limit costs an event only its conversion mark "_c"; the event itself is still
  // bundled.
  EXPECT_EQ(2u, occurrences(bundles[0], "name: \"ecommerce_purchase\""));
  EXPECT_EQ(1u, occurrences(bundles[0], "name: \"_c\"")) << bundles[0];
  // The second purchase isn't counted, so the stored count stays at the limit of 1.
  EXPECT_EQ("1", EngineHarness::query("SELECT daily_conversions_count FROM app_metadata").at(0));
}

TEST(APMMeasurementEngineBundlingTest, SamplingKeepsTheFirstOfTheDayAsExempt) {
  EngineHarness harness;
  harness.start();
  EngineHarness::installConfig(
      "settings { name: \"measurement.event_sampling_enabled\" value: \"1\" }\n"
      "event_config { name: \"sampled\" sampling_rate: 10 }\n"
      "event_config { name: \"single\" sampling_rate: 1 }");
  // Rolls that never select (a scripted value is taken modulo the rate).
  harness.time().scriptRandom(std::vector<uint64_t>(64, 5));
  // Each roll of 5 gives 5 modulo 10, which doesn't select, so chance keeps none of the three. The
  // one that survives does so as the first of its day.
  for (int i = 0; i < 3; ++i) {
    APMAnalytics::logEventWithName("sampled", {});
    harness.time().runUntilIdle();
  }
  APMAnalytics::logEventWithName("single", {});
  harness.time().runUntilIdle();
  bundleEverything();
  auto bundles = EngineHarness::queuedBundles();
  ASSERT_EQ(1u, bundles.size());
  EXPECT_EQ(1u, occurrences(bundles[0], "name: \"sampled\"")) << bundles[0];
  // The kept event carries the rate it was sampled at in "_sr", and "_efs" marks it as exempt.
  // Event parameters are nested one level deeper than user properties, hence four spaces before
  // the value here.
  EXPECT_NE(std::string::npos, bundles[0].find("name: \"_sr\"\n    int_value: 10")) << bundles[0];
  EXPECT_NE(std::string::npos, bundles[0].find("name: \"_efs\"\n    int_value: 1")) << bundles[0];
  // A rate of 1 is no sampling.
  EXPECT_EQ(1u, occurrences(bundles[0], "name: \"single\"")) << bundles[0];
  // The two events that sampling dropped are deleted as well, so no later pass meets them again.
  EXPECT_EQ("0", EngineHarness::query("SELECT count(*) FROM raw_events").at(0));
}

}  // namespace
