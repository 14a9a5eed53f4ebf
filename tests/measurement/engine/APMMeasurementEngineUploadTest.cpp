// Upload over real sockets to the loopback measurement service, on the
// virtual clock: what leaves the engine (judged by protoc with the schema
// fixture), when it leaves, and what stays queued after a failure.
#include <gtest/gtest.h>

#include "measurement/runtime/APMPersistedConfig.h"
#include "tests/measurement/engine/UploadHarness.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

using engine_test::EngineHarness;
using engine_test::kStartWall;
using engine_test::occurrences;
using engine_test::UploadHarness;

std::string queueCount() {
  return EngineHarness::query("SELECT count(*) FROM queue").at(0);
}

TEST(APMMeasurementEngineUploadTest, EventsAreStoredBundledUploadedAndThenGone) {
  UploadHarness h;
  APMAnalytics::logEventWithName("first", {{"level", os::Value(int64_t{3})}});
  h.time().advance(1);
  ASSERT_TRUE(h.start());
  APMAnalytics::setUserPropertyString(APMObject(os::Value("red")), "color");
  APMAnalytics::logEventWithName("second", {{"where", os::Value("home")}});
  h.time().runUntilIdle();

  // The first upload is due 15 s after the data; the configuration is
  // fetched first (none is set: 404, defaults kept).
  EXPECT_NEAR(14, UploadHarness::timerDueIn().value_or(-1), 0.01);
  h.advanceAndSettle(15);
  ASSERT_EQ(1u, h.service().batches().size());
  EXPECT_EQ(1u, h.service().configRequestCount());
  const std::string text = h.batchText(0);
  // Two bundles: the user property changed the metadata between the events.
  ASSERT_EQ(2u, occurrences(text, "bundles {")) << text;
  const size_t second = text.find("bundles {", text.find("bundles {") + 1);
  const std::string one = text.substr(0, second);
  const std::string two = text.substr(second);
  EXPECT_NE(std::string::npos, one.find("name: \"first\"")) << one;
  EXPECT_NE(std::string::npos, one.find("timestamp_millis: 1800000000000")) << one;
  EXPECT_NE(std::string::npos, one.find("name: \"level\"\n      int_value: 3")) << one;
  EXPECT_NE(std::string::npos, one.find("bundle_index: 1\n")) << one;
  EXPECT_EQ(std::string::npos, one.find("previous_bundle")) << one;
  EXPECT_EQ(std::string::npos, one.find("color")) << one;
  EXPECT_NE(std::string::npos, two.find("name: \"second\"")) << two;
  EXPECT_NE(std::string::npos, two.find("timestamp_millis: 1800000001000")) << two;
  EXPECT_NE(std::string::npos, two.find("string_value: \"home\"")) << two;
  EXPECT_NE(std::string::npos, two.find("name: \"color\"\n    string_value: \"red\"")) << two;
  EXPECT_NE(std::string::npos, two.find("bundle_index: 2\n")) << two;
  EXPECT_NE(std::string::npos, two.find("previous_bundle_end_timestamp_millis: 1800000000000"))
      << two;
  EXPECT_NE(std::string::npos, two.find("previous_bundle_start_timestamp_millis: 1800000000000"))
      << two;
  for (const std::string& bundle : {one, two}) {
    EXPECT_NE(std::string::npos, bundle.find("protocol_version: 1")) << bundle;
    EXPECT_NE(std::string::npos, bundle.find("platform: \"ios\"")) << bundle;
    EXPECT_NE(std::string::npos, bundle.find("app_id: \"com.example.morvi\"")) << bundle;
    EXPECT_NE(std::string::npos, bundle.find("viz_app_id: \"1:123:ios:abc\"")) << bundle;
    EXPECT_NE(std::string::npos, bundle.find("app_version: \"1.2\"")) << bundle;
    EXPECT_NE(std::string::npos, bundle.find("upload_timestamp_millis: 1800000016000")) << bundle;
    EXPECT_NE(std::string::npos, bundle.find("library_version: 60001")) << bundle;
  }
  // Nothing is left to send.
  EXPECT_EQ("0", queueCount());
  EXPECT_EQ("0", EngineHarness::query("SELECT count(*) FROM raw_events").at(0));

  // The same name again: it carries the previous time; the next upload waits
  // for the upload interval after the last success.
  APMAnalytics::logEventWithName("first", {});
  h.time().runUntilIdle();
  EXPECT_NEAR(3600, UploadHarness::timerDueIn().value_or(-1), 0.01);
  h.advanceAndSettle(3600);
  ASSERT_EQ(2u, h.service().batches().size());
  const std::string next = h.batchText(1);
  EXPECT_NE(std::string::npos, next.find("previous_timestamp_millis: 1800000000000")) << next;
  EXPECT_NE(std::string::npos, next.find("bundle_index: 3\n")) << next;
  EXPECT_EQ("0", queueCount());
}

