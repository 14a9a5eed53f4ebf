// The event road from the facade to raw rows: call order and timestamps,
// name checks, the engine-wide gates (enabled, safelist) and the per-event
// rules (blocklist, daily limits, the public-name cap, real-time marking),
// judged from the real SQLite file by python3's sqlite3.
#include <gtest/gtest.h>

#include <algorithm>

#include "measurement/runtime/APMPersistedConfig.h"
#include "tests/measurement/engine/EngineHarness.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

using engine_test::EngineHarness;
using engine_test::kAppID;

std::vector<std::string> storedNames() {
  // The app's life events of the start-up ("_s", "_f", "_e") are not the
  // subject here.
  return EngineHarness::query(
      "SELECT name FROM raw_events WHERE name NOT IN ('_s', '_f', '_e') ORDER BY rowid");
}

// The stored parameters of the raw rows other than the start-up's life
// events.
std::vector<std::string> storedEventTexts() {
  return EngineHarness::storedEventTexts("name NOT IN ('_s', '_f', '_e')");
}

TEST(APMMeasurementEngineEventsTest, EventsBeforeAndAfterStartAreStoredInCallOrderWithTheirTimes) {
  EngineHarness harness;
  APMAnalytics::logEventWithName("first", {{"level", os::Value(int64_t{3})}});
  harness.time().advance(1.5);
  APMAnalytics::logEventWithName("second", {});
  harness.time().advance(2);
  auto engine = harness.start();
  ASSERT_TRUE(engine);
  APMAnalytics::logEventWithName("third", {{"score", os::Value(2.5)}});
  harness.time().runUntilIdle();

  EXPECT_EQ(
      (std::vector<std::string>{"first|1800000000.0", "second|1800000001.5", "third|1800000003.5"}),
      EngineHarness::query("SELECT name, timestamp FROM raw_events WHERE name NOT IN ('_s', '_f', "
                           "'_e') ORDER BY rowid"));
  auto texts = storedEventTexts();
  ASSERT_EQ(3u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("name: \"level\"\n  int_value: 3")) << texts[0];
  EXPECT_NE(std::string::npos, texts[2].find("name: \"score\"\n  double_value: 2.5")) << texts[2];
  EXPECT_NE(std::string::npos, texts[0].find("string_value: \"app\"")) << texts[0];
  // One metadata row serves all three, and its fingerprint is the one stored.
  EXPECT_EQ(std::vector<std::string>{"1"},
            EngineHarness::query("SELECT count(DISTINCT metadata_fingerprint) FROM raw_events "
                                 "WHERE name NOT IN ('_s', '_f', '_e')"));
  EXPECT_EQ(std::vector<std::string>{"1"},
            EngineHarness::query("SELECT count(*) FROM raw_events_metadata"));
}

TEST(APMMeasurementEngineEventsTest, InvalidPublicNamesBecomeErrorEvents) {
  EngineHarness harness;
  struct Case {
    std::string name;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"App Open", "2"},         // a blank
      {"_internal", "2"},        // "_" is not a public first letter
      {"rudivoze_thing", "13"},  // a reserved prefix
  };
  // Logged before start: the error events wait for the engine like events.
  for (const auto& c : cases) APMAnalytics::logEventWithName(c.name, {});
  harness.time().runUntilIdle();
  harness.start();
  ASSERT_EQ(std::vector<std::string>(cases.size(), "_err"), storedNames());
  auto texts = storedEventTexts();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(std::string::npos, texts[i].find("name: \"_err\"\n  int_value: " + cases[i].code))
        << texts[i];
    EXPECT_NE(std::string::npos,
              texts[i].find("name: \"_ev\"\n  string_value: \"" + cases[i].name + "\""))
        << texts[i];
  }
}

TEST(APMMeasurementEngineEventsTest, SafelistKeepsOnlyItsNamesAndMarksThem) {
  struct Case {
    const char* label;
    os::Value safelist;
    std::vector<std::string> stored;
  };
  // One row per process would be needed to start twice; the rows share the
  // harness by starting once with the first list and checking the second
  // through the checker itself.
  EngineHarness harness;
  harness.start({{kAPMStartOptionSafelistedEvents, os::Value(os::Array{os::Value("allowed")})},
                 {kAPMStartOptionLogTag, os::Value("[test]")}});
  APMAnalytics::logEventWithName("other", {});
  APMAnalytics::logEventWithName("allowed", {});
  harness.time().runUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"allowed"}, storedNames());
  auto texts = storedEventTexts();
  ASSERT_EQ(1u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("name: \"ga_safelisted\"\n  int_value: 1"));

  // A list with one invalid name is dropped whole; a non-list is refused.
  EXPECT_FALSE(APMAnalytics::safelistFromOption(
      os::Value(os::Array{os::Value("fine"), os::Value("not fine")})));
  EXPECT_FALSE(APMAnalytics::safelistFromOption(os::Value("fine")));
  EXPECT_EQ(std::vector<std::string>{"fine"},
            APMAnalytics::safelistFromOption(os::Value(os::Array{os::Value("fine")})).value());
}

