// The small pieces of the social SDK stand-in: digest, device description,
// settings, advertising facts, the implicit-event logger and the console
// logger.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/outside/SocialEventLogger.h"
#include "os/social/FBSDKAppEvents.h"
#include "os/social/FBSDKAppEventsUtility.h"
#include "os/social/FBSDKCodelessIndexer.h"
#include "os/social/FBSDKLogger.h"
#include "os/social/FBSDKSettings.h"
#include "os/social/FBSDKUtility.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace {

// Gives the SDK a bundle and a container of its own, so the values it reads are those written
// here. Settings and advertising facts are static and outlive the fixture, hence the resets both
// before and after each test.
class FBSDKSocialFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the bundle path is set.
    std::ofstream(dir.path() / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>net.morvi.test</string>
<key>CFBundleVersion</key><string>42</string>
<key>CFBundleShortVersionString</key><string>1.2</string>
<key>SocialAppID</key><string>31337</string>
<key>SocialCodelessDebugLogEnabled</key><true/>
</dict></plist>
)";
    os::Bundle::setMainBundlePath(dir.path().string());
    os::Container::setRoot((dir.path() / "container").string());
    FBSDKSettings::resetForTesting();
    FBSDKAppEventsUtility::resetForTesting();
  }
  void TearDown() override {
    FBSDKSettings::resetForTesting();
    FBSDKAppEventsUtility::resetForTesting();
  }
  morvi_test::ScopedTempDir dir{"morvi-social-facts"};
};

TEST_F(FBSDKSocialFactsTest, DigestIsLowerCaseHexOfSha256) {
  EXPECT_EQ(FBSDKUtility::SHA256Hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Raw bytes go through a separate call form from text; no bytes at all still give a full digest.
  EXPECT_EQ(FBSDKUtility::SHA256Hash(os::Data{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FBSDKSocialFactsTest, SettingsComeFromTheSetValueThenInfoPlistThenTheDefault) {
  // Nothing is set yet. The app ID and the codeless flag come from the plist, while automatic
  // logging and the base URL are not in it and show their defaults.
  EXPECT_EQ(FBSDKSettings::appID(), "31337");
  EXPECT_TRUE(FBSDKSettings::autoLogAppEventsEnabled());
  EXPECT_TRUE(FBSDKSettings::codelessDebugLogEnabled());
  EXPECT_EQ(FBSDKSettings::graphBaseURL(), "https://graph.social.invalid");
  FBSDKSettings::setAppID("9");
  FBSDKSettings::setAutoLogAppEventsEnabled(false);
  // The plist says true here, so a value set to false has to count as set and must not fall
  // through to the plist.
  FBSDKSettings::setCodelessDebugLogEnabled(false);
  FBSDKSettings::setGraphBaseURL("https://127.0.0.1:5/");
  EXPECT_EQ(FBSDKSettings::appID(), "9");
  EXPECT_FALSE(FBSDKSettings::autoLogAppEventsEnabled());
  EXPECT_FALSE(FBSDKSettings::codelessDebugLogEnabled());
  // The slash at the end of the URL set above is gone, so a path can be joined with one slash.
  EXPECT_EQ(FBSDKSettings::graphBaseURL(), "https://127.0.0.1:5");

  EXPECT_EQ(FBSDKAppEventsUtility::advertisingTrackingStatus(),
            FBSDKAdvertisingTrackingUnspecified);
  EXPECT_FALSE(FBSDKAppEventsUtility::advertiserID());
  FBSDKAppEventsUtility::setAdvertisingTrackingStatus(FBSDKAdvertisingTrackingAllowed);
  FBSDKAppEventsUtility::setAdvertiserID("AD-1");
  // Allowed has the numeric value 0, so zero cannot stand for a status that was not set;
  // Unspecified does that.
  EXPECT_EQ(FBSDKAppEventsUtility::advertisingTrackingStatus(), 0);
  EXPECT_EQ(FBSDKAppEventsUtility::advertiserID(), "AD-1");
}

// python3's json reads the device description: six strings, the bundle's
// facts in place.
TEST_F(FBSDKSocialFactsTest, ExtInfoIsACompactJsonArrayOfTheBundleFacts) {
  // Dumping the parsed list again in compact form must give the very same text, which catches
  // stray spaces and needless escapes. The first four entries are printed to check their order:
  // the build version 42 comes before the short version 1.2. The last two need only be strings.
  auto r = morvi_test::runPython(R"PY(
import sys, json
v = json.loads(sys.argv[1])
assert isinstance(v, list) and len(v) == 6 and all(isinstance(x, str) for x in v), v
assert json.dumps(v, separators=(',', ':'), ensure_ascii=False) == sys.argv[1]
print(*v[:4])
)PY",
                                 {FBSDKCodelessIndexer::extInfo()});
  ASSERT_EQ(r.exitCode(), 0) << r.output;
  EXPECT_EQ(r.output, "i2 net.morvi.test 42 1.2\n");
}

TEST_F(FBSDKSocialFactsTest, ImplicitEventsAndLogLines) {
  // Records are kept statically, so earlier ones are cleared to make indexes 0 and 1 belong to the
  // two calls below.
  os::outside::SocialEventLogger::resetRecords();
  FBSDKAppEvents::logImplicitEvent("fb_codeless_debug", std::nullopt, {{"a", os::Value("b")}},
                                   std::string("token-never-kept"));
  FBSDKAppEvents::logImplicitEvent("summed", 2.5, {}, std::nullopt);
  auto records = os::outside::SocialEventLogger::records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "fb_codeless_debug");
  // Comparing the whole payload shows that only the marker was added: without a value to sum there
  // is no "_valueToSum" entry, and the token is not there either.
  EXPECT_EQ(records[0].payload, os::Value(os::Dictionary{{"a", os::Value("b")},
                                                         {"_implicitlyLogged", os::Value("1")}}));
  EXPECT_EQ(records[1].payload["_valueToSum"], os::Value(2.5));
  std::ifstream log(os::outside::SocialEventLogger::logPath());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The record was checked above; this checks that the token did not reach the log on disk.
  EXPECT_EQ(text.find("token-never-kept"), std::string::npos);

  // The console lines, as the process writes them to standard error.
  std::vector<std::string> lines;
  {
    morvi_test::StderrCapture console(dir.path() / "stderr");
    // This behavior is on without being enabled first. After it is disabled the same call prints
    // nothing, and neither does a behavior that was not enabled.
    FBSDKLogger::singleShotLogEntry(kFBSDKLoggingBehaviorInformational, "[Codeless] shown");
    FBSDKSettings::disableLoggingBehavior(kFBSDKLoggingBehaviorInformational);
    FBSDKLogger::singleShotLogEntry(kFBSDKLoggingBehaviorInformational, "hidden");
    FBSDKLogger::singleShotLogEntry("network_requests", "not enabled");
    // The lines are copied out while the capture still exists, since it ends with this block.
    lines = console.lines();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"SocialSDK: [Codeless] shown"}));
}

}  // namespace
