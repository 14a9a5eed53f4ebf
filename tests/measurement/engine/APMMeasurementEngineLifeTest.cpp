// The app's life as the engine reports it, on the virtual clock and a real
// database judged by python3's sqlite3 and protoc: first open, a second
// launch after a version change, a session resumed after the timeout, reset
// and the wipe on a changed app ID, and campaign links through the
// app-delegate proxy and the launch link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "measurement/engine/APMAppDelegateInterceptor.h"
#include "measurement/engine/APMMeasurementHooks.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "os/foundation/Application.h"
#include "os/foundation/NotificationCenter.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"
#include "os/rarivu/GULLogger.h"
#include "os/security/Keychain.h"
#include "tests/measurement/engine/EngineHarness.h"
#include "measurement/runtime/APMKeychainWrapper.h"
#include "tests/measurement/runtime/LogCapture.h"
#include "tests/support/FailingReads.h"
#include "tests/support/SqliteLock.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace {

using engine_test::EngineHarness;
using engine_test::kAppID;
using engine_test::kStartWall;

std::vector<std::string> names() {
  return EngineHarness::query("SELECT name FROM raw_events ORDER BY rowid");
}

size_t countOf(const std::string& name) {
  auto all = names();
  return static_cast<size_t>(std::count(all.begin(), all.end(), name));
}

void restartEngine(EngineHarness& harness, const std::string& appID = kAppID) {
  APMMeasurementEngine::resetSharedInstanceForTesting();
  APMMeasurementEngine::initializeSharedInstanceWithAppID(appID, true, false, std::nullopt,
                                                          APMAnalytics::facadeOperations());
  harness.time().runUntilIdle();
  ASSERT_TRUE(APMMeasurementEngine::engine());
}

TEST(APMMeasurementEngineLifeTest, FirstOpenOnceThenAnUpdateOnTheNextLaunch) {
  EngineHarness harness;
  harness.start();
  EXPECT_EQ((std::vector<std::string>{"_s", "_f", "_e"}), names());
  auto first = EngineHarness::storedEventTexts("name = '_f'");
  ASSERT_EQ(1u, first.size());
  EXPECT_NE(std::string::npos, first[0].find("name: \"_pfo\"")) << first[0];
  EXPECT_NE(std::string::npos, first[0].find("name: \"_uwa\"")) << first[0];
  auto properties = EngineHarness::query("SELECT name, value FROM user_attributes ORDER BY name");
  // "_fot" on the next whole hour after the first open (1800000000 s lies on
  // a whole hour, so the next one).
  EXPECT_NE(properties.end(), std::find(properties.begin(), properties.end(), "_fot|1800003600000"))
      << ::testing::PrintToString(properties);
  EXPECT_NE(properties.end(), std::find(properties.begin(), properties.end(), "_fi|1"));
  EXPECT_NE(properties.end(), std::find(properties.begin(), properties.end(), "_sno|1"));

  // The previous run left version 1.1 behind; this one is 1.2.
  APMPersistedConfig::sharedInstance()->setAppVersion("1.1");
  restartEngine(harness);
  EXPECT_EQ(1u, countOf("_f"));
  ASSERT_EQ(1u, countOf("_au"));
  auto update = EngineHarness::storedEventTexts("name = '_au'");
  EXPECT_NE(std::string::npos, update[0].find("string_value: \"1.1\"")) << update[0];
}

TEST(APMMeasurementEngineLifeTest, ASessionResumedAfterTheTimeoutStartsTheNextOne) {
  EngineHarness harness;
  harness.start();
  APMRegisterMeasurementHooks();
  auto& center = os::NotificationCenter::defaultCenter();
  center.post(os::kApplicationDidBecomeActiveNotification);
  harness.time().runUntilIdle();
  EXPECT_EQ(1u, countOf("_s"));  // the session is live
  center.post(os::kApplicationWillResignActiveNotification);
  harness.time().setWall(kStartWall + 1801);
  center.post(os::kApplicationDidBecomeActiveNotification);
  harness.time().runUntilIdle();
  ASSERT_EQ(2u, countOf("_s"));
  auto starts = EngineHarness::storedEventTexts("name = '_s'");
  EXPECT_NE(std::string::npos, starts[1].find("name: \"_sno\"\n  int_value: 2")) << starts[1];
  EXPECT_NE(std::string::npos, starts[1].find("int_value: 1800001801")) << starts[1];
}