TEST(APMMeasurementEngineEventsTest, BlockedEventIsNotStoredAndReportsErrorEleven) {
  EngineHarness harness;
  harness.start();
  EngineHarness::installConfig("event_config { name: \"spam\" blacklisted: true }");
  APMAnalytics::logEventWithName("spam", {});
  APMAnalytics::logEventWithName("ham", {});
  harness.time().runUntilIdle();
  // The error event takes the facade's road, so it may come before or after
  // "ham".
  auto names = storedNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"_err", "ham"}), names);
  std::string errorText;
  for (const auto& text : storedEventTexts()) {
    if (text.find("name: \"_err\"") != std::string::npos) errorText = text;
  }
  EXPECT_NE(std::string::npos, errorText.find("name: \"_err\"\n  int_value: 11")) << errorText;
  EXPECT_NE(std::string::npos, errorText.find("string_value: \"spam\"")) << errorText;
}

// Daily limits, with limits lowered by the server configuration. Each row
// runs in a process of its own (the engine is one per process).
struct LimitCase {
  const char* label;
  const char* config;
  std::vector<std::string> log;  // "!" first: an error event
  std::vector<std::string> stored;
  std::string counts;  // all|public|error after the events
};

class APMMeasurementEngineLimitsTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(APMMeasurementEngineLimitsTest, DropsOverTheLimitAndCountsAsTheRulesSay) {
  const LimitCase& c = GetParam();
  EngineHarness harness;
  harness.start();
  EngineHarness::forgetAppLifeEvents();
  EngineHarness::installConfig(c.config);
  for (const auto& name : c.log) {
    if (name[0] == '!') {
      APMAnalytics::logInternalEventWithOrigin("auto", "_err", {{"_err", os::Value(int64_t{2})}});
    } else {
      APMAnalytics::logEventWithName(name, {});
    }
    harness.time().runUntilIdle();
  }
  EXPECT_EQ(c.stored, storedNames());
  EXPECT_EQ(std::vector<std::string>{c.counts},
            EngineHarness::query("SELECT daily_events_count, daily_public_events_count, "
                                 "daily_error_events_count FROM app_metadata"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, APMMeasurementEngineLimitsTest,
    ::testing::Values(
        // The third event is the first over the limit; the fourth is dropped
        // too, and both stay counted.
        LimitCase{"AllEvents",
                  "settings { name: \"measurement.upload.max_events_per_day\" value: \"2\" }",
                  {"a", "b", "c", "d"},
                  {"a", "b"},
                  "4|4|0"},
        // "b" is dropped and taken back out of the all-events count; the
        // error event 16 it causes is stored and counted as an error event.
        LimitCase{"PublicEvents",
                  "settings { name: \"measurement.upload.max_public_events_per_day\" value: \"1\" "
                  "}",
                  {"a", "b"},
                  {"a", "_err"},
                  "2|2|1"},
        LimitCase{"ErrorEvents",
                  "settings { name: \"measurement.upload.max_error_events_per_day\" value: \"1\" "
                  "}",
                  {"!", "!", "ok"},
                  {"_err", "ok"},
                  "2|1|2"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(APMMeasurementEngineEventsTest, DailyCountsStartAgainOnANewDay) {
  EngineHarness harness;
  harness.start();
  APMAnalytics::logEventWithName("a", {});
  harness.time().runUntilIdle();
  const std::string today = EngineHarness::query("SELECT day FROM app_metadata").at(0);
  // Past the next midnight (the midnight offset is below one day).
  harness.time().setWall(engine_test::kStartWall + 2 * 86400);
  APMAnalytics::logEventWithName("b", {});
  harness.time().runUntilIdle();
  auto row = EngineHarness::query("SELECT day, daily_events_count FROM app_metadata").at(0);
  EXPECT_NE(today + "|1", row);
  EXPECT_EQ("|1", row.substr(row.find('|')));
}

TEST(APMMeasurementEngineEventsTest, TheFiveHundredAndFirstPublicNameIsRefusedWithErrorEight) {
  EngineHarness harness;
  harness.start();
  // 500 public names already have aggregates (written by python3).
  auto result = morvi_test::runPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.executemany('INSERT INTO events (name, lifetime_count, current_bundle_count, "
      "last_fire_timestamp) VALUES (?, 1, 1, 0)', [('name%d' % i,) for i in range(500)])\n"
      "db.commit()\n",
      {EngineHarness::databasePath()});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  APMAnalytics::logEventWithName("name7", {});                        // known: stored
  APMAnalytics::logEventWithName("brand_new", {});                    // the 501st: refused
  APMAnalytics::logInternalEventWithOrigin("auto", "_internal", {});  // internal: not capped
  harness.time().runUntilIdle();
  auto names = storedNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"_err", "_internal", "name7"}), names);
  EXPECT_EQ(std::vector<std::string>{"1"},
            EngineHarness::query("SELECT count(*) FROM raw_events WHERE name = '_err'"));
  bool errorEight = false;
  for (const auto& text : storedEventTexts()) {
    errorEight = errorEight || text.find("name: \"_err\"\n  int_value: 8") != std::string::npos;
  }
  EXPECT_TRUE(errorEight);
  EXPECT_EQ(std::vector<std::string>{"0"},
            EngineHarness::query("SELECT count(*) FROM events WHERE name = 'brand_new'"));
}

TEST(APMMeasurementEngineEventsTest, RealtimeMarking) {
  EngineHarness harness;
  harness.start();
  EngineHarness::installConfig("event_config { name: \"purchase\" custom_conversion: true }");
  struct Case {
    const char* label;
    int realtimeCountToday;
    bool internal;
    const char* name;
    const char* isRealtime;
  };
  const std::vector<Case> cases = {
      {"custom conversion under the limit", 9, false, "purchase", "1"},
      {"custom conversion at the limit", 10, false, "purchase", "0"},
      {"first open at the limit", 10, true, "_f", "1"},
      {"in-app purchase at the limit", 10, true, "_iap", "1"},
      {"plain event", 0, false, "plain", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(0, morvi_test::runPython(
                     "import sqlite3, sys\n"
                     "db = sqlite3.connect(sys.argv[1])\n"
                     "db.execute('DELETE FROM raw_events')\n"
                     "db.execute('UPDATE app_metadata SET "
                     "daily_real_time_conversion_events_count = ?', (int(sys.argv[2]),))\n"
                     "db.commit()\n",
                     {EngineHarness::databasePath(), std::to_string(c.realtimeCountToday)})
                     .exitCode());
    if (c.internal) {
      APMAnalytics::logInternalEventWithOrigin("auto", c.name, {});
    } else {
      APMAnalytics::logEventWithName(c.name, {});
    }
    harness.time().runUntilIdle();
    EXPECT_EQ(std::vector<std::string>{std::string(c.name) + "|" + c.isRealtime},
              EngineHarness::query("SELECT name, is_realtime FROM raw_events"));
  }
}

// A conditional user property written by another connection between two
// events is seen by the next event, though this connection last knew the
// table to be empty: its trigger sets the user property.
TEST(APMMeasurementEngineEventsTest,
     AConditionalPropertyWrittenElsewhereIsTriggeredByTheNextEvent) {
  EngineHarness harness;
  harness.start();
  APMAnalytics::logEventWithName("first", {});
  APMAnalytics::logEventWithName("second", {});
  harness.time().runUntilIdle();
  EngineHarness::query(
      "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
      "trigger_timeout, triggered_timestamp, time_to_live, trigger_event_name) VALUES "
      "('remote', 'app', 'silver', " +
      std::to_string(os::dispatch::now()) + ", 0, 60, 0, 3600, 'boom')");
  APMAnalytics::logEventWithName("boom", {});
  harness.time().runUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"silver"},
            EngineHarness::query("SELECT value FROM user_attributes WHERE name = 'remote'"));
  EXPECT_EQ(std::vector<std::string>{"1"},
            EngineHarness::query("SELECT active FROM conditional_properties"));
}

// An event handled while this connection knows the conditional property
// table to be empty reports the same lines and stores the same row as when
// the table has to be read first (the store forgets what it knows).
TEST(APMMeasurementEngineEventsTest, EventsAreHandledAlikeWhetherOrNotTheConditionalTableIsRead) {
  EngineHarness harness;
  harness.start();
  EngineHarness::installConfig(
      "event_config { name: \"purchase\" custom_conversion: true }"
      " event_config { name: \"spam\" blacklisted: true }");
  APMAnalytics::logEventWithName("warm", {});
  harness.time().runUntilIdle();
  struct Case {
    const char* label;
    const char* name;
    APMObjectMap parameters;
  };
  const Case cases[] = {
      {"plain", "plain", {{"count", APMObject(int64_t{3})}, {"where", APMObject("home")}}},
      {"custom conversion, real-time", "purchase", {}},
      {"blocked", "spam", {}},
      {"purchase", "ecommerce_purchase", {{"value", APMObject(9.5)}}},
  };
  measurement_test::MonitorLines lines;
  auto handle = [&](const Case& c) {
    APMAnalytics::logEventWithName(c.name, c.parameters);
    harness.time().runUntilIdle();
    std::vector<std::string> texts;
    for (const auto& line : lines.take()) texts.push_back(line.text());
    auto rows = EngineHarness::query(
        "SELECT name, is_realtime, hex(data) FROM raw_events ORDER BY rowid DESC LIMIT 2");
    return std::make_pair(texts, rows);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto known = handle(c);
    EngineHarness::onWorker([] {
      EXPECT_TRUE(APMMeasurementEngine::engine()->database()->sqliteStore()->executeSQL(
          "DELETE FROM conditional_properties WHERE 0", nullptr));
    });
    const auto read = handle(c);
    EXPECT_FALSE(known.first.empty());
    EXPECT_EQ(known.first, read.first);
    ASSERT_EQ(2u, read.second.size());
    EXPECT_EQ(known.second.at(0), read.second.at(0));
  }
}

TEST(APMMeasurementEngineEventsTest, CollectionSwitchedOffPersistsAndStoresNothing) {
  EngineHarness harness;
  auto engine = harness.start();
  ASSERT_TRUE(engine->isEnabled());
  APMAnalytics::setAnalyticsEnabled(false, true);
  harness.time().runUntilIdle();
  APMAnalytics::logEventWithName("ignored", {});
  APMAnalytics::setUserPropertyString(APMObject(os::Value("red")), "color");
  harness.time().runUntilIdle();
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_TRUE(storedNames().empty());
  EXPECT_TRUE(EngineHarness::query(
                  "SELECT name FROM user_attributes WHERE name NOT LIKE '\\_%' ESCAPE '\\'")
                  .empty());
  EXPECT_EQ(2, APMPersistedConfig::sharedInstance()->measurementEnabledState());

  // The next start of the engine (with collection on by its options) keeps
  // it off.
  APMMeasurementEngine::resetSharedInstanceForTesting();
  APMMeasurementEngine::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt,
                                                          APMAnalytics::facadeOperations());
  harness.time().runUntilIdle();
  auto restarted = APMMeasurementEngine::engine();
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(restarted->wasEnabledDuringInitialization());
  APMAnalytics::logEventsOnWorkerQueue(
      {APMEvent::initWithOrigin("app", true, "still_ignored", os::dispatch::now(), 0, {})}, false);
  harness.time().runUntilIdle();
  EXPECT_TRUE(storedNames().empty());
}

