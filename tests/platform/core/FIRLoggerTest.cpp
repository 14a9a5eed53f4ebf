/*
 * Checks how launch arguments, the stored debug switch and the level setters decide which log
 * lines get through. A test logs through the FIRLog functions, a sink gathers the finished lines,
 * and the test looks them up by message code. The logger sets itself up on the first log or level
 * call, so arguments and stored defaults must be in place before that call. relaunch() puts the
 * process back to that point while what was saved on disk stays, which lets one test play through
 * several launches.
 */
#include <atomic>
#include <thread>

#include "CoreTestSupport.h"
#include "platform/core/FIRConfiguration.h"
#include "platform/core/FIRLogger.h"
#include "platform/core/FIRLoggerWrapper.h"

namespace {

using coretest::CoreTest;

class FIRLoggerTest : public CoreTest {
 protected:
  // A new launch of the program: same container, new process state.
  void relaunch(std::vector<std::string> arguments) {
    // Argument 0 is the program name, as in argv, so the switches under test start at index 1.
    arguments.insert(arguments.begin(), "morvi");
    os::ProcessInfo::setArguments(arguments);
    GULLoggerReset();
    // Takes back the run-once set-up; without this the next log call would keep the decisions of
    // the previous launch and not look at the new arguments.
    FIRLoggerResetForTesting();
    os::UserDefaults::resetAll();  // re-read from disk, as a new process would
    // Installed after the reset so that the new launch also reports into lines_. The lock is
    // needed because the racing test logs from several threads at once.
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
    clearLines();
  }
  os::Value storedDebugMode() {
    return os::UserDefaults::standard()->objectForKey(kFIRLoggerDebugModeKey);
  }
  // Drops the lines gathered so far, so the count is for this one call. The call may also be the
  // one that triggers the set-up, which is why the tests look at storedDebugMode() after it.
  bool debugLineShown() {
    clearLines();
    FIRLogDebug(kFIRLoggerCore, "I-COR000001", "debug %@", "line");
    return linesWithCode("I-COR000001").size() == 1;
  }
};

TEST_F(FIRLoggerTest, SetUpRegistersVersionAndSystemLog) {
  FIRLogError(kFIRLoggerCore, "I-COR000004", "App with name %@ does not exist.", "x");
  EXPECT_EQ(GULLoggerRegisteredVersion(), "6.1.0");
  EXPECT_TRUE(GULLoggerIsASLInitialized());
  EXPECT_FALSE(GULLoggerIsSTDERREnabled());
  EXPECT_FALSE(GULLoggerIsDebugForced());
  auto got = linesWithCode("I-COR000004");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text(), "[Rudivoze/Core][I-COR000004] App with name x does not exist.");
}

TEST_F(FIRLoggerTest, NoArgumentsNoStoredSwitchKeepsNoticeLevel) {
  EXPECT_FALSE(debugLineShown());
  FIRLogNotice(kFIRLoggerCore, "I-COR000002", "notice");
  FIRLogInfo(kFIRLoggerCore, "I-COR000003", "info");
  EXPECT_EQ(linesWithCode("I-COR000002").size(), 1u);
  EXPECT_TRUE(linesWithCode("I-COR000003").empty());
  EXPECT_TRUE(storedDebugMode().isNull());
}

TEST_F(FIRLoggerTest, EnabledArgumentPersistsDebugModeAcrossLaunches) {
  relaunch({"-ZOZErevoEnabled"});
  EXPECT_TRUE(debugLineShown());
  EXPECT_EQ(storedDebugMode(), os::Value(true));

  // The switch is on disk: a later launch without arguments stays in debug mode.
  auto onDisk = os::PropertyList::readFile(
      os::UserDefaults::pathForDomain(os::UserDefaults::standard()->domainName()));
  // Read from the file and not through UserDefaults, because a value held just in memory would not
  // survive a launch.
  EXPECT_EQ(onDisk[kFIRLoggerDebugModeKey], os::Value(true));
  relaunch({});
  EXPECT_TRUE(debugLineShown());

  // Until a launch with the disabling argument.
  relaunch({"-ZOZErevoDisabled"});
  EXPECT_FALSE(debugLineShown());
  // Disabling removes the key instead of storing false, so the state is again that of a first
  // launch.
  EXPECT_TRUE(storedDebugMode().isNull());
  relaunch({});
  EXPECT_FALSE(debugLineShown());
}

TEST_F(FIRLoggerTest, DisabledWinsOverEnabled) {
  // Stored beforehand to show that the disabling argument also clears a switch left by an earlier
  // launch, besides beating the enabling argument beside it.
  os::UserDefaults::standard()->setBool(true, kFIRLoggerDebugModeKey);
  relaunch({"-ZOZErevoEnabled", "-ZOZErevoDisabled"});
  EXPECT_FALSE(debugLineShown());
  EXPECT_FALSE(GULLoggerIsDebugForced());
  EXPECT_TRUE(storedDebugMode().isNull());
}