// When the network object can make no session for the request, no
// completion ever comes: the pending flag is cleared at once, so later
// uploads are not refused as pending.
TEST(APMMeasurementEngineUploadTest, ARequestWithoutSessionDoesNotBlockLaterUploads) {
  UploadHarness h;
  const std::string reachable = APMMeasurementEngine::uploadURL();
  APMMeasurementEngine::setUploadURL("ftp://127.0.0.1/a");
  auto engine = h.start();
  ASSERT_TRUE(engine);
  APMAnalytics::logEventWithName("kept", {});
  h.time().runUntilIdle();
  h.advanceAndSettle(15);
  EXPECT_FALSE(engine->isNetworkRequestPending());
  EXPECT_TRUE(h.service().uploads().empty());
  EXPECT_EQ("1", queueCount());

  APMMeasurementEngine::setUploadURL(reachable);
  APMAnalytics::logEventWithName("next", {});
  h.time().runUntilIdle();
  h.advanceAndSettle(UploadHarness::timerDueIn().value_or(0));
  ASSERT_EQ(1u, h.service().batches().size());
  const std::string text = h.batchText(0);
  EXPECT_NE(std::string::npos, text.find("name: \"kept\"")) << text;
  EXPECT_NE(std::string::npos, text.find("name: \"next\"")) << text;
  EXPECT_EQ("0", queueCount());
}

// 503 and 429 hold uploads for the back-off period; the bundle stays queued.
class APMMeasurementEngineBackOffTest : public ::testing::TestWithParam<int> {};

TEST_P(APMMeasurementEngineBackOffTest, HoldsUploadsForTheBackOffPeriod) {
  UploadHarness h;
  ASSERT_TRUE(h.start());
  APMAnalytics::logEventWithName("held", {});
  h.time().runUntilIdle();
  h.service().injectFault(services::MeasurementService::Path::Upload, {GetParam()});
  h.advanceAndSettle(15);
  ASSERT_EQ(1u, h.service().uploads().size());
  EXPECT_FALSE(h.service().uploads()[0].accepted);
  EXPECT_EQ("1", queueCount());
  EXPECT_EQ(std::vector<std::string>{"1"}, EngineHarness::query("SELECT retry_count FROM queue"));
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_DOUBLE_EQ(kStartWall + 15, persisted->lastBackoffTimestamp());
  EXPECT_DOUBLE_EQ(kStartWall + 15, persisted->lastFailedUploadTimestamp());

  const double due = UploadHarness::timerDueIn().value_or(-1);
  EXPECT_NEAR(43200, due, 0.01);
  h.advanceAndSettle(due - 60);
  EXPECT_EQ(1u, h.service().uploads().size());
  h.advanceAndSettle(60);
  ASSERT_EQ(2u, h.service().uploads().size());
  EXPECT_TRUE(h.service().uploads()[1].accepted);
  EXPECT_NE(std::string::npos, h.batchText(1).find("retry_count: 1")) << h.batchText(1);
  EXPECT_EQ("0", queueCount());
  EXPECT_DOUBLE_EQ(0, persisted->lastBackoffTimestamp());
}

