/*
 * Checks how a remote configuration is accepted, stored, looked up, expired and turned into a
 * fetch URL. Configurations are written as protobuf text, which configFromText() encodes and
 * decodes into a message for updateMeasurementConfig(). The tests read the result from the same
 * object or from a new one over the same database, which shows what was stored. Refusals are
 * checked by the exact list of logged codes, so earlier lines have to be taken away before a step
 * whose codes are compared. The fixture's virtual clock drives the expiry.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "measurement/runtime/APMIdentifiers.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

using measurement_test::MonitorLines;

// The codes logged since the last call, without the main-thread notice (the
// tests call from the main thread what the engine calls on its worker queue).
std::vector<int> codes(MonitorLines& lines) {
  std::vector<int> out;
  for (int code : lines.codes()) {
    if (code != 30001) out.push_back(code);
  }
  return out;
}

// Has to equal viz_app_id in kConfigText, as an update for another app ID is refused.
constexpr const char* kAppID = "1:123:ios:abc";

std::shared_ptr<APMPBMeasurementConfig> configFromText(const std::string& text) {
  auto config = APMPBMeasurementConfig::initWithBuffer(
      measurement_test::protocEncode(text, "MeasurementConfig"));
  // A failed decode is reported here but does not stop the test; the null pointer still goes to
  // the caller.
  EXPECT_TRUE(config);
  return config;
}

// The upload interval is in milliseconds, so 20000 reads back as 20 seconds. Several values lie on
// or beyond a limit on purpose: the lookups have to replace them while the configuration as a
// whole is accepted. The same holds for the event with an empty name.
const char* const kConfigText = R"(
config_version: 42
viz_app_id: "1:123:ios:abc"
settings { name: "measurement.upload.interval" value: "20000" }
settings { name: "measurement.audience.max_count" value: "501" }
event_config { name: "purchase" custom_conversion: true sampling_rate: 10 }
event_config { name: "ad_click" blacklisted: true sampling_rate: 65535 }
event_config { name: "level_up" sampling_rate: 70000 }
event_config { name: "spam" blacklisted: false sampling_rate: -5 }
event_config { name: "" }
)";

class APMMeasurementRemoteConfigTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime time_{1'800'000'000.0};
  void SetUp() override {
    // Comes before the database is opened, so that its file lies under a new root and holds no
    // configuration from another test.
    os::Container::useTemporaryRoot();
    database_ = openDatabase();
    ASSERT_TRUE(database_);
  }
  // Kept apart from SetUp() so that a test can open the same file again without moving to a new
  // root.
  static std::shared_ptr<APMDatabase> openDatabase() {
    return APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
  }
  std::shared_ptr<APMDatabase> database_;
};

TEST_F(APMMeasurementRemoteConfigTest, StoredConfigurationSurvivesARestart) {
  auto config = APMMeasurementRemoteConfig::initWithAppID(kAppID, database_);
  ASSERT_TRUE(config);
  // Without a stored configuration the version is -1 and the interval has its default of 3600
  // seconds.
  EXPECT_EQ(-1, config->version());
  EXPECT_EQ(3600, config->uploadingInterval());
  ASSERT_TRUE(config->updateMeasurementConfig(configFromText(kConfigText)));
  EXPECT_EQ(42, config->version());
  EXPECT_EQ(20, config->uploadingInterval());
  EXPECT_EQ(50, config->maxAudienceCount());  // out of range: the default

  // A restart: a new database over the same file, and a new configuration.
  config.reset();
  database_.reset();
  database_ = openDatabase();
  ASSERT_TRUE(database_);
  auto restarted = APMMeasurementRemoteConfig::initWithAppID(kAppID, database_);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(42, restarted->version());
  EXPECT_EQ(20, restarted->uploadingInterval());
  EXPECT_TRUE(restarted->isEventCustomConversion("purchase"));

  // After reset() the object answers as one that never had a configuration, with the same defaults
  // as at the start of the test.
  restarted->reset();
  EXPECT_EQ(3600, restarted->uploadingInterval());
  EXPECT_EQ(-1, restarted->version());
  EXPECT_FALSE(restarted->isEventCustomConversion("purchase"));
}

TEST_F(APMMeasurementRemoteConfigTest, ConfigurationOfAnotherAppIsRefusedAndTheOldOneKept) {
  auto config = APMMeasurementRemoteConfig::initWithAppID(kAppID, database_);
  ASSERT_TRUE(config->updateMeasurementConfig(configFromText(kConfigText)));
  MonitorLines lines;
  // Version and interval both differ from those in force, so a configuration applied only in part
  // would show below.
  auto other = configFromText(R"(config_version: 43 viz_app_id: "1:999:ios:zzz"
      settings { name: "measurement.upload.interval" value: "30000" })");
  EXPECT_FALSE(config->updateMeasurementConfig(other));
  EXPECT_EQ(std::vector<int>{29004}, codes(lines));
  EXPECT_EQ(42, config->version());
  EXPECT_EQ(20, config->uploadingInterval());
  // A new object reads the stored configuration, so this shows that the refusal left the database
  // alone too and not just the object in memory.
  EXPECT_EQ(42, APMMeasurementRemoteConfig::initWithAppID(kAppID, database_)->version());

  // With the origin "am" the RuDid app ID must match as well.
  APMIdentifiers::sharedInstance()->setOrigin("am");
  auto noRudid = configFromText(R"(config_version: 44 viz_app_id: "1:123:ios:abc"
      settings { name: "measurement.upload.interval" value: "30000" })");
  lines.take();
  EXPECT_FALSE(config->updateMeasurementConfig(noRudid));
  EXPECT_EQ(std::vector<int>{29022}, codes(lines));
  // The same message passes once this one field is set, so the missing RuDid app ID was the only
  // reason for the refusal. Version 44 with an interval of 30 seconds is now in force.
  NanoSetString(noRudid.get(), APMPBMeasurementConfig::kRudidAppId, kAppID);
  EXPECT_TRUE(config->updateMeasurementConfig(noRudid));
  APMIdentifiers::sharedInstance()->setOrigin("app");

  // A configuration that cannot be stored is not put in force: the table it
  // goes to is gone (python3 drops it).
  auto dropped = morvi_test::runTool({"/usr/bin/python3", "-c",
                                      std::string("import sqlite3, sys\n"
                                                  "c = sqlite3.connect(sys.argv[1])\n"
                                                  "c.execute('DROP TABLE app_metadata')\n"
                                                  "c.commit()"),
                                      database_->sqliteStore()->databasePath()});
  // With the table still there the next update could succeed, so the test stops here if the tool
  // failed.
  ASSERT_EQ(0, dropped.exitCode()) << dropped.output;
  auto unstored = configFromText(R"(config_version: 45 viz_app_id: "1:123:ios:abc"
      settings { name: "measurement.upload.interval" value: "40000" })");
  lines.take();
  EXPECT_FALSE(config->updateMeasurementConfig(unstored));
  EXPECT_EQ(std::vector<int>{29005}, codes(lines));
  // These are the values of the last accepted update, 44 and 30, and not those of the first.
  EXPECT_EQ(44, config->version());
  EXPECT_EQ(30, config->uploadingInterval());
}

TEST_F(APMMeasurementRemoteConfigTest, EventConfigurationsByInternalAndPublicNames) {
  auto config = APMMeasurementRemoteConfig::initWithAppID(kAppID, database_);
  ASSERT_TRUE(config->updateMeasurementConfig(configFromText(kConfigText)));
  // A rate of 1 is the answer both for an unknown event and for a configured rate out of range.
  // hasRate tells the two apart: "level_up" has a rate entry, "unknown" has none.
  struct Row {
    const char* name;
    bool blocked, conversion, hasRate;
    int32_t rate;
  };
  const Row rows[] = {
      {"purchase", false, true, true, 10},
      {"_ac", true, false, true, 65535},     // "ad_click" is kept under its short name
      {"ad_click", false, false, false, 1},  // and not under the public one
      {"level_up", false, false, true, 1},   // 70,000 is out of range
      {"spam", false, false, true, 1},       // negative
      {"unknown", false, false, false, 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.blocked, config->isEventBlacklisted(row.name)) << row.name;
    EXPECT_EQ(row.conversion, config->isEventCustomConversion(row.name)) << row.name;
    EXPECT_EQ(row.hasRate, config->eventHasSamplingRate(row.name)) << row.name;
    EXPECT_EQ(row.rate, config->samplingRateForEvent(row.name)) << row.name;
  }
  // The global switches block what no event configuration blocks.
  auto blockPublic =
      configFromText(std::string(kConfigText) +
                     R"(settings { name: "measurement.upload.blacklist_public" value: "1" })");
  // The switch was appended to the same text, so the event configurations are in force beside it.
  ASSERT_TRUE(config->updateMeasurementConfig(blockPublic));
  // "spam" says blacklisted: false, which does not exempt it from the switch. "_s" passes because
  // the switch covers public names only, and "_ac" is blocked by its own event configuration.
  EXPECT_TRUE(config->isEventBlacklisted("spam"));
  EXPECT_FALSE(config->isEventBlacklisted("_s"));
  EXPECT_TRUE(config->isEventBlacklisted("_ac"));
}

TEST_F(APMMeasurementRemoteConfigTest, ExpiresAfterTheCacheTime) {
  auto config = APMMeasurementRemoteConfig::initWithAppID(kAppID, database_);
  EXPECT_TRUE(config->isExpired());  // never stored
  ASSERT_TRUE(config->updateMeasurementConfig(configFromText(kConfigText)));
  EXPECT_FALSE(config->isExpired());
  // kConfigText sets no cache time, so the default of 3600 seconds applies. At 3599 the
  // configuration is still good; at exactly 3600 it has expired.
  time_.setWall(1'800'000'000.0 + 3599);
  EXPECT_FALSE(config->isExpired());
  time_.setWall(1'800'000'000.0 + 3600);
  EXPECT_TRUE(config->isExpired());
  // A clock that went back by as much counts as well.
  time_.setWall(1'800'000'000.0 - 3600);
  EXPECT_TRUE(config->isExpired());
}

TEST_F(APMMeasurementRemoteConfigTest, FetchURLCarriesThreeQueryPairs) {
  APMMeasurementRemoteConfig::setConfigurationHost("127.0.0.1:8443");
  auto config = APMMeasurementRemoteConfig::initWithAppID(kAppID, database_);
  // An ampersand left unescaped in the instance ID would split the query into a further pair.
  auto url = config->remoteConfigURLWithAppInstanceID("id&1", "ios", 60001);
  ASSERT_TRUE(url);
  // Python's urllib is the judge of the URL's parts.
  auto result = morvi_test::runTool({"/usr/bin/python3", "-c",
                                     "import sys, urllib.parse as u\n"
                                     "p = u.urlsplit(sys.stdin.read())\n"
                                     "print(p.scheme, p.netloc, u.unquote(p.path), "
                                     "sorted(u.parse_qsl(p.query, strict_parsing=True)))"},
                                    *url, /*mergeStderr=*/false);
  // The pairs are sorted and the path is unquoted first, so neither the order of the pairs nor the
  // escaping of the colons in the app ID is fixed here. Strict parsing makes Python fail on a
  // malformed pair.
  EXPECT_EQ(
      "https 127.0.0.1:8443 /config/app/1:123:ios:abc [('app_instance_id', 'id&1'), "
      "('platform', 'ios'), ('viz_version', '60001')]\n",
      result.output);
  MonitorLines lines;
  EXPECT_FALSE(config->remoteConfigURLWithAppInstanceID("id", std::nullopt, 1));
  EXPECT_EQ(std::vector<int>{29010}, codes(lines));
  EXPECT_TRUE(config->remoteConfigURLWithAppInstanceID("", "", 1));  // only missing is refused
}

