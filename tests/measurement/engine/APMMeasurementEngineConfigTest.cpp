// The conditional fetch of the server configuration from the loopback
// service: fetched when expired, 304 keeps it with a new fetch time, bad
// answers keep the old one, and a new configuration acts on the next events.
#include <gtest/gtest.h>

#include "measurement/runtime/APMPersistedConfig.h"
#include "tests/measurement/engine/UploadHarness.h"

namespace {

using engine_test::EngineHarness;
using engine_test::kAppID;
using engine_test::kStartWall;
using engine_test::UploadHarness;

std::string configText(const std::string& appID, const std::string& events) {
  return "config_version: 7\nviz_app_id: \"" + appID +
         "\"\nsettings { name: \"measurement.config.cache_time\" value: \"3600000\" }\n" + events;
}

double fetchTime() {
  return std::stod(EngineHarness::query("SELECT remote_config_timestamp FROM app_metadata").at(0));
}

std::vector<std::string> rawRows() {
  return EngineHarness::query("SELECT name, is_realtime FROM raw_events ORDER BY rowid");
}

// The headers of the configuration requests, in order.
std::vector<std::string> ifModifiedSince(UploadHarness& h) {
  std::vector<std::string> out;
  for (const auto& request : h.service().requests()) {
    if (request.method == "GET") out.push_back(request.header("If-Modified-Since"));
  }
  return out;
}

TEST(APMMeasurementEngineConfigTest, FetchedWhenExpiredKeptOnBadAnswersAndActsOnTheNextEvents) {
  UploadHarness h;
  ASSERT_TRUE(h.service().setConfigurationText(
      kAppID, configText(kAppID,
                         "event_config { name: \"blocked\" blacklisted: true }\n"
                         "event_config { name: \"convert\" custom_conversion: true }\n")));
  ASSERT_TRUE(h.start());
  APMAnalytics::logEventWithName("warmup", {});
  h.time().runUntilIdle();
  h.advanceAndSettle(15);
  ASSERT_EQ(1u, h.service().configRequestCount());
  ASSERT_EQ(1u, h.service().batches().size());
  EXPECT_DOUBLE_EQ(kStartWall + 15, fetchTime());
  // The new configuration acts on the next events.
  APMAnalytics::logEventWithName("blocked", {});
  h.time().runUntilIdle();
  APMAnalytics::logEventWithName("convert", {});
  APMAnalytics::logEventWithName("plain", {});
  h.time().runUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"_err|0", "convert|1", "plain|0"}), rawRows());
  // The configuration version goes with the bundles.
  h.advanceAndSettle(UploadHarness::timerDueIn().value_or(0));
  ASSERT_EQ(2u, h.service().batches().size());
  EXPECT_NE(std::string::npos, h.batchText(1).find("config_version: 7")) << h.batchText(1);

  struct Step {
    const char* label;
    std::function<void()> arrange;
  };
  const std::vector<Step> steps = {
      // Unchanged on the server: 304 to the conditional request.
      {"not modified", [] {}},
      // 200 with bytes that are no configuration (23135).
      {"malformed",
       [&] {
         services::MeasurementService::Fault fault;
         fault.malformedBody = true;
         h.service().injectFault(services::MeasurementService::Path::Config, fault);
       }},
      // A configuration of another app (23136).
      {"another app",
       [&] {
         ASSERT_TRUE(h.service().setConfigurationText(
             kAppID, configText("1:999:ios:other",
                                "event_config { name: \"plain\" blacklisted: "
                                "true }\n")));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    step.arrange();
    const size_t before = h.service().configRequestCount();
    const double stepStart = os::dispatch::now();
    // Past the cache time, with something to send: the timer's upload finds
    // the configuration expired and fetches it first.
    h.advanceAndSettle(3601);
    APMAnalytics::logEventWithName("plain", {});
    h.time().runUntilIdle();
    h.advanceAndSettle(UploadHarness::timerDueIn().value_or(0));
    EXPECT_LT(before, h.service().configRequestCount());
    // The fetch completed, so its time is stored even though nothing new
    // came with it.
    EXPECT_LT(stepStart, fetchTime());
    // The old configuration is still in force.
    APMAnalytics::logEventWithName("blocked", {});
    h.time().runUntilIdle();
    APMAnalytics::logEventWithName("plain", {});
    h.time().runUntilIdle();
    EXPECT_EQ((std::vector<std::string>{"_err|0", "plain|0"}), rawRows())
        << "the block list of the first configuration";
    EngineHarness::query("DELETE FROM raw_events");
  }
  // The first request was plain, the next one conditional on the first
  // answer's time.
  auto headers = ifModifiedSince(h);
  ASSERT_LE(3u, headers.size());
  EXPECT_EQ("", headers[0]);
  EXPECT_FALSE(headers[1].empty());
}

TEST(APMMeasurementEngineConfigTest, AFailedFetchWithTheUnavailableStatusBacksOff) {
  UploadHarness h;
  ASSERT_TRUE(h.start());
  APMAnalytics::logEventWithName("waiting", {});
  h.time().runUntilIdle();
  services::MeasurementService::Fault fault;
  fault.status = 503;
  h.service().injectFault(services::MeasurementService::Path::Config, fault);
  h.advanceAndSettle(15);
  EXPECT_EQ(1u, h.service().configRequestCount());
  EXPECT_TRUE(h.service().uploads().empty());
  EXPECT_DOUBLE_EQ(kStartWall + 15, APMPersistedConfig::sharedInstance()->lastBackoffTimestamp());
  EXPECT_NEAR(43200, UploadHarness::timerDueIn().value_or(-1), 0.01);
  h.advanceAndSettle(43200);
  EXPECT_EQ(2u, h.service().configRequestCount());
  EXPECT_EQ(1u, h.service().batches().size());
}

}  // namespace
