/*
 * Checks APMUserDefaults from two sides: what the store answers, and what has reached the
 * preference file. Writes to a named suite are visible to readers at once but reach disk later,
 * through a delayed flush, synchronize, destruction or a switch to direct writing, while the
 * application's own domain writes through. Tests that depend on the delay create a VirtualTime
 * clock before the store and move it by hand. The fixture gives every test a temporary root,
 * cleared defaults and a fresh logger sink.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMUserDefaults.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "os/rarivu/GULLogger.h"
#include "tests/measurement/runtime/FileWriteCounter.h"

namespace {

class APMUserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
    GULLoggerReset();
    // The sink captures this, so TearDown resets the logger before the fixture goes away. The
    // mutex covers codes_ because a line may be logged from a queue's thread while the test reads.
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard lock(mu_);
      codes_.push_back(line.code);
    });
  }
  void TearDown() override { GULLoggerReset(); }
  std::vector<std::string> codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }
  // Reads the property list from disk on every call and bypasses the store, so a value still held
  // back shows up here as null.
  os::Value onDisk(const std::string& suite, const std::string& key) {
    return os::PropertyList::readFile(APMLibraryPreferencesPath(suite))[key];
  }

  std::string root_;
  std::mutex mu_;
  std::vector<std::string> codes_;
};

TEST_F(APMUserDefaultsTest, BadKeysAndValuesAreRefusedAndLogged) {
  auto store = APMUserDefaults::make(std::string("com.example.suite"));
  store->setObject(os::Value("kept"), "key");
  store->setObject(os::Value("x"), "");
  EXPECT_TRUE(store->objectForKey("").isNull());
  // One null inside the array is enough to refuse the whole value, and the refusal must leave the
  // earlier "kept" in place.
  store->setObject(os::Value(os::Array{os::Value(1), os::Value()}), "key");
  EXPECT_EQ(store->objectForKey("key"), os::Value("kept"));
  // The codes follow the calls: writing under an empty key, reading an empty key, then storing an
  // array that contains null.
  EXPECT_EQ(codes(), (std::vector<std::string>{"I-ACS041002", "I-ACS041001", "I-ACS041003"}));
}

TEST_F(APMUserDefaultsTest, ReadsAnswerTheStoredObject) {
  auto store = APMUserDefaults::make(std::string("com.example.suite"));
  EXPECT_FALSE(store->boolForKey("missing"));
  EXPECT_EQ(store->integerForKey("missing"), 0);
  EXPECT_EQ(store->doubleForKey("missing"), 0.0);
  store->setInteger(7, "n");
  EXPECT_EQ(store->stringForKey("n"), os::Value(7));  // not checked, as the platform does
  store->setBool(true, "b");
  EXPECT_TRUE(store->boolForKey("b"));
  store->setDouble(2.5, "d");
  // A stored 2.5 read as an integer drops its fraction and gives 2; the stored value stays 2.5, as
  // the float read shows.
  EXPECT_EQ(store->integerForKey("d"), 2);
  EXPECT_FLOAT_EQ(store->floatForKey("d"), 2.5f);
  const os::Value kinds(os::Array{os::Value("s"), os::Value(os::Data{1}), os::Value(os::Date{5}),
                                  os::Value(os::Dictionary{{"k", os::Value(1)}})});
  store->setObject(kinds, "kinds");
  EXPECT_EQ(store->arrayForKey("kinds"), kinds);
  store->removeObjectForKey("n");
  EXPECT_TRUE(store->objectForKey("n").isNull());
  // Another store on the same suite sees the same values before any flush.
  EXPECT_EQ(APMUserDefaults(std::string("com.example.suite")).objectForKey("kinds"), kinds);
}

TEST_F(APMUserDefaultsTest, BurstOfWritesCostsOneFlushOneSecondAfterTheLast) {
  os::dispatch::VirtualTime clock;
  const std::string suite = "com.example.burst";
  auto store = APMUserDefaults::make(suite);
  store->setObject(os::Value("first"), "seed");
  // Flushes the seed before the counter exists. This creates the directory the counter has to
  // watch, and keeps the seed's own file write out of the count.
  ASSERT_TRUE(store->synchronize());
  morvi_test::FileWriteCounter counter(APMLibraryPreferencesPath(suite));

  // Ten writes within half a second, from a queue that runs no run loop.
  auto writer = os::dispatch::Queue::serial("writer");
  for (int i = 0; i < 10; ++i) {
    // Write i happens at i × 0.05 s, so the last, i = 9, comes at 0.45 s and the loop leaves the
    // clock at 0.5 s. The flush is then due at 1.45 s; a delay counted from the first write would
    // already have fired at 1.0 s.
    writer->async([store, i] { store->setInteger(i, "value"); });
    clock.advance(0.05);
  }
  EXPECT_EQ(counter.count(), 0);
  EXPECT_TRUE(onDisk(suite, "value").isNull());
  // The last write came at 0.45 s.
  clock.advance(0.93);  // from 0.5 s to 1.43 s
  EXPECT_EQ(counter.count(), 0);
  clock.advance(0.04);  // 1.47 s: just past one second after the last write
  EXPECT_EQ(counter.count(), 1);
  EXPECT_EQ(onDisk(suite, "value"), os::Value(9));
  // Ten idle seconds would expose timers left over from the nine earlier writes; the count staying
  // at 1 shows that the burst shared one flush.
  clock.advance(10);
  EXPECT_EQ(counter.count(), 1);
}

TEST_F(APMUserDefaultsTest, SuiteFileIsExcludedFromBackupAfterItsFirstFlush) {
  os::dispatch::VirtualTime clock;
  const std::string suite = "com.example.backup";
  auto store = APMUserDefaults::make(suite);
  // No file has been written yet, so there is nothing to flag and the answer is still false.
  EXPECT_FALSE(store->isPreferenceFileExcluded());
  store->setObject(os::Value(1), "a");
  clock.advance(1.5);
  const std::string path = APMLibraryPreferencesPath(suite);
  ASSERT_TRUE(os::FileManager::exists(path));
  EXPECT_TRUE(store->isPreferenceFileExcluded());
  EXPECT_EQ(os::BackupExclusion::isExcludedFromBackup(path), true);
  // A later flush rewrites the file; the new file is flagged too.
  store->setObject(os::Value(2), "a");
  // Replacing a file by renaming a new one over it loses attributes set on the old one, so the
  // exclusion has to be applied again after this flush.
  clock.advance(1.5);
  EXPECT_EQ(onDisk(suite, "a"), os::Value(2));
  EXPECT_EQ(os::BackupExclusion::isExcludedFromBackup(path), true);
}

TEST_F(APMUserDefaultsTest, TheApplicationDomainIsNeverFlaggedAndWritesThrough) {
  os::Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier",
                                                   os::Value("com.example.app"));
  auto standard = APMUserDefaults::standardUserDefaults();
  // For the application domain this answers true although the file itself is not flagged, as the
  // check further down shows. The answer must not be taken as proof that the flag is set on disk.
  EXPECT_TRUE(standard->isPreferenceFileExcluded());
  standard->setObject(os::Value("v"), "k");
  const std::string path = os::UserDefaults::pathForDomain("com.example.app");
  EXPECT_EQ(os::PropertyList::readFile(path)["k"], os::Value("v"));  // on disk at once
  EXPECT_TRUE(standard->synchronize());
  EXPECT_EQ(os::BackupExclusion::isExcludedFromBackup(path), false);
  // A store made without a suite name is held to the same rule: synchronizing it must leave the
  // application's file unflagged.
  auto unnamed = APMUserDefaults::make();
  unnamed->setObject(os::Value("w"), "k2");
  EXPECT_TRUE(unnamed->synchronize());
  EXPECT_EQ(os::BackupExclusion::isExcludedFromBackup(path), false);
}

TEST_F(APMUserDefaultsTest, ClearAllDataAndDestructionLoseNothing) {
  const std::string suite = "com.example.clear";
  {
    auto store = APMUserDefaults::make(suite);
    store->setObject(os::Value("a"), "a");
    store->setObject(os::Value("b"), "b");
    ASSERT_TRUE(store->synchronize());
    // Clears "a" and "b" after they were flushed, so the removal itself must also reach the file
    // for the later null check on "a" to pass.
    store->clearAllData();
    EXPECT_TRUE(store->objectForKey("a").isNull());
    store->setObject(os::Value("c"), "c");
  }  // destroyed before its delayed flush
  os::UserDefaults::resetAll();
  EXPECT_TRUE(onDisk(suite, "a").isNull());
  EXPECT_EQ(onDisk(suite, "c"), os::Value("c"));
}

TEST_F(APMUserDefaultsTest, WithTheDefaultsObjectEveryWriteGoesToDisk) {
  const std::string suite = "com.example.direct";
  auto store = APMUserDefaults::make(suite);
  store->setObject(os::Value("pending"), "p");
  // "p" is still waiting for its delayed flush here. Switching modes has to write it out, or it
  // would be lost or land after newer direct writes.
  store->setUseCFPreferencesLibrary(false);  // held-back changes go first
  EXPECT_EQ(onDisk(suite, "p"), os::Value("pending"));
  store->setObject(os::Value("direct"), "d");
  EXPECT_EQ(onDisk(suite, "d"), os::Value("direct"));
  // In direct mode the clearing is on disk when the call returns; no synchronize or clock step
  // comes between it and the file check.
  store->clearAllData();
  EXPECT_TRUE(store->objectForKey("d").isNull());
  EXPECT_TRUE(onDisk(suite, "d").isNull());
}

}  // namespace