// Holds the engine's worker queue inside its start: the keychain's key file
// is made a named pipe, so the first keychain read (first open looking for an
// earlier install's marker, after the session reporter was made and before
// the start's own session start) waits in the pipe until released.
class KeychainReadHold {
 public:
  KeychainReadHold()
      : dir_("apm-keychain-hold"), previous_(os::security::Keychain::storeDirectory()) {
    os::security::Keychain::setStoreDirectory(dir_.path().string());
    pipe_ = os::security::Keychain::keyPath();
    EXPECT_EQ(0, ::mkfifo(pipe_.c_str(), 0600)) << std::strerror(errno);
  }
  ~KeychainReadHold() {
    release();
    os::security::Keychain::setStoreDirectory(previous_);
  }
  // Waits (real time) until a reader is inside the pipe; it stays there,
  // reading, until release().
  bool waitForReader() {
    return os::dispatch::waitUntil(
        [&] {
          writer_ = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer_ >= 0;
        },
        60);
  }
  // The held read finds an empty key (no marker); later reads find no key
  // file at all.
  void release() {
    ::unlink(pipe_.c_str());
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  morvi_test::ScopedTempDir dir_;
  std::string previous_;
  std::string pipe_;
  int writer_ = -1;
};

// The app becomes active while the engine's start is still running on its
// queue, after the session reporter exists and before the start's own
// session start: one session is started, counted once as number 1 and
// logged once with that number.
TEST(APMMeasurementEngineLifeTest, AnActivationDuringTheStartStartsTheFirstSessionOnce) {
  EngineHarness harness;
  KeychainReadHold hold;
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  ASSERT_TRUE(hold.waitForReader());
  auto& center = os::NotificationCenter::defaultCenter();
  center.post(os::kApplicationDidBecomeActiveNotification);
  hold.release();
  harness.time().runUntilIdle();

  auto starts = EngineHarness::storedEventTexts("name = '_s'");
  ASSERT_EQ(1u, starts.size()) << ::testing::PrintToString(names());
  EXPECT_NE(std::string::npos, starts[0].find("name: \"_sno\"\n  int_value: 1\n")) << starts[0];
  EXPECT_EQ(1, APMPersistedConfig::sharedInstance()->sessionNumber());
  EXPECT_EQ((std::vector<std::string>{"1"}),
            EngineHarness::query("SELECT value FROM user_attributes WHERE name = '_sno'"));
  center.post(os::kApplicationWillResignActiveNotification);
  harness.time().runUntilIdle();
}

// A keychain whose store cannot be read for now (its first read in the
// launch failing, then every read) is not one without the previous first
// open count: a first open claims no count (no "_pfo") and stores none, a
// later launch writes no "1" over the kept count, and one line names the
// store and the error each time.
struct FailingKeychainCase {
  const char* calls;
  int error;
};

class APMMeasurementEngineFailingKeychainTest
    : public ::testing::TestWithParam<FailingKeychainCase> {};

INSTANTIATE_TEST_SUITE_P(Calls, APMMeasurementEngineFailingKeychainTest,
                         ::testing::Values(FailingKeychainCase{"read", EIO},
                                           FailingKeychainCase{"read", ENOMEM},
                                           FailingKeychainCase{"fstat", EIO},
                                           FailingKeychainCase{"open", EMFILE}));

TEST_P(APMMeasurementEngineFailingKeychainTest, ThePreviousFirstOpenCountIsKept) {
  MORVI_UNDER_FAILING_READS();
  {
    const FailingKeychainCase& c = GetParam();
    SCOPED_TRACE(std::string(c.calls) + " " + morvi_test::errnoName(c.error));
    morvi_test::ScopedTempDir keychain(std::string("apm-pfo-") + c.calls +
                                       morvi_test::errnoName(c.error));
    const std::string previous = os::security::Keychain::storeDirectory();
    os::security::Keychain::setStoreDirectory(keychain.path().string());
    EngineHarness harness;
    const std::string bundleID = "com.example.morvi";
    ASSERT_TRUE(APMKeychainWrapper::upsertKeychainValue("3", "_pfo", bundleID));
    const std::string store = os::security::Keychain::storePath();
    morvi_test::LogCapture log;
    // Lines with the code naming the store and the error.
    auto said = [&](const std::string& code) {
      log.waitFor(code);
      size_t n = 0;
      for (const auto& l : log.withCode(code)) {
        if (l.message.find(store) != std::string::npos &&
            l.message.find(std::strerror(c.error)) != std::string::npos) {
          ++n;
        }
      }
      return n;
    };
    {
      // The first open, with every read of the store failing.
      morvi_test::ScopedFailingReads failing({"keychain.sealed", c.calls, c.error});
      harness.start();
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    ASSERT_EQ(1u, countOf("_f"));
    auto first = EngineHarness::storedEventTexts("name = '_f'");
    EXPECT_EQ(std::string::npos, first[0].find("name: \"_pfo\"")) << first[0];
    EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID), "3");
    EXPECT_EQ(1u, said("I-ACS023187"));
    EXPECT_EQ(1u, said("I-ACS023186"));
    log.clear();
    {
      // A later launch whose first read of the store fails.
      morvi_test::ScopedFailingReads failing({"keychain.sealed", c.calls, c.error, 1, 0, 1});
      restartEngine(harness);
      EXPECT_EQ(morvi_test::FailingReads::failed(), 1u);
    }
    EXPECT_EQ(1u, said("I-ACS023187"));
    EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID), "3");
    // And a normal one.
    restartEngine(harness);
    EXPECT_EQ(1u, countOf("_f"));
    EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID), "3");
    APMMeasurementEngine::resetSharedInstanceForTesting();
    os::security::Keychain::setStoreDirectory(previous);
  }
}

