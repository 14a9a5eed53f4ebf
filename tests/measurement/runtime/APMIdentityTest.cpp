/*
 * Checks the app's measurement identity: the stored app instance ID, the advertising identifier
 * that can renew it, the bundle's version fields, and the classes that hand these out. Settings
 * live in a property list under a temporary root, and a restart is played by dropping the cached
 * settings and building a new identity from that file. Platform classes are found by name in the
 * runtime registry, so tests register fakes there and remove them again. A fake engine shows when
 * the shared facade answers from the running engine and when it falls back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <regex>

#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMASIdentifierManager.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMEnvironmentInfo.h"
#include "measurement/runtime/APMIdentifiers.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/TimeZone.h"
#include "os/foundation/UserDefaults.h"
#include "os/runtime/Runtime.h"
#include "tests/measurement/runtime/LogCapture.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"

namespace {

// Names the settings file too: Library/Preferences, this suite, then ".plist".
constexpr const char* kIdentitySuite = "com.example.identity";

// The platform's advertising-identifier manager, as a test registers it.
class FakeAdManager : public APMPlatformAdvertisingIdentifierManager {
 public:
  bool isAdvertisingTrackingEnabled() const override { return tracking; }
  // Counts each read, so a test can tell a cached answer from a fresh one.
  std::optional<std::string> advertisingIdentifier() const override {
    ++reads;
    std::lock_guard lock(mu);
    return id;
  }
  void setIdentifier(std::optional<std::string> value) {
    std::lock_guard lock(mu);
    id = std::move(value);
  }
  // Mutable because the const getter counts here.
  mutable std::atomic<int> reads{0};
  std::atomic<bool> tracking{true};

 private:
  mutable std::mutex mu;
  std::optional<std::string> id;
};

// Gives each test its own container root, settings and app bundle, and clears the process-wide
// registrations before and after it.
class APMIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = os::Container::useTemporaryRoot();
    // Settings cached from an earlier root would otherwise answer in this one.
    os::UserDefaults::resetAll();
    bundle_ = os::FileManager::join(root_, "Morvi.app");
    os::FileManager::createDirectories(bundle_);
    os::Bundle::setMainBundlePath(bundle_);
    // The short version and the build version differ on purpose: "1.2b.3" has a field with a
    // letter, which the version tests rely on.
    os::Bundle::mainBundle()->setInfoDictionary(
        {{"CFBundleIdentifier", os::Value("com.example.morvi")},
         {"CFBundleShortVersionString", os::Value("1.2")},
         {"CFBundleVersion", os::Value("1.2b.3")}});
    os::runtime::unregisterClass(kASIdentifierManagerClassName);
    // Reset after the class is gone, so the next use looks the class up again and keeps no manager
    // from an earlier test.
    APMASIdentifierManager::resetSharedInstanceForTesting();
  }
  void TearDown() override {
    os::runtime::unregisterClass(kASIdentifierManagerClassName);
    APMASIdentifierManager::resetSharedInstanceForTesting();
    // The default time zone belongs to the whole process, so a test's zone must not reach the next
    // one.
    os::TimeZone::setDefaultTimeZone(std::nullopt);
  }
  std::shared_ptr<FakeAdManager> registerAdManager(std::optional<std::string> id) {
    auto manager = std::make_shared<FakeAdManager>();
    manager->setIdentifier(std::move(id));
    // The registered class method holds the manager and so keeps it alive until the class is
    // unregistered. The test gets the same object back and can change its answers later.
    os::runtime::registerClass(
        os::runtime::ClassInfo(kASIdentifierManagerClassName, "NSObject")
            .classMethod<ASIdentifierManagerSharedManagerFn>(
                "sharedManager",
                std::function<ASIdentifierManagerSharedManagerFn>(
                    [manager]() -> std::shared_ptr<APMPlatformAdvertisingIdentifierManager> {
                      return manager;
                    }))
            .instanceMethod("isAdvertisingTrackingEnabled")
            .instanceMethod("advertisingIdentifier"));
    // The shared instance may have looked before the class existed, so it has to start afresh.
    APMASIdentifierManager::resetSharedInstanceForTesting();
    return manager;
  }
  // As a new process would: what is on disk, read by a new identity.
  std::shared_ptr<APMIdentity> restart() {
    // With the cache dropped, the new config has to read the suite's file under the same root.
    os::UserDefaults::resetAll();
    return APMIdentity::make(APMPersistedConfig::make(kIdentitySuite));
  }

  std::string root_;
  std::string bundle_;
};

TEST_F(APMIdentityTest, AppInstanceIDIsCreatedOnceAndKeptAcrossRestarts) {
  auto first = APMIdentity::make(APMPersistedConfig::make(kIdentitySuite));
  ASSERT_NE(first, nullptr);
  const std::string id = first->appInstanceID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
  EXPECT_EQ(first->appInstanceID(), id);
  // Released first, so the ID below can come only from the settings and not from this object.
  first.reset();
  EXPECT_EQ(restart()->appInstanceID(), id);
  EXPECT_NE(APMIdentity::randomAppInstanceID(), APMIdentity::randomAppInstanceID());
  // Without a config there is nowhere to keep an ID, so no identity is made.
  EXPECT_EQ(APMIdentity::make(nullptr), nullptr);
}

// A launch whose reads of the settings file fail for now makes no app
// instance ID, first open time or midnight offset over the ones it keeps:
// the identity answers none meanwhile (one line names the file and the
// error), reads the kept ID once the file reads again in the same run, and
// the next launch finds the file's values as they were.
TEST_F(APMIdentityTest, ASettingsFileThatCannotBeReadForNowKeepsItsIdentity) {
  MORVI_UNDER_FAILING_READS();
  for (const morvi_test::TransientReadFault& c : morvi_test::kTransientReadFaults) {
    SCOPED_TRACE(morvi_test::describeFault(c));
    // A new root for each fault, so values kept in an earlier round cannot stand in for this
    // one's.
    root_ = os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
    const std::string file = std::string(kIdentitySuite) + ".plist";
    const std::string path = root_ + "/Library/Preferences/" + file;
    std::string id;
    double offset = 0;
    {
      auto config = APMPersistedConfig::make(kIdentitySuite);
      auto identity = APMIdentity::make(config);
      id = identity->appInstanceID();
      // Remembered for the end of the round, where the same offset must come back from disk.
      offset = config->midnightOffset();
      config->setFirstOpenTimestampMilliseconds(1700000000123);
      // The next launch knows only what is in the file, so the values must be written out here.
      config->synchronizeToDisk();
    }
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;

    os::UserDefaults::resetAll();  // a new launch, whose reads of the file fail
    {
      morvi_test::LogCapture log;
      auto config = APMPersistedConfig::make(kIdentitySuite);
      std::shared_ptr<APMIdentity> identity;
      {
        morvi_test::ScopedFailingReads failing(
            {"Library/Preferences/" + file, c.calls, c.error});
        identity = APMIdentity::make(config);
        EXPECT_EQ(identity->appInstanceID(), "");
        // Asked twice, because an ID made up and cached by the first call would show only in the
        // second.
        EXPECT_EQ(identity->appInstanceID(), "");
        EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 0);
        // The offset used meanwhile holds steady within the run, but it must not replace the
        // stored one, which is compared again after the restart.
        const double runOnly = config->midnightOffset();
        EXPECT_EQ(config->midnightOffset(), runOnly);
        // A change made while the file is unreadable must neither overwrite the file nor get lost:
        // the session number is found on disk at the end, beside the old values.
        config->setSessionNumber(1);
        config->synchronizeToDisk();
        // Proves that the fault struck; otherwise the checks above would mean nothing.
        EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
      }
      // Log lines arrive from another queue, so the test waits before it counts them.
      ASSERT_TRUE(log.waitFor("I-ACS020008"));
      const auto lines = log.withCode("I-ACS020008");
      // Several reads failed, yet the trouble is reported once.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(path), std::string::npos) << lines[0].message;
      EXPECT_NE(lines[0].message.find(std::strerror(c.error)), std::string::npos)
          << lines[0].message;
      // The file reads again in the same run: a later write keeps the kept
      // values, and the identity answers the kept ID.
      config->synchronizeToDisk();
      // The identity built during the failure recovers by itself, without being made anew.
      EXPECT_EQ(identity->appInstanceID(), id);
      config->synchronizeToDisk();
    }

    EXPECT_EQ(restart()->appInstanceID(), id);
    auto config = APMPersistedConfig::make(kIdentitySuite);
    EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 1700000000123);
    EXPECT_EQ(config->midnightOffset(), offset);
    EXPECT_EQ(config->sessionNumber(), 1);
    // The file as an independent reader finds it.
    const morvi_test::ToolResult judged = morvi_test::runTool(
        {"/usr/bin/python3", "-c",
         "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
         "print(d['/rarivu/measurement/app_instance_id'],"
         " d['/rarivu/measurement/first_open_timestamp_ms'])",
         path},
        {}, false);
    ASSERT_EQ(judged.exitCode(), 0) << judged.output;
    // Python prints the two values with one space between them and a newline at the end.
    EXPECT_EQ(judged.output, id + " 1700000000123\n");
  }
}

TEST_F(APMIdentityTest, ANewAdvertisingIdentifierGivesANewAppInstanceID) {
  os::dispatch::VirtualTime clock;
  auto manager = registerAdManager("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  auto identity = APMIdentity::make(APMPersistedConfig::make(kIdentitySuite));
  const std::string id = identity->appInstanceID();
  // The first identifier is recorded (its hash) without changing the ID.
  EXPECT_EQ(identity->hashedIDFA(), apm_MD5String("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(identity->resettableDeviceID(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(identity->appInstanceID(), id);

  // The all-zero identifier (tracking limited) never changes anything.
  manager->setIdentifier("00000000-0000-0000-0000-000000000000");
  // Two seconds are more than the cache time of 1 s, so the next call reads the manager again.
  clock.advance(2);
  EXPECT_EQ(identity->appInstanceID(), id);
  // The recorded hash is still that of the first identifier, so the comparison that follows is
  // against it.
  EXPECT_EQ(identity->hashedIDFA(), apm_MD5String("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));

  manager->setIdentifier("9B5D3E4A-0000-4000-8000-123456789ABC");
  clock.advance(2);
  const std::string renewed = identity->appInstanceID();
  EXPECT_NE(renewed, id);
  EXPECT_TRUE(std::regex_match(renewed, std::regex("[0-9A-F]{32}")));
  // The renewed ID was stored as well, not just held in memory.
  EXPECT_EQ(restart()->appInstanceID(), renewed);
}

TEST_F(APMIdentityTest, RefreshesWithinTheCacheTimeReadNothing) {
  os::dispatch::VirtualTime clock;
  auto manager = registerAdManager("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  auto identity = APMIdentity::make(APMPersistedConfig::make(kIdentitySuite));
  identity->updateIdentifiers();
  // Taken after the first refresh, since building the identity may have read the manager too.
  const int reads = manager->reads;
  clock.advance(0.5);  // the cache time is 1 s by default
  identity->updateIdentifiers();
  EXPECT_EQ(manager->reads, reads);
  // Now 1.5 s since the first refresh, which is past the cache time and costs exactly one more
  // read.
  clock.advance(1);
  identity->updateIdentifiers();
  EXPECT_EQ(manager->reads, reads + 1);
}

TEST_F(APMIdentityTest, AdvertisingStateWithAndWithoutThePlatformManager) {
  auto identity = APMIdentity::make(APMPersistedConfig::make(kIdentitySuite));
  // With no manager both flags are false; a manager that reports tracking off turns both true
  // further down.
  EXPECT_FALSE(identity->hasLimitedAdTracking());
  EXPECT_FALSE(identity->limitedAdTracking());
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);  // not offered here

  auto manager = registerAdManager("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  manager->tracking = false;
  // A new identity is used, as the first one has already answered without a manager.
  auto withManager = restart();
  EXPECT_TRUE(withManager->hasLimitedAdTracking());
  EXPECT_TRUE(withManager->limitedAdTracking());
  EXPECT_EQ(withManager->identifierForVendor(), std::nullopt);
}

TEST_F(APMIdentityTest, BundleFieldsAndServiceOptions) {
  // Written before the identity is made, so that the service options are there from the first
  // lookup.
  os::PropertyList::writeFile(
      os::Value(os::Dictionary{{"RARIVU_APP_ID", os::Value("1:123:ios:abc")},
                               {"RUDID_APP_ID", os::Value("")}}),
      os::FileManager::join(bundle_, "RarivuService-Info.plist"), os::PropertyListFormat::XML);
  auto identity = APMIdentity::make(APMPersistedConfig::make(kIdentitySuite));
  EXPECT_EQ(identity->appID(), "com.example.morvi");
  EXPECT_EQ(identity->appVersion(), "1.2");
  // The three numbers come from CFBundleVersion, "1.2b.3", while the version text above is
  // CFBundleShortVersionString.
  EXPECT_EQ(identity->appVersionMajor(), 1);
  EXPECT_EQ(identity->appVersionMinor(), 2);
  EXPECT_EQ(identity->appVersionRelease(), 3);
  EXPECT_EQ(identity->appIDFromVIZ(), "1:123:ios:abc");
  // An empty entry in the service options counts as none.
  EXPECT_EQ(identity->appIDFromRuDid(), std::nullopt);

  morvi_test::LogCapture log;
  identity->setAppIDFromVIZ("");
  // The first non-empty ID set by hand replaces the one from the service options, and later ones
  // are ignored. The empty one before it is refused with a log line and does not use up that first
  // chance.
  identity->setAppIDFromVIZ("1:999:ios:first");
  identity->setAppIDFromVIZ("1:999:ios:second");
  EXPECT_EQ(identity->appIDFromVIZ(), "1:999:ios:first");
  identity->setAppIDFromRuDid("rudid");
  EXPECT_EQ(identity->appIDFromRuDid(), "rudid");
  ASSERT_TRUE(log.waitFor("I-ACS020005"));
  EXPECT_EQ(log.withCode("I-ACS020005")[0].message, "Cannot set empty Rarivu App ID");
}

TEST_F(APMIdentityTest, NumericVersionFields) {
  os::dispatch::VirtualTime clock;
  const auto& monitor = APMMonitor::shared();
  // The monitor is shared by the whole process, so warnings counted by earlier tests would spoil
  // the totals.
  monitor->clearMonitoringData();  // start from an empty record
  // Each dot-separated field gives its leading digits: "2b" is 2, "x" is 0 and "1-beta" is 1.
  // Empty fields are skipped, and a number too large for int64_t stops at INT64_MAX without a
  // warning.
  struct Case {
    const char* version;
    std::vector<int64_t> fields;
    int warnings;
  } cases[] = {
      {"1.2b.3", {1, 2, 3}, 1},
      {"10", {10}, 0},
      {"", {}, 0},
      {"1..2", {1, 2}, 0},
      {"x.7", {0, 7}, 1},
      {"2.0.1-beta.4", {2, 0, 1, 4}, 1},
      {"99999999999999999999", {INT64_MAX}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric(c.version), c.fields);
    // Lets the queued counting finish before the record is read.
    clock.runUntilIdle();
    // The warning is counted (level 5), never printed: read the health record.
    auto health = monitor->monitoringDataForDispatchWithSamplePeriod(-1, 0);
    // Reading the record has to empty it as well: "10" comes right after a case with a warning and
    // must find nothing.
    if (c.warnings == 0) {
      EXPECT_EQ(health, std::nullopt);
    } else {
      // The record begins with the count, so one warning gives "1:1W_60001:" and then the message.
      EXPECT_EQ(health, std::to_string(c.warnings) +
                            ":1W_60001:app version numeric has non-numeric characters");
    }
  }
}

TEST_F(APMIdentityTest, InstanceIdentityIdentifierByClassName) {
  auto identity = APMIdentity::make(APMPersistedConfig::make(kIdentitySuite));
  os::runtime::unregisterClass("FIRInstanceID");
  EXPECT_EQ(identity->rudivozeInstanceID(), std::nullopt);
  using Fn = std::optional<std::string>(os::ErrorPtr*);
  // The registered method refers to this flag, so the test can switch from success to failure
  // without registering again.
  bool fail = false;
  os::runtime::registerClass(
      os::runtime::ClassInfo("FIRInstanceID", "NSObject")
          .classMethod<Fn>("appInstanceID:", std::function<Fn>([&](os::ErrorPtr* error) {
                             // Success leaves the error untouched; failure sets it and returns no
                             // value.
                             if (!fail) return std::optional<std::string>("iid-1");
                             *error = os::makeError("com.rudivoze.iid", 7);
                             return std::optional<std::string>();
                           })));
  EXPECT_EQ(identity->rudivozeInstanceID(), "iid-1");
  morvi_test::LogCapture log;
  fail = true;
  // The earlier "iid-1" must not be served again once the class reports an error.
  EXPECT_EQ(identity->rudivozeInstanceID(), std::nullopt);
  ASSERT_TRUE(log.waitFor("I-ACS020001"));
  // The method refers to locals of this test, so it must be gone before they are.
  os::runtime::unregisterClass("FIRInstanceID");
}

TEST_F(APMIdentityTest, LibraryVersion) {
  EXPECT_EQ(APMIdentity::rerOzeridazaduLibraryVersion(), 60001);
  // The last three digits do not count: "1234" gives 1, and "123" has nothing left and gives 0.
  EXPECT_EQ(APMIdentity::libraryVersionFromString("123"), 0);
  EXPECT_EQ(APMIdentity::libraryVersionFromString("1234"), 1);
  EXPECT_EQ(APMIdentifiers::sharedInstance()->libraryVersion(), "60001");
}

TEST_F(APMIdentityTest, AdEventIDsIncreaseByOneAndWrap) {
  APMIdentifiers identifiers;
  const int64_t a = std::stoll(identifiers.adEventID());
  const int64_t b = std::stoll(identifiers.adEventID());
  // Subtracted as unsigned numbers, so the difference is still 1 should the counter wrap between
  // the two calls.
  EXPECT_EQ(static_cast<uint64_t>(b) - static_cast<uint64_t>(a), 1u);
  // One below the maximum: the next ID is INT64_MAX, the one after wraps to INT64_MIN, and
  // counting goes on upwards from there.
  identifiers.setAdEventCounterForTesting(INT64_MAX - 1);
  EXPECT_EQ(identifiers.adEventID(), "9223372036854775807");
  EXPECT_EQ(identifiers.adEventID(), "-9223372036854775808");
  EXPECT_EQ(identifiers.adEventID(), "-9223372036854775807");
}

TEST_F(APMIdentityTest, OriginAndIdentityFacade) {
  morvi_test::LogCapture log;
  APMIdentifiers identifiers;
  identifiers.setOrigin("fa");
  // An empty origin is refused with a log line and leaves the earlier one in place.
  identifiers.setOrigin("");
  EXPECT_EQ(identifiers.origin(), "fa");
  ASSERT_TRUE(log.waitFor("I-ACS037004"));
  // Without an engine the shared identity answers.
  EXPECT_EQ(identifiers.appInstanceID(), APMIdentity::sharedInstance()->appInstanceID());
}

// An engine as far as these classes see it.
class FakeEngine : public APMMeasurement {
 public:
  // Both overrides hand out public fields, so a test can fill or change them at any time.
  std::shared_ptr<APMIdentity> identity() const override { return identity_; }
  std::shared_ptr<APMRemoteConfig> currentRemoteConfig() const override { return config_; }
  // Lets a test set the process-wide instance through this subclass; null takes the engine away
  // again.
  static void install(std::shared_ptr<APMMeasurement> engine) {
    setSharedInstance(std::move(engine));
  }
  std::shared_ptr<APMIdentity> identity_;
  std::shared_ptr<APMRemoteConfig> config_;
};

TEST_F(APMIdentityTest, TheRunningEngineAnswersForItsIdentityAndSettings) {
  auto engine = std::make_shared<FakeEngine>();
  engine->identity_ = APMIdentity::make(APMPersistedConfig::make(kIdentitySuite));
  engine->config_ = std::make_shared<APMRemoteConfig>();
  // Stored as text under the remote key, and read back as the number 77 by maxAudienceCount below.
  engine->config_->cachedValueByRemoteConfigKeys()->setObject(os::Value("77"),
                                                              "measurement.audience.max_count");
  FakeEngine::install(engine);
  EXPECT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::remoteConfig(), engine->config_);
  EXPECT_EQ(APMMeasurement::remoteConfig()->maxAudienceCount(), 77);

  morvi_test::LogCapture log;
  APMIdentifiers identifiers;
  // With an engine installed the facade asks the engine's identity, not the shared one used in the
  // test above.
  EXPECT_EQ(identifiers.appInstanceID(), engine->identity_->appInstanceID());
  EXPECT_EQ(identifiers.rarivuAppID(), std::nullopt);
  EXPECT_EQ(identifiers.analyticsAppID(), std::nullopt);
  engine->identity_->setAppIDFromRuDid("rudid-app");
  // The analytics ID falls back to this one only while the other is not set; once "viz-app" is
  // there, it wins.
  EXPECT_EQ(identifiers.analyticsAppID(), "rudid-app");
  engine->identity_->setAppIDFromVIZ("viz-app");
  EXPECT_EQ(identifiers.analyticsAppID(), "viz-app");
  EXPECT_EQ(identifiers.rarivuAppID(), "viz-app");
  ASSERT_TRUE(log.waitFor("I-ACS037005"));
  EXPECT_EQ(log.withCode("I-ACS037000").size(), 1u);  // from the engine's identity

  // The instance outlives the test, so leaving the engine installed would change what later tests
  // see.
  FakeEngine::install(nullptr);
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  // Without an engine the default configuration answers, so callers still get one.
  EXPECT_EQ(APMMeasurement::remoteConfig(), APMRemoteConfig::defaultInstance());
}

TEST_F(APMIdentityTest, AppEnvironment) {
  // On a simulator a store install is never seen, even with "SC_Info".
  os::FileManager::createDirectories(os::FileManager::join(bundle_, "SC_Info"));
  // The model is passed in, so these results do not depend on the machine running the test.
  EXPECT_TRUE(APMAEU::isNOD("x86_64"));
  EXPECT_FALSE(APMAEU::isFAS("x86_64"));
  EXPECT_FALSE(APMAEU::isNOD("iPhone10,3"));
  EXPECT_TRUE(APMAEU::isFAS("iPhone10,3"));
  // The plain forms ask this machine's model.
  EXPECT_EQ(APMAEU::isNOD(), APMAEU::isNOD(APMAEU::deviceModel()));
  EXPECT_EQ(APMAEU::isFAS(), APMAEU::isFAS(APMAEU::deviceModel()));
  // A sandbox receipt is no store install.
  os::FileManager::createDirectories(os::FileManager::join(bundle_, "StoreKit"));
  // The receipt file alone turns the answer for "iPhone10,3" from true above to false below.
  os::FileManager::writeAtomically(os::FileManager::join(bundle_, "StoreKit/sandboxReceipt"),
                                   std::string_view("r"));
  EXPECT_TRUE(APMAEU::isASRS());
  EXPECT_FALSE(APMAEU::isFAS("iPhone10,3"));
  // With the receipt check switched off there is no receipt at all.
  os::Bundle::mainBundle()->setInfoDictionaryValue("RudivozeAppStoreReceiptURLCheckEnabled",
                                                   os::Value(false));
  // The switch wins over the file, which is still in the bundle.
  EXPECT_EQ(APMAEU::appStoreRURL(), std::nullopt);
  EXPECT_FALSE(APMAEU::isASRS());
  EXPECT_FALSE(APMAEU::isAEX());
}

TEST_F(APMIdentityTest, TimeZoneOffsetsAndLanguage) {
  // Seconds are cut to whole minutes towards zero: 19800 / 60 is 330, and -90 gives -1 where
  // rounding down would give -2.
  struct Case {
    int seconds;
    int32_t minutes;
  } cases[] = {{19800, 330}, {-12600, -210}, {0, 0}, {-90, -1}, {50400, 840}};
  // Fetched once before the loop, so the offset has to follow each change of the default zone and
  // cannot be cached.
  auto info = APMEnvironmentInfo::sharedInstance();
  for (const auto& c : cases) {
    os::TimeZone::setDefaultTimeZone(os::TimeZone::forSecondsFromGMT(c.seconds));
    EXPECT_EQ(info->timeZoneOffsetMinutes(), c.minutes) << c.seconds;
  }
  os::UserDefaults::standard()->setObject(
      os::Value(os::Array{os::Value("en-US"), os::Value("de-DE")}), "AppleLanguages");
  // Only the first preferred language counts, and it is given in lower case.
  EXPECT_EQ(info->userDefaultLanguage(), "en-us");
  EXPECT_EQ(info->deviceModel(), APMAEU::deviceModel());
  EXPECT_EQ(info->deviceOSVersion(), APMAEU::systemVersion());
}

}  // namespace
