/*
 * Exercises the persisted measurement settings through their life cycle: a fresh installation,
 * writes, the delayed flush to disk, a restart, clearing and a killed writer. The fixture gives
 * each case a temporary root, and reopen() resets the defaults so that a new instance has to go
 * back to the file. Timing cases advance a virtual clock themselves, while the SIGKILL case runs
 * in real time with a second process started from the same test binary. That child finds the
 * shared root through an environment variable.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMUserDefaults.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "tests/measurement/runtime/FileWriteCounter.h"

extern char** environ;

namespace {

// Carries the parent's root to the writer child. When it is unset, the child case skips itself, so
// an ordinary run of all tests passes over it.
constexpr const char* kChildRootVariable = "MORVI_PERSISTED_CONFIG_CHILD_ROOT";
constexpr const char* kPersistedSuite = "com.example.measurement";

class APMPersistedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
  }
  // As after a restart: a new instance reading what is on disk.
  std::shared_ptr<APMPersistedConfig> reopen() {
    // The reset comes before make(), or the new instance could be answered from memory and a
    // missing write would go unnoticed.
    os::UserDefaults::resetAll();
    return APMPersistedConfig::make(kPersistedSuite);
  }
  std::string root_;
};

TEST_F(APMPersistedConfigTest, FreshInstallationReadsZeroFalseAndNothing) {
  // An empty suite name yields a null pointer, so callers of make() have to check the result.
  EXPECT_EQ(APMPersistedConfig::make(""), nullptr);
  auto config = APMPersistedConfig::make(kPersistedSuite);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->lastDeleteStaleBundlesTimestamp(), 0);
  EXPECT_EQ(config->lastSearchAdLookUpTimestamp(), 0);
  EXPECT_EQ(config->searchAdRetryCount(), 0);
  EXPECT_EQ(config->measurementEnabledState(), 0);
  EXPECT_EQ(config->lastBackoffTimestamp(), 0);
  EXPECT_EQ(config->lastSuccessfulUploadTimestamp(), 0);
  EXPECT_EQ(config->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(config->lastMonitorDataSampledTimestamp(), 0);
  EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 0);
  EXPECT_EQ(config->lastSessionActivityClockTime(), 0);
  EXPECT_EQ(config->engagementTimeBeforeSessionStart(), 0);
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->appIDFromVIZ(), std::nullopt);
  EXPECT_EQ(config->appIDFromRuDid(), std::nullopt);
  EXPECT_EQ(config->hashedIDFA(), std::nullopt);
  EXPECT_EQ(config->appVersion(), std::nullopt);
  EXPECT_EQ(config->osVersion(), std::nullopt);
  EXPECT_TRUE(config->configServerLastModifiedString().isNull());
  EXPECT_TRUE(config->deferredAnalyticsCollection().isNull());
  EXPECT_TRUE(config->loadTimestampValue().isNull());
  EXPECT_TRUE(config->allowPersonalizedAds().isNull());
  EXPECT_TRUE(config->searchAdCampaignValue().isNull());
  EXPECT_FALSE(config->startNewSession());
}

TEST_F(APMPersistedConfigTest, ValuesSurviveARestart) {
  {
    auto config = APMPersistedConfig::make(kPersistedSuite);
    config->setAppInstanceID("ABC");
    config->setSessionNumber(12);
    config->setLastBackoffTimestamp(1700000000.5);
    config->setFirstOpenTimestampMilliseconds(1700000000123);
    config->setAllowPersonalizedAds(os::Value(true));
    config->setStartNewSession(true);
    config->setSearchAdCampaignValue(os::Value(1));
    // The text is ignored and does not clear the setting: the 1 stored just before is what the
    // restart reads back.
    config->setSearchAdCampaignValue(os::Value("text"));  // numbers only
    config->setInt64(5, "/rarivu/measurement/custom");
    config->setString(std::string("x"), "/rarivu/measurement/text");
    // Setting nullopt removes the stored string, so the key reads as absent and not as an empty
    // string.
    config->setString(std::nullopt, "/rarivu/measurement/text");
  }
  auto config = reopen();
  EXPECT_EQ(config->appInstanceID(), "ABC");
  EXPECT_EQ(config->sessionNumber(), 12);
  EXPECT_EQ(config->lastBackoffTimestamp(), 1700000000.5);
  EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 1700000000123);
  EXPECT_EQ(config->allowPersonalizedAds(), os::Value(true));
  EXPECT_TRUE(config->startNewSession());
  EXPECT_EQ(config->searchAdCampaignValue(), os::Value(1));
  EXPECT_EQ(config->int64ForKey("/rarivu/measurement/custom"), 5);
  EXPECT_EQ(config->stringForKey("/rarivu/measurement/text"), std::nullopt);
  // A value of another kind reads as 0.
  config->setString(std::string("12"), "/rarivu/measurement/custom");
  // The text "12" is not parsed into the number 12.
  EXPECT_EQ(config->int64ForKey("/rarivu/measurement/custom"), 0);
}

TEST_F(APMPersistedConfigTest, TenWritesInHalfASecondFlushOnceOneSecondAfterTheLast) {
  os::dispatch::VirtualTime clock;
  auto config = APMPersistedConfig::make(kPersistedSuite);
  const std::string path = APMLibraryPreferencesPath(kPersistedSuite);
  // Created before the first write, so that a premature flush would be counted too.
  morvi_test::FileWriteCounter counter(path);
  auto writer = os::dispatch::Queue::serial("engine worker");
  // The writes fall at 0, 0.05 and so on up to 0.45 s, and the loop leaves the clock at 0.5 s.
  // Each write postpones the flush, which is finally due at 0.45 + 1 = 1.45 s.
  for (int i = 0; i < 10; ++i) {
    writer->async([config, i] { config->setDouble(i, "/rarivu/measurement/last_backoff"); });
    clock.advance(0.05);
  }
  // The last write came at 0.45 s.
  clock.advance(0.93);  // from 0.5 s to 1.43 s
  EXPECT_TRUE(os::PropertyList::readFile(path)["/rarivu/measurement/last_backoff"].isNull());
  EXPECT_EQ(counter.count(), 0);
  // Moves from 1.43 s to 1.47 s, just past the due time. The file then holds 9.0, the value of the
  // last write, and was written once for all ten.
  clock.advance(0.04);
  EXPECT_EQ(os::PropertyList::readFile(path)["/rarivu/measurement/last_backoff"], os::Value(9.0));
  EXPECT_EQ(counter.count(), 1);
  // A long quiet period shows that the flush does not repeat without a new write.
  clock.advance(30);
  EXPECT_EQ(counter.count(), 1);
}

TEST_F(APMPersistedConfigTest, SynchronizeToDiskFromTheDelayedFlushPathNeverDeadlocks) {
  os::dispatch::VirtualTime clock;
  auto config = APMPersistedConfig::make(kPersistedSuite);
  config->setAppVersion("1.0");
  config->synchronizeToDisk();
  config->setOSVersion("2.0");
  // Two seconds are enough for the one-second delay to run out. A deadlock would show as a hanging
  // case, not as a failed expectation.
  clock.advance(2);  // the delayed flush runs while synchronizeToDisk stays usable
  config->synchronizeToDisk();
  EXPECT_EQ(reopen()->osVersion(), "2.0");
}

TEST_F(APMPersistedConfigTest, ClearValuesKeepsTheEnabledState) {
  auto config = APMPersistedConfig::make(kPersistedSuite);
  config->setMeasurementEnabledState(2);
  config->setAppInstanceID("ABC");
  config->setSessionNumber(3);
  config->clearValues();
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->measurementEnabledState(), 2);
  config->synchronizeToDisk();
  // The state has to be kept on disk as well as in memory, hence the second look through a new
  // instance.
  EXPECT_EQ(reopen()->measurementEnabledState(), 2);
}

TEST_F(APMPersistedConfigTest, EnabledStateIsOnDiskWhenTheSetterReturns) {
  auto config = APMPersistedConfig::make(kPersistedSuite);
  config->setMeasurementEnabledState(1);
  // Read with no synchronizeToDisk() and no clock advance in between, and from the standard
  // domain's file, not the one of kPersistedSuite.
  const os::Value onDisk = os::PropertyList::readFile(
      os::UserDefaults::pathForDomain(os::UserDefaults::standard()->domainName()));
  EXPECT_EQ(onDisk["/rarivu/measurement/measurement_enabled_state"], os::Value(1));
}

TEST_F(APMPersistedConfigTest, MidnightOffsetIsChosenOnceAndSurvivesARestart) {
  os::dispatch::VirtualTime clock(1700000000.0, 5);
  // The draw is in milliseconds: 86399999 / 1000 = 86399.999 s, the largest whole millisecond
  // below one day.
  clock.scriptRandom({86399999});
  double first;
  {
    auto config = APMPersistedConfig::make(kPersistedSuite);
    first = config->midnightOffset();
    EXPECT_DOUBLE_EQ(first, 86399.999);
    EXPECT_EQ(config->midnightOffset(), first);
    // Lets the delayed flush run before the instance goes away; the restart below depends on the
    // offset being in the file.
    clock.advance(2);
  }
  EXPECT_EQ(reopen()->midnightOffset(), first);
  // Unscripted: within one day, in whole milliseconds.
  os::Container::useTemporaryRoot();
  // The new root holds no stored offset, so a fresh one has to be drawn.
  const double drawn = reopen()->midnightOffset();
  EXPECT_GE(drawn, 0);
  EXPECT_LT(drawn, 86400);
  EXPECT_DOUBLE_EQ(drawn * 1000, std::round(drawn * 1000));
}

// Run by WrittenValueSurvivesSIGKILLOfTheWriter in a process of its own: writes
// a value and waits to be killed.
TEST(APMPersistedConfigChild, WriteAndWaitToBeKilled) {
  const char* root = std::getenv(kChildRootVariable);
  if (!root) GTEST_SKIP() << "runs as the writer child only";
  // Has to precede make(), so that the child writes below the directory the parent is polling.
  os::Container::setRoot(root);
  auto config = APMPersistedConfig::make(kPersistedSuite);
  config->setAppInstanceID("WRITTEN-BY-CHILD");
  char byte;
  // Blocks on the pipe from the parent. Closing the parent's write end gives end of file, which
  // ends the loop, so the child does not linger if the parent goes away first.
  while (read(STDIN_FILENO, &byte, 1) != 0) {
  }
}

TEST_F(APMPersistedConfigTest, WrittenValueSurvivesSIGKILLOfTheWriter) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // If the child kept its own copy of the write end, its read would never reach end of file.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildRootVariable) + "=" + root_);
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not change from here until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Starts this very test binary again, with a filter that leaves only the writer case.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=APMPersistedConfigChild.WriteAndWaitToBeKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);

  // The child runs no run loop: the flush comes from its dispatch clock.
  const std::string path = APMLibraryPreferencesPath(kPersistedSuite);
  const bool flushed = os::dispatch::waitUntil(
      [&] {
        return os::PropertyList::readFile(path)["/rarivu/measurement/app_instance_id"] ==
               os::Value("WRITTEN-BY-CHILD");
      },
      30);
  // The child is killed and reaped before any assertion, because a failing ASSERT returns at once
  // and would leave it behind.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(in[1]);
  ASSERT_TRUE(flushed);
  // Confirms that the child died by a signal and did not end on its own, as it would after a skip.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(reopen()->appInstanceID(), "WRITTEN-BY-CHILD");
}

}  // namespace
