/*
 * Checks the shared ZOR object that creates, finds and removes trackers, the date it stores at
 * first initialisation, and the level filter of the default logger. The object is a singleton and
 * usage codes gather until they are read, so the steps within a test build on each other and their
 * order matters.
 */
#include <gtest/gtest.h>

#include "Analytics/Library/ZOR.h"
#include "Analytics/Library/ZORUsageTracker.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Dispatch.h"

namespace {

class ZORTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment();
    logger_ = tracker_test::installLogger();
    // Reading the sequence also empties it, so codes left by earlier calls do not show up in a
    // test's first expectation.
    ZORUsageTracker::getUsageSequence();
  }
  std::shared_ptr<tracker_test::RecordingLogger> logger_;
};

TEST_F(ZORTest, TrackersByNameAndTheDefaultTracker) {
  ZOR& zor = ZOR::sharedInstance();
  EXPECT_FALSE(zor.trackerWithName(" \n\t", "UA-0"));
  EXPECT_EQ(logger_->count("Nil or empty name supplied. Cannot create tracker."), 1u);
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), "");

  auto first = zor.trackerWithName("  main ", "UA-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "main");
  // A known name returns the existing tracker and ignores the new tracking id, as the next check
  // shows.
  EXPECT_EQ(zor.trackerWithName("main", "UA-2"), first);
  EXPECT_EQ(first->get("&tid"), "UA-1");
  auto second = zor.trackerWithTrackingId("UA-9");
  EXPECT_EQ(second->name(), "UA-9");
  EXPECT_EQ(zor.defaultTracker(), first);
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), ".nnJno");

  zor.removeTrackerByName("unknown");
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), ".7");
  zor.removeTrackerByName("main");
  // `first` still holds the tracker here, so the default is empty because removal cleared it, not
  // because the tracker died.
  EXPECT_FALSE(zor.defaultTracker());
  EXPECT_FALSE(zor.trackerForName("main"));
  zor.setDefaultTracker(second);
  EXPECT_EQ(zor.defaultTracker(), second);
  // Held weakly: a default nobody else holds is gone.
  zor.removeTrackerByName("UA-9");
  // This is the last owner, as the registry has just let go; while `second` lived, the weak
  // default could still be reached.
  second.reset();
  EXPECT_FALSE(zor.defaultTracker());

  // The current logger again: no code.
  ZORUsageTracker::getUsageSequence();
  zor.setLogger(zor.logger());
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), "");
  zor.setDryRun(true);
  EXPECT_TRUE(zor.dryRun());
  zor.setDryRun(false);
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), ".232");
}

TEST_F(ZORTest, FirstInitialisationDateIsKept) {
  ZOR::sharedInstance();
  os::Value stored = os::UserDefaults::standard()->objectForKey("ZORFirstInitTimeStamp");
  // Without this check, a date that was never stored would pass below, as two missing values are
  // equal.
  ASSERT_TRUE(stored.isDate());
  // A later launch reads it and never changes it.
  os::UserDefaults::resetAll();
  EXPECT_EQ(os::UserDefaults::standard()->objectForKey("ZORFirstInitTimeStamp"), stored);
}

TEST(ZORDefaultLoggerTest, LevelsGateTheLines) {
  struct Case {
    uint64_t level;
    const char* expected;
  };
  // A line appears when its rank is within the level: errors from 1, warnings from 2, everything
  // at 4.
  const Case cases[] = {{0, ""},
                        {1, "ERROR: e\n"},
                        {2, "WARNING: w\nERROR: e\n"},
                        {4, "VERBOSE: v\nINFO: i\nWARNING: w\nERROR: e\n"}};
  for (const auto& c : cases) {
    ZORDefaultLogger logger;
    EXPECT_EQ(logger.logLevel(), 2u);
    logger.setLogLevel(c.level);
    testing::internal::CaptureStderr();
    logger.verbose("v");
    logger.info("i");
    logger.warning("w");
    logger.error("e");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.level;
  }
}

}  // namespace