TEST(APMMeasurementEngineLifeTest, ResetGivesANewInstanceAndFirstOpenAgain) {
  EngineHarness harness;
  harness.start();
  APMAnalytics::logEventWithName("before_reset", {});
  harness.time().runUntilIdle();
  const std::string before = APMIdentity::sharedInstance()->appInstanceID();
  harness.time().advance(10);
  APMAnalytics::resetAnalyticsData();
  harness.time().runUntilIdle();
  const std::string after = APMIdentity::sharedInstance()->appInstanceID();
  EXPECT_FALSE(after.empty());
  EXPECT_NE(before, after);
  EXPECT_EQ(0u, countOf("before_reset"));
  EXPECT_EQ(1u, countOf("_f"));
}

TEST(APMMeasurementEngineLifeTest, AChangedAppIDEmptiesTheDatabase) {
  EngineHarness harness;
  harness.start();
  APMAnalytics::logEventWithName("old_app", {});
  APMAnalytics::setUserPropertyString(APMObject(os::Value("red")), "color");
  harness.time().runUntilIdle();
  ASSERT_EQ(1u, countOf("old_app"));
  // The data was collected under another app ID than the one this run has.
  APMPersistedConfig::sharedInstance()->setAppIDFromVIZ("1:999:ios:old");
  restartEngine(harness);
  EXPECT_EQ(0u, countOf("old_app"));
  EXPECT_TRUE(
      EngineHarness::query("SELECT name FROM user_attributes WHERE name = 'color'").empty());
  // The new app starts over with its own first open.
  EXPECT_EQ(1u, countOf("_f"));
}