TEST_F(APMMeasurementRemoteConfigTest, InstancesWithoutAppOrDatabase) {
  MonitorLines lines;
  // The form with two arguments gives no object when either is missing, and logs one code each:
  // 29000 for the empty app ID, 29001 for the null database.
  EXPECT_FALSE(APMMeasurementRemoteConfig::initWithAppID("", database_));
  EXPECT_FALSE(APMMeasurementRemoteConfig::initWithAppID(kAppID, nullptr));
  EXPECT_EQ((std::vector<int>{29000, 29001}), codes(lines));
  // The form with three arguments gives a default instance instead, which works without app ID and
  // database.
  auto defaults = APMMeasurementRemoteConfig::initWithAppID("", nullptr, nullptr);
  ASSERT_TRUE(defaults && defaults->isDefaultInstance());
  EXPECT_FALSE(defaults->updateMeasurementConfig(configFromText(kConfigText)));
  // A default instance never counts as expired, unlike an ordinary one that has stored nothing.
  // The update, this call and the timestamp below log one code each, in that order.
  EXPECT_FALSE(defaults->isExpired());
  EXPECT_EQ(0, defaults->lastRemoteConfigUpdateTimestamp());
  EXPECT_EQ((std::vector<int>{29002, 29007, 29008}), codes(lines));
}

}  // namespace
