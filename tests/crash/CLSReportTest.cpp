/*
 * Checks when the setters of a crash report reach the key files in that report's folder. Each case
 * makes a fresh folder with a metadata record, prepares the engine, writes through one report
 * object and reads back through a second one over the same internal report. Custom keys and the
 * user's name and id are read by separate routes, the latter under the internal key prefix.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crash/CLSConstants.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSReport.h"
#include "crash/CLSUserLogging.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Writes through a report object land in the report's own key files only
// for a report that is not prefetched, while the engine runs; the identity
// getters answer none whatever was written.
TEST(CLSReportTest, WritesReachTheReportsKeyFilesOnlyWhenAllowed) {
  struct Case {
    const char* name;
    bool prefetch;
    bool engineRunning;
    bool lands;
  };
  const Case cases[] = {
      {"live report, engine running", false, true, true},
      {"prefetched report", true, true, false},
      {"engine not initialized", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvi_test::ScopedTempDir dir("cls-report");
    // The engine gets a folder beside the report's, so a write that landed with the running launch
    // instead of the report would fail the checks.
    const std::string engine = dir.path().string() + "/engine";
    const std::string folder = dir.path().string() + "/REPORT-1";
    fs::create_directories(engine);
    fs::create_directories(folder);
    std::ofstream(folder + "/metadata.clsrecord")
        << "{\"identity\":{\"session_id\":\"REPORT-1\",\"started_at\":1700000000}}\n";
    if (c.engineRunning) {
      crash_test::startLogging(engine);
    } else {
      CLSContextBaseInit();
    }
    auto internal = CLSInternalReport::reportWithPath(folder);
    ASSERT_TRUE(internal);
    CLSReport report(internal, c.prefetch);
    EXPECT_TRUE(report.customKeys().empty());
    report.setObjectValue(os::Value("evening"), "arm-time");
    report.setUserName("Night Guard");
    report.setUserIdentifier("guard-1");
    EXPECT_FALSE(report.userIdentifier());
    EXPECT_FALSE(report.userName());

    CLSReport later(internal);
    CLSUserLoggingKVStorage internalStorage = later.internalKVStorage();
    // A read that yields nothing becomes an empty dictionary, which is what the refused cases
    // expect.
    const os::Dictionary internalKeys =
        CLSUserLoggingGetCompactedKVEntries(&internalStorage, true).value_or(os::Dictionary{});
    const std::string prefix = kCLSInternalKeyPrefix;
    if (c.lands) {
      EXPECT_EQ((os::Dictionary{{"arm-time", "evening"}}), later.customKeys());
      EXPECT_EQ(os::Value("Night Guard"), internalKeys.at(prefix + "user-name"));
      EXPECT_EQ(os::Value("guard-1"), internalKeys.at(prefix + "user-id"));
    } else {
      EXPECT_TRUE(later.customKeys().empty());
      EXPECT_TRUE(internalKeys.empty());
      // An empty dictionary alone would not prove that nothing was written, so the files
      // themselves must be absent too.
      EXPECT_FALSE(fs::exists(folder + "/user_incremental_kv.clsrecord"));
      EXPECT_FALSE(fs::exists(folder + "/internal_incremental_kv.clsrecord"));
    }
  }
}

}  // namespace