TEST(APMMeasurementEngineLifeTest, CampaignLinksFromTheProxyAndTheLaunchAreReportedOnce) {
  EngineHarness harness;
  APMRegisterMeasurementHooks();
  os::runtime::runLoadHooks();
  // Launched through a link before the engine started: stored, and reported
  // after first open, dated not before it.
  harness.time().setWall(kStartWall - 30);
  os::Application::sharedApplication()->didFinishLaunching(
      {{"UIApplicationLaunchOptionsURLKey",
        os::Value("morvi://open?utm_source=mail&utm_medium=email&utm_campaign=spring&x=1")}});
  harness.time().setWall(kStartWall);
  harness.start();
  ASSERT_EQ(1u, countOf("_cmp"));
  auto launch = EngineHarness::query("SELECT timestamp FROM raw_events WHERE name = '_cmp'");
  auto firstOpen = EngineHarness::query("SELECT timestamp FROM raw_events WHERE name = '_f'");
  EXPECT_EQ(firstOpen, launch);
  auto text = EngineHarness::storedEventTexts("name = '_cmp'").at(0);
  EXPECT_NE(std::string::npos, text.find("string_value: \"spring\"")) << text;
  EXPECT_NE(std::string::npos, text.find("name: \"click_timestamp\"\n  int_value: 1799999999999"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("\"x\"")) << text;

  // A link while running, through the app-delegate proxy: either open-URL
  // operation, once per call; links without campaign keys give nothing.
  APMAppDelegateInterceptor::sharedInstance()->createAppDelegateProxy();
  GULAppDelegateSwizzler::applicationOpenURLOptions("morvi://x?utm_source=ad&utm_medium=cpc", {});
  GULAppDelegateSwizzler::applicationOpenURLOptions("morvi://x?aclid=1&anid=2", {});
  GULAppDelegateSwizzler::applicationContinueUserActivity(
      {"NSUserActivityTypeBrowsingWeb", "https://morvi.example/a?gclid=g1"}, {});
  GULAppDelegateSwizzler::applicationContinueUserActivity(
      {"com.example.other", "https://morvi.example/a?gclid=g2"}, {});
  harness.time().runUntilIdle();
  EXPECT_EQ(3u, countOf("_cmp"));
  auto texts = EngineHarness::storedEventTexts("name = '_cmp'");
  EXPECT_NE(std::string::npos, texts[1].find("string_value: \"cpc\"")) << texts[1];
  EXPECT_NE(std::string::npos, texts[2].find("string_value: \"g1\"")) << texts[2];

  // The stored launch link is gone: a restart reports nothing again.
  restartEngine(harness);
  EXPECT_EQ(3u, countOf("_cmp"));
}

}  // namespace

namespace {

// The engine is its network library's logger: the library's lines reach the
// monitor with their code and message at the mapped level, and the monitor
// prints them through the utility logger.
TEST(APMMeasurementEngineLifeTest, TheNetworkLibraryLogsIntoTheMonitor) {
  EngineHarness harness;
  auto engine = harness.start();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->network());
  EXPECT_EQ(engine->network()->loggerDelegate(),
            std::static_pointer_cast<GULNetworkLoggerDelegate>(engine));
  EXPECT_EQ(engine->network()->isDebugModeEnabled(), APMMonitor::shared()->isDebugModeEnabled());

  struct Level {
    int network;
    int monitor;
  };
  for (const Level& c : {Level{3, 1}, Level{4, 4}, Level{5, 3}, Level{6, 6}, Level{7, 7},
                         Level{0, 3}, Level{2, 3}, Level{8, 3}}) {
    EXPECT_EQ(c.monitor, APMMeasurementEngine::monitorLevelFromNetworkLogLevel(c.network))
        << c.network;
  }