TEST(APMMeasurementEngineEventsTest, AnEmptyAppIDCreatesNoEngineAndTheAttemptIsNotRepeated) {
  EngineHarness harness;
  APMMeasurementEngine::initializeSharedInstanceWithAppID("", true, false, std::nullopt,
                                                          APMAnalytics::facadeOperations());
  APMMeasurementEngine::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt,
                                                          APMAnalytics::facadeOperations());
  harness.time().runUntilIdle();
  EXPECT_FALSE(APMMeasurementEngine::engine());
}

TEST(APMMeasurementEngineEventsTest, AdEventIDTextsBecomeIntegersOnlyWhenIntegralAndInRange) {
  EngineHarness harness;
  struct Case {
    const char* text;
    std::optional<int64_t> number;
  };
  const std::vector<Case> cases = {
      {"5", 5},
      {"+5", 5},
      {"5.", 5},
      {"-12.000", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"5.5", std::nullopt},
      {".5", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = APMAnalytics::parametersWithConvertedAdEventID(
        "am", {{"_aeid", APMObject(os::Value(c.text))}});
    const APMObject& value = out.at("_aeid");
    if (c.number) {
      ASSERT_TRUE(value.apmValue);
      ASSERT_TRUE(value.apmValue->isInt64());
      EXPECT_EQ(*c.number, value.apmValue->int64Value());
    } else {
      EXPECT_TRUE(value.isString());
      EXPECT_EQ(c.text, value.value.asString());
    }
  }
  // Another origin is left alone.
  auto other =
      APMAnalytics::parametersWithConvertedAdEventID("app", {{"_aeid", APMObject(os::Value("5"))}});
  EXPECT_TRUE(other.at("_aeid").isString());
}

}  // namespace
