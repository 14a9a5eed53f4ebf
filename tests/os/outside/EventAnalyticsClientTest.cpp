#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/outside/EventAnalyticsClient.h"
#include "os/outside/SocialEventLogger.h"
#include "tests/support/ExternalTool.h"

namespace os::outside {
namespace {

// Runs python's json module over a JSON-lines file and answers one line per
// record: "<kind>|<event/token/url>|<payload as sorted JSON>".
std::string judge(const std::string& path) {
  std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    r = json.loads(line)\n"
      "    name = r.get(\"event\", r.get(\"token\", r.get(\"url\", \"\")))\n"
      "    print(r[\"kind\"] + \"|\" + name + \"|\" + json.dumps(r[\"payload\"], "
      "sort_keys=True))\n";
  return morvi_test::runPython(script, {path}).output;
}

class OutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Container::useTemporaryRoot();
    EventAnalyticsClient::resetSharedInstance();
    SocialEventLogger::resetRecords();
  }
};

TEST_F(OutsideTest, TrackerExistsOnlyOnceStarted) {
  EXPECT_EQ(EventAnalyticsClient::sharedInstance(), nullptr);
  auto a = EventAnalyticsClient::sharedInstanceWithToken("tok1");
  EXPECT_EQ(EventAnalyticsClient::sharedInstance(), a);
  auto b = EventAnalyticsClient::sharedInstanceWithToken("tok2");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->apiToken(), "tok2");
}

TEST_F(OutsideTest, TrackedEventsAreRecordedInOrderAndReadableAsJsonLines) {
  auto client = EventAnalyticsClient::sharedInstanceWithToken("0123abcd");
  client->track("App Open", Dictionary{});
  client->track("Alarm Armed",
                Dictionary{{"Alarm Name", Value("Bike")}, {"Alarm arm timer", Value("5")}});
  client->track("No Props");
  client->track("Odd Values", Dictionary{{"when", Value(Date{0})}, {"raw", Value(Data{1, 2})}});

  auto events = client->trackedEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].name, "Alarm Armed");
  EXPECT_EQ(events[1].payload["Alarm Name"], Value("Bike"));
  EXPECT_TRUE(events[2].payload.isNull());

  EXPECT_EQ(judge(EventAnalyticsClient::logPath()),
            "start|0123abcd|null\n"
            "track|App Open|{}\n"
            "track|Alarm Armed|{\"Alarm Name\": \"Bike\", \"Alarm arm timer\": \"5\"}\n"
            "track|No Props|null\n"
            "track|Odd Values|{\"raw\": \"AQI=\", \"when\": \"1970-01-01T00:00:00.000Z\"}\n");
  EXPECT_EQ(EventAnalyticsClient::logPath().rfind(Container::caches(), 0), 0u);
}

TEST_F(OutsideTest, SocialLoggerRecordsEventsLaunchAndUrls) {
  auto delegate = SocialApplicationDelegate::sharedInstance();
  EXPECT_TRUE(delegate->application(nullptr, std::nullopt));
  SocialEventLogger::logEvent("Alarm Fired", Dictionary{{"Alarm actions", Value("ring")}});
  SocialEventLogger::logEvent("Opened Timer");
  EXPECT_FALSE(delegate->openURL(nullptr, "morvi://x", {}));

  auto recs = SocialEventLogger::records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].kind, "launch");
  EXPECT_TRUE(recs[0].payload.isNull());
  EXPECT_EQ(judge(SocialEventLogger::logPath()),
            "launch||null\n"
            "event|Alarm Fired|{\"Alarm actions\": \"ring\"}\n"
            "event|Opened Timer|{}\n"
            "openURL|morvi://x|{}\n");
}

}  // namespace
}  // namespace os::outside