  std::mutex mu;
  std::vector<GULLoggerLine> shown;
  GULLoggerSetSink([&](const GULLoggerLine& line) {
    std::lock_guard lock(mu);
    if (line.code.rfind("I-ACS9", 0) == 0) shown.push_back(line);
  });
  // A URL no session can be made for, a host that never resolves, and a
  // notice (level 5, which the monitor never prints: it goes in at 3).
  auto queue = os::dispatch::Queue::serial("network logger test");
  std::atomic<bool> answered{false};
  EXPECT_EQ("", engine->network()->getURL("ftp://config.measurement.example/x", {}, queue, false,
                                          nullptr));
  EXPECT_NE("", engine->network()->getURL("https://config.measurement.invalid/x", {}, queue, false,
                                          [&](auto, auto, auto) { answered = true; }));
  engine->GULNetwork_logWithLevel(kGULNetworkLogLevelNotice, 900123, "A notice", os::Value(7));
  EXPECT_TRUE(os::dispatch::waitUntil(
      [&] {
        std::lock_guard lock(mu);
        return answered.load() && shown.size() >= 3;
      },
      30));
  GULLoggerSetSink({});
  std::lock_guard lock(mu);
  std::vector<std::string> lines;
  for (const auto& line : shown)
    lines.push_back(line.code + " " + std::to_string(line.level) + " " + line.message);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "I-ACS900001 3 No session for the request: the URL is not http(s) or names "
                       "no host",
                       "I-ACS900002 4 Request failed. Error code: 3",
                       "I-ACS900123 4 A notice: 7",
                   }));
}

// The database file held with an exclusive lock by another process (python's
// sqlite3) while the engine starts: the console hears of it once,
// collection stays on, the events and the user property that arrive are
// kept, and the store is tried again on the worker queue's clock; once the
// other process lets go the next try opens it and the kept events are
// stored in order, as python's sqlite3 reads them.
TEST(APMMeasurementEngineLifeTest, AStoreBusyAtStartIsSaidTriedAgainAndGetsItsEvents) {
  EngineHarness harness;
  morvi_test::ScopedTempDir dir("busy store");
  const std::string path = EngineHarness::databasePath();
  os::FileManager::createDirectories(path.substr(0, path.rfind('/')));
  morvi_test::SqliteLock lock(path);
  ASSERT_TRUE(lock.held());
  morvi_test::StderrCapture console(dir.path() / "stderr");
  auto engine = harness.start();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->isAwaitingStore());
  for (const char* name : {"kept_one", "kept_two", "kept_three"}) {
    APMAnalytics::logEventWithName(name, {});
  }
  APMAnalytics::setUserPropertyString(APMObject(os::Value("blue")), "colour");
  harness.time().runUntilIdle();
  // Still held at the first try, a second later: nothing more is said.
  harness.time().advance(1.5);
  EXPECT_TRUE(engine->isAwaitingStore());
  lock.release();
  // The next try, two seconds after the first.
  harness.time().advance(2);
  EXPECT_FALSE(engine->isAwaitingStore());

  const std::string said = console.text();
  const std::string waiting = "measurement: the event store " + path +
                              " cannot be opened now (database is locked); events are kept and it "
                              "is tried again in 1 s\n";
  EXPECT_EQ(said.find(waiting), said.rfind(waiting)) << said;
  EXPECT_NE(said.find(waiting), std::string::npos) << said;
  EXPECT_NE(said.find("measurement: the event store " + path +
                      " is open; 3 events kept meanwhile go into it\n"),
            std::string::npos)
      << said;
  std::vector<std::string> kept;
  for (const auto& name : names()) {
    if (name.rfind("kept_", 0) == 0) kept.push_back(name);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"kept_one", "kept_two", "kept_three"}));
  EXPECT_EQ(EngineHarness::query("SELECT count(*) FROM user_attributes WHERE name = 'colour'"),
            std::vector<std::string>{"1"});
}

}  // namespace