TEST_F(FIRLoggerTest, StandardErrorOnlyDoesNotForceDebug) {
  relaunch({"-FIRLoggerForceSTDERR"});
  // Capture has to start before the first log call, since that call runs the set-up that turns
  // standard error on.
  testing::internal::CaptureStderr();
  FIRLogError(kFIRLoggerCore, "I-COR000007", "App does not exist.");
  FIRLogDebug(kFIRLoggerCore, "I-COR000006", "Deleting app named %@", "x");
  std::string err = testing::internal::GetCapturedStderr();
  // An exact match: the debug line must be missing here, as forcing standard error leaves the
  // level at notice.
  EXPECT_EQ(err, "[Rudivoze/Core][I-COR000007] App does not exist.\n");
  EXPECT_TRUE(GULLoggerIsSTDERREnabled());
  EXPECT_FALSE(GULLoggerIsDebugForced());
  EXPECT_TRUE(storedDebugMode().isNull());
}

TEST_F(FIRLoggerTest, ArgumentsMatchWholeArgumentsOnly) {
  // Three near misses: a longer word, a second dash and no dash. A prefix or substring comparison
  // would accept at least one of them.
  relaunch({"-ZOZErevoEnabledX", "--FIRLoggerForceSTDERR", "ZOZErevoEnabled"});
  EXPECT_FALSE(debugLineShown());
  EXPECT_FALSE(GULLoggerIsSTDERREnabled());
}

TEST_F(FIRLoggerTest, AnalyticsLinesAreNotForced) {
  FIRLogDebug(kFIRLoggerAnalytics, "I-ACS000001", "not forced");
  FIRLogInfo(kFIRLoggerAnalytics, "I-ACS000002", "not forced");
  EXPECT_TRUE(lines().empty());
}

TEST_F(FIRLoggerTest, SetUpRunsOnceUnderRacingFirstCalls) {
  relaunch({"-ZOZErevoEnabled"});
  constexpr int kThreads = 16;
  // Start gate: a thread counts itself in and spins until all 16 have arrived, so their first
  // logger calls come as close together as possible.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&ready, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // The 8 odd indices (1, 3, ... 15) log and the 8 even ones set the level. Setting notice
      // must not silence the debug lines, because the enabling argument forces debug mode.
      if (i % 2)
        FIRLogDebug(kFIRLoggerCore, "I-COR000001", "thread %d", i);
      else
        FIRSetLoggerLevel(FIRLoggerLevelNotice);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(FIRLoggerSetUpCountForTesting(), 1);
  // Every debug line went through: the set-up finished before any line was
  // judged, so none raced past a half-done set-up.
  EXPECT_EQ(linesWithCode("I-COR000001").size(), static_cast<size_t>(kThreads / 2));
  FIRLogError(kFIRLoggerCore, "I-COR000007", "again");
  EXPECT_EQ(FIRLoggerSetUpCountForTesting(), 1);
}

TEST_F(FIRLoggerTest, LevelRoadsSetTheThreshold) {
  FIRConfiguration::sharedInstance()->setLoggerLevel(FIRLoggerLevelInfo);
  // Setting the level is enough to run the set-up; no line has been logged yet.
  EXPECT_EQ(FIRLoggerSetUpCountForTesting(), 1);
  EXPECT_EQ(GULLoggerCurrentLevel(), GULLoggerLevelInfo);
  FIRLogInfo(kFIRLoggerCore, "I-COR000010", "Unknown RARIVU_APP_ID version: %@", "2");
  ASSERT_EQ(linesWithCode("I-COR000010").size(), 1u);
  EXPECT_EQ(linesWithCode("I-COR000010")[0].message, "Unknown RARIVU_APP_ID version: 2");

  FIRSetLoggerLevel(FIRLoggerLevelError);
  FIRLogWarning(kFIRLoggerCore, "I-COR100001", "dropped");
  EXPECT_TRUE(linesWithCode("I-COR100001").empty());
}

// The wrapper takes a va_list, which can be made just inside a variadic function, hence this
// helper.
void wrapperCall(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FIRLoggerWrapper::logWithLevel(FIRLoggerLevelWarning, kFIRLoggerDatabase, "I-RDB061001", format,
                                 args);
  va_end(args);
}

TEST_F(FIRLoggerTest, WrapperForwardsUnchanged) {
  wrapperCall("%@ at %d", "lost", 42);
  auto got = linesWithCode("I-RDB061001");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, FIRLoggerLevelWarning);
  EXPECT_EQ(got[0].text(), "[Rudivoze/Database][I-RDB061001] lost at 42");
}

}  // namespace