INSTANTIATE_TEST_SUITE_P(Statuses, APMMeasurementEngineBackOffTest, ::testing::Values(503, 429));

// After each event the upload timer stands where a fresh reading of the
// database puts it: the reading the event's own transaction takes sees the
// row it stored (a real-time row shortens the wait after an upload). An
// empty queue is no failed query: nothing is reported of it.
TEST(APMMeasurementEngineUploadTest, TheScheduleAfterAnEventIsTheOneAFreshReadingGives) {
  UploadHarness h;
  ASSERT_TRUE(h.start());
  measurement_test::MonitorLines lines;
  auto expectAsFresh = [&](const char* label, double dueIn) {
    SCOPED_TRACE(label);
    h.time().runUntilIdle();
    for (int code : lines.codes()) {
      EXPECT_TRUE(code < 23029 || code > 23032) << code;
    }
    const std::optional<double> held = UploadHarness::timerDueIn();
    EngineHarness::onWorker([] {
      auto engine = APMMeasurementEngine::engine();
      engine->alarm()->cancel();
      engine->updateSchedule();
    });
    EXPECT_EQ(held, UploadHarness::timerDueIn());
    EXPECT_NEAR(dueIn, held.value_or(-1), 0.01);
  };
  APMAnalytics::logEventWithName("first", {});
  expectAsFresh("an event, nothing uploaded yet", 15);
  h.advanceAndSettle(15);
  ASSERT_EQ(1u, h.service().uploads().size());
  EngineHarness::installConfig(
      "event_config { name: \"purchase\" custom_conversion: true }"
      " event_config { name: \"spam\" blacklisted: true }");
  APMAnalytics::logEventWithName("plain", {});
  expectAsFresh("an event after an upload", 3600);
  APMAnalytics::logEventWithName("purchase", {});
  expectAsFresh("a real-time event", 10);
  APMAnalytics::logEventWithName("spam", {});
  expectAsFresh("a blocked event", 10);
}

// A 500 and a dropped connection raise the retry counter and follow the
// retry series (+1800 s, then +3600 s from the data); nothing is deleted
// before a 2xx.
struct RetryCase {
  const char* label;
  services::MeasurementService::Fault fault;
};

class APMMeasurementEngineRetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(APMMeasurementEngineRetryTest, FollowsTheRetrySeries) {
  UploadHarness h;
  ASSERT_TRUE(h.start());
  APMAnalytics::logEventWithName("retried", {});
  h.time().runUntilIdle();
  h.service().injectFault(services::MeasurementService::Path::Upload, GetParam().fault);
  h.service().injectFault(services::MeasurementService::Path::Upload, GetParam().fault);
  h.advanceAndSettle(15);
  ASSERT_EQ(1u, h.service().uploads().size());
  EXPECT_EQ("1", queueCount());
  EXPECT_DOUBLE_EQ(0, APMPersistedConfig::sharedInstance()->lastBackoffTimestamp());
  EXPECT_NEAR(1800, UploadHarness::timerDueIn().value_or(-1), 0.01);

  h.advanceAndSettle(1800);
  ASSERT_EQ(2u, h.service().uploads().size());
  EXPECT_EQ(std::vector<std::string>{"2"}, EngineHarness::query("SELECT retry_count FROM queue"));
  EXPECT_NEAR(3600, UploadHarness::timerDueIn().value_or(-1), 0.01);

  h.advanceAndSettle(3600);
  ASSERT_EQ(3u, h.service().uploads().size());
  EXPECT_TRUE(h.service().uploads()[2].accepted);
  const std::string text = h.batchText(2);
  EXPECT_NE(std::string::npos, text.find("name: \"retried\"")) << text;
  EXPECT_NE(std::string::npos, text.find("retry_count: 2")) << text;
  EXPECT_EQ("0", queueCount());
}

INSTANTIATE_TEST_SUITE_P(Faults, APMMeasurementEngineRetryTest,
                         ::testing::Values(RetryCase{"ServerError", {500}},
                                           RetryCase{"DroppedConnection", {0, 0, true}}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
