/*
 * Exercises a monitor that takes log reports, prints some through a logger and counts some in a
 * stored health record. Reports are handled on the monitor's queue, so a test has to wait for that
 * queue before it looks at recorded lines or at the stored entry. The health record carries a
 * context, a count, a key and a date, and sampling turns it into a "count:key:context" text.
 * Defaults, bundle, process arguments and the utility logger are shared by the whole process, so
 * the fixture sets them up anew for its tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMASLLogger.h"
#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/runtime/APMUserDefaults.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/UserDefaults.h"
#include "os/rarivu/GULLogger.h"
#include "tests/support/EscapedLineJudge.h"
#include "tests/support/StderrCapture.h"

namespace {

struct Line {
  std::string message;
  std::string tag;
  int64_t code;
  int level;
};

class RecordingLogger : public APMLogging {
 public:
  void logMessage(const std::string& message, const std::string& logTag, int64_t code,
                  int level) override {
    // Reports reach the logger from the monitor's queue while the test thread may be reading, so
    // both sides take the lock.
    std::lock_guard lock(mu);
    lines.push_back({message, logTag, code, level});
  }
  // Hands over the lines so far and leaves the list empty, which lets a test throw away earlier
  // lines before the step it checks.
  std::vector<Line> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<Line> lines;
};

class APMMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
    const std::string bundle = os::FileManager::join(root_, "Morvi.app");
    os::FileManager::createDirectories(bundle);
    os::Bundle::setMainBundlePath(bundle);
    os::Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier",
                                                     os::Value("com.example.morvi"));
    os::ProcessInfo::setArguments({"morvi"});
    GULLoggerReset();
    // With the threshold at debug, levels 6 and 7 get through to the recording logger. Tests about
    // filtering lower it themselves.
    GULSetLoggerLevel(GULLoggerLevelDebug);
  }
  void TearDown() override {
    GULLoggerReset();
    os::ProcessInfo::setArguments({"morvi"});
  }

  // The 6 is the level logLevel() reports while debug mode is off, and 60001 shows up in health
  // keys such as "1E_60001:first".
  std::unique_ptr<APMMonitor> makeMonitor(bool fromAppStore = false) {
    return std::make_unique<APMMonitor>(6, logger_, 60001, fromAppStore);
  }
  // Waits until the monitor queue has handled every report made so far.
  static void settle(APMMonitor& monitor) {
    // The call waits for the queue, and with a period of 1e12 seconds no sampling falls due, so
    // the stored record stays in place for the test to read.
    monitor.monitoringDataForDispatchWithSamplePeriod(1e12, 0);
  }
  // The health entry as stored in the monitor's suite.
  static os::Value storedHealthEntry() {
    return APMUserDefaults(std::string(kAPMMonitorSuiteName)).objectForKey(kAPMHealthMonitorKey);
  }

  std::string root_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(APMMonitorTest, LevelTableDecidesWhatIsPrintedAndWhatIsCounted) {
  // Printing and counting are independent: 0 and 3 only print, 1 and 4 do both, 2 and 5 only
  // count. Levels 6 and 7 only print, so their letter is not checked. Values beyond the table,
  // such as 42, count under "?" and have no word.
  struct Case {
    int level;
    const char* word;  // nullptr: no word
    bool printed;
    bool counted;
    char letter;
  } cases[] = {
      {0, "ERROR", true, false, 'E'},  {1, "ERROR", true, true, 'E'},
      {2, "ERROR", false, true, 'E'},  {3, "WARNING", true, false, 'W'},
      {4, "WARNING", true, true, 'W'}, {5, "WARNING", false, true, 'W'},
      {6, "NOTICE", true, false, '?'}, {7, "DEBUG", true, false, '?'},
      {8, nullptr, false, true, '?'},  {42, nullptr, false, true, '?'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Each level starts from empty stores. A record left by the previous case would raise the
    // count above 1 and make uncounted levels look counted.
    os::UserDefaults::resetAll();
    os::Container::useTemporaryRoot();
    auto monitor = makeMonitor();
    // Drops whatever was printed while the monitor was being made, so the size check below sees
    // the one report.
    logger_->take();
    monitor->logWithLevel(c.level, 1234, "Failed to open");
    settle(*monitor);
    auto lines = logger_->take();
    EXPECT_EQ(lines.size(), c.printed ? 1u : 0u);
    if (c.printed && !lines.empty()) {
      EXPECT_EQ(lines[0].message, "Failed to open");
      EXPECT_EQ(lines[0].code, 1234);
      EXPECT_EQ(lines[0].level, c.level);
      EXPECT_EQ(lines[0].tag, "<RerOzeridazadu>");
    }
    os::Value entry = storedHealthEntry();
    EXPECT_EQ(!entry.isNull(), c.counted);
    if (c.counted) {
      // For level 4 this expects the key "1W_60001:Failed to open". The code 1234 is not part of
      // the key.
      EXPECT_EQ(entry[2].asString(), std::string("1") + c.letter + "_60001:Failed to open");
      EXPECT_EQ(entry[1].asInt64(), 1);
    }
    auto word = APMMonitor::logLevelDescriptionFromLogLevel(c.level);
    EXPECT_EQ(word.has_value(), c.word != nullptr);
    if (c.word && word) {
      EXPECT_EQ(*word, c.word);
    }
  }
}

TEST_F(APMMonitorTest, UtilityLoggerThresholdFiltersPrintedLevels) {
  // The monitor is made with the same level 6 as in the table test, where level 7 is printed. So
  // it is this threshold that drops the debug line here.
  GULSetLoggerLevel(GULLoggerLevelNotice);
  auto monitor = makeMonitor();
  logger_->take();
  monitor->logWithLevel(7, 1, "debug trace");
  monitor->logWithLevel(6, 2, "notice");
  monitor->logWithLevel(1, 3, "error");
  settle(*monitor);
  auto lines = logger_->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, 2);
  EXPECT_EQ(lines[1].code, 3);
}

TEST_F(APMMonitorTest, PercentSignsPrintLiterallyThroughTheUtilityLogger) {
  std::vector<GULLoggerLine> shown;
  std::mutex mu;
  // The sink can run on the monitor's queue, hence the lock. It refers to locals of this test, so
  // it has to be removed before they go out of scope.
  GULLoggerSetSink([&](const GULLoggerLine& line) {
    std::lock_guard lock(mu);
    shown.push_back(line);
  });
  {
    APMMonitor monitor(6, std::make_shared<APMASLLogger>(), 60001);
    monitor.setLogTag("<Tag>");
    // Both the message and the context hold format characters. They must come out as typed, joined
    // by ": ", and not be taken as a format anywhere on the way.
    monitor.logWithLevel(1, 24000, "100% done, %@ %d %s %%", std::string("x%sy"));
  }  // destruction waits for the queue
  GULLoggerSetSink({});
  std::lock_guard lock(mu);
  ASSERT_FALSE(shown.empty());
  // Takes the last line because others may have been shown before this report. The code 24000 is
  // padded to six digits, giving "I-ACS024000".
  const auto& line = shown.back();
  EXPECT_EQ(line.message, "100% done, %@ %d %s %%: x%sy");
  EXPECT_EQ(line.code, "I-ACS024000");
  EXPECT_EQ(line.service, "<Tag>");
  EXPECT_EQ(line.level, GULLoggerLevelError);
}

// A report that names a file prints it on the terminal so that it reads back
// to its bytes: the monitor hands its text on as it is and the utility
// logger escapes the line, once. Escaped on the way as well (by the monitor,
// or in the text of an error), a stray byte would read back as a backslash,
// an "x" and two digits.
TEST_F(APMMonitorTest, APathInAPrintedReportIsEscapedOnce) {
  const std::string folder = root_ + "/" + morvi_test::kEscapeProbeName;
  ASSERT_TRUE(os::FileManager::createDirectories(folder));
  const std::string path = folder + "/store.sql";
  // A FIFO at the store's path makes APMDeleteFile refuse, which yields a real error about this
  // path to use as a context.
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
  os::ErrorPtr refused;
  ASSERT_FALSE(APMDeleteFile(path, &refused));
  ASSERT_NE(nullptr, refused);
  struct Case {
    std::string what;
    int64_t code;
    APMMonitorContext context;
  };
  // The path reaches the printed line by two routes, as a plain string and through the text of an
  // error. Each must be escaped the same single time.
  const std::vector<Case> cases = {{"a path", 24001, APMMonitorContext(path)},
                                   {"a refused deletion", 24002, APMMonitorContext(refused)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string said;
    {
      // The capture begins before the logger's stderr output is enabled, and the text is read
      // after the monitor is gone, so the queued line is in it.
      morvi_test::StderrCapture console(root_ + "/stderr");
      GULLoggerEnableSTDERR();
      {
        APMMonitor monitor(6, std::make_shared<APMASLLogger>(), 60001);
        monitor.logWithLevel(1, c.code, "Failed with the store", c.context);
      }  // destruction waits for the queue
      said = console.text();
    }
    EXPECT_TRUE(morvi_test::linesEscapeOnce(said, APMASLLogger::messageCodeString(c.code), path));
  }
  // Looks at the file again to confirm that the refused deletion did not remove or replace it.
  const auto left = os::ownFileKind(path);
  ASSERT_TRUE(left.isHere()) << "left as it is: " << left.reason();
  EXPECT_EQ("a FIFO", left->text()) << "left as it is";
}

TEST_F(APMMonitorTest, EncodedContexts) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Values from -99 to 99 are kept exactly. Larger ones become the range of numbers with as many
  // digits, so 1234 gives "1000...9999" and -150 gives "-999...-100". Fractions are cut off, so
  // 2.9 gives "2". Strings become "-", a null becomes empty text, and data or other objects become
  // "?".
  struct Case {
    APMMonitorContext context;
    const char* encoded;
  } cases[] = {
      {42, "42"},
      {1234, "1000...9999"},
      {-7, "-7"},
      {"secret", "-"},
      {99, "99"},
      {-99, "-99"},
      {100, "100...999"},
      {150, "100...999"},
      {-150, "-999...-100"},
      {100000, "100000...999999"},
      {2.9, "2"},
      {true, "1"},
      {int64_t{999999999999999999}, "100000000000000000...999999999999999999"},
      {int64_t{1000000000000000000}, "1000000000000000000...9223372036854775807"},
      {max, "1000000000000000000...9223372036854775807"},
      {-int64_t{1000000000000000000}, "-9223372036854775808...-1000000000000000000"},
      {min, "-9223372036854775808...-1000000000000000000"},
      {int64_t{9999999999999999}, "1000000000000000...9999999999999999"},
      {nullptr, ""},
      {os::Value(os::Data{1, 2}), "?"},
      {os::Error("SomeDomain", 3), "SomeDomain"},
      {os::Error("", 3), "-"},
      {APMException{"NSRangeException", "out of range", {}}, "NSRangeException"},
      {APMMonitorContext::object("Widget", std::nullopt), "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMMonitor::encodedStringWithContextObject(c.context), c.encoded) << c.encoded;
  }
  // The flag only changes the separator, from "," to ", ".
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({42, 1234, -7, "s"}, false),
            "42,1000...9999,-7,-");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({42, 1234, -7, "s"}, true),
            "42, 1000...9999, -7, -");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({}, true), "");
}

TEST_F(APMMonitorTest, ConsoleTextRendersOrEncodesContexts) {
  // The last argument picks between plain and encoded contexts. A null prints as "(nil)" in plain
  // form but encodes to nothing, which leaves the bare ", ," in the second expectation.
  const APMMonitorContexts contexts{"name", 1234, nullptr,
                                    APMMonitorContext::object("Widget", std::nullopt, nullptr)};
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Value", 1, contexts, false),
            "Value: name, 1234, (nil), <Widget (nil)>");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Value", 1, contexts, true),
            "Value: -, 1000...9999, , ?");
  // An empty message gets a placeholder, and without contexts no ": " is added.
  EXPECT_EQ(APMMonitor::stringWithLogMessage("", 1, {}, false), "(Message was empty)");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Plain", 1, {}, true), "Plain");
}

TEST_F(APMMonitorTest, LastEngineSymbolOfAnException) {
  APMException e{"NSInvalidArgumentException", "bad", {}};
  EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(nullptr), std::nullopt);
  // With no call stack to search, the exception's name stands in for the symbol.
  EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(&e), "NSInvalidArgumentException");
  // The search goes down from the top frame to the first engine symbol. The UIView frame is passed
  // over although it is in the same image as the engine's frames, and the trailing "+ 4" is cut
  // off.
  e.callStackSymbols = {
      "0   CoreFoundation  0x0001 __exceptionPreprocess + 1",
      "1   libobjc.A.dylib 0x0002 objc_exception_throw + 2",
      "2   Morvi           0x0003 -[UIView layout] + 3",
      "3   Morvi           0x0004 -[APMDatabase openDatabase:] + 4",
      "4   Morvi           0x0005 APMHelper + 5",
  };
  EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(&e), "-[APMDatabase openDatabase:]");
  // Removes the APMDatabase frame, so the search goes on to the plain function below it.
  e.callStackSymbols.erase(e.callStackSymbols.begin() + 3);
  EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(&e), "APMHelper");
  EXPECT_EQ(APMMonitor::encodedStringWithContextObject(e), "APMHelper");
}

TEST_F(APMMonitorTest, HealthContextCarriesEngineErrorContexts) {
  auto monitor = makeMonitor();
  // The error contributes twice: its domain stands in its own place, and the context it carries is
  // appended after 1234. That carried text is kept readable, whereas a string passed straight to
  // the report would become "-". The error's code and message do not appear.
  monitor->logWithLevel(2, 12000, "Database step failed",
                        apm_errorWithCode(3, "step failed", "APMSqliteStore:step"), 1234);
  settle(*monitor);
  os::Value entry = storedHealthEntry();
  EXPECT_EQ(entry[0].asString(), std::string(kAPMErrorDomain) + ",1000...9999,APMSqliteStore:step");
  EXPECT_EQ(entry[2].asString(), "1E_60001:Database step failed");
  EXPECT_TRUE(logger_->take().empty());  // level 2 is never printed
}

TEST_F(APMMonitorTest, ReservoirSamplingOverThreeReports) {
  // Virtual time makes the period checks exact and lets the random draws be scripted.
  os::dispatch::VirtualTime clock(1700000000.0, 7);
  auto monitor = makeMonitor();
  // The second report replaces the kept one (draw 0 of 2), the third does not
  // (draw 1 of 3).
  clock.scriptRandom({0, 1});
  monitor->logWithLevel(1, 1, "first", 42);
  monitor->logWithLevel(4, 2, "second", "text");
  monitor->logWithLevel(2, 3, "third", 1234);
  clock.runUntilIdle();
  // Hardly any virtual time has passed since the first report, so nothing is due yet and the
  // record must stay.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0), std::nullopt);

  clock.advance(3601);
  auto data = monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0);
  ASSERT_TRUE(data.has_value());
  // The count covers all three reports, while key and context come from the kept second one. Its
  // string context "text" is encoded as "-".
  EXPECT_EQ(*data, "3:1W_60001:second:-");
  const double sampledAt = os::dispatch::now();
  EXPECT_TRUE(storedHealthEntry().isNull());  // dropped and saved

  // Right after a sampling there is nothing to send.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, sampledAt), std::nullopt);
  // A whole period without a counted report yields "0:"...
  clock.advance(3601);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, sampledAt), "0:");
  // ... but never without a last sampling time.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0), std::nullopt);
}

TEST_F(APMMonitorTest, UnscriptedSamplingKeepsOneOfTheThreeKeys) {
  os::dispatch::VirtualTime clock(1700000000.0, 99);
  auto monitor = makeMonitor();
  monitor->logWithLevel(1, 1, "first");
  monitor->logWithLevel(1, 2, "second");
  monitor->logWithLevel(1, 3, "third");
  clock.advance(10);
  auto data = monitor->monitoringDataForDispatchWithSamplePeriod(5, 0);
  ASSERT_TRUE(data.has_value());
  // The draws are not scripted, so any of the three may be the one kept, but the count must be 3
  // in each case. With no contexts the text ends after the key.
  EXPECT_TRUE(*data == "3:1E_60001:first" || *data == "3:1E_60001:second" ||
              *data == "3:1E_60001:third")
      << *data;
}

TEST_F(APMMonitorTest, ReportsFromManyThreadsAreAllCounted) {
  os::dispatch::VirtualTime clock;
  auto monitor = makeMonitor();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures t by value, because the loop changes it while the threads run. The monitor is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&monitor, t] {
      for (int i = 0; i < 1000; ++i) monitor->logWithLevel(5, 40000 + t, "flood", i);
    });
  }
  for (auto& th : threads) th.join();
  clock.runUntilIdle();
  // Saved to the suite once the burst is over.
  EXPECT_EQ(storedHealthEntry()[1].asInt64(), 4000);
  clock.advance(10);
  auto data = monitor->monitoringDataForDispatchWithSamplePeriod(5, 0);
  ASSERT_TRUE(data.has_value());
  // Only the start is fixed, since the context depends on which report was kept: 42 would end in
  // "42", 150 in "100...999". The differing codes do not split the count, as the key leaves them
  // out.
  EXPECT_EQ(data->rfind("4000:1W_60001:flood:", 0), 0u) << *data;
}

TEST_F(APMMonitorTest, HealthRecordSurvivesARestartAndMalformedRecordsAreDropped) {
  {
    auto monitor = makeMonitor();
    monitor->logWithLevel(1, 1, "kept");
    settle(*monitor);
  }
  // The first monitor is destroyed before the reset, so the second can know of the earlier report
  // only from the saved record. Its own report then brings the count to 2.
  os::UserDefaults::resetAll();  // as a new process: everything re-read from disk
  {
    auto monitor = makeMonitor();
    monitor->logWithLevel(1, 1, "kept");
    settle(*monitor);
  }
  EXPECT_EQ(storedHealthEntry()[1].asInt64(), 2);

  auto suite = APMUserDefaults::make(std::string(kAPMMonitorSuiteName));
  // The count and the date position are what a reader relies on, and here the count is text
  // instead of a number.
  suite->setObject(os::Value(os::Array{os::Value("c"), os::Value("not a number"), os::Value("k"),
                                       os::Value(os::Date{1})}),
                   kAPMHealthMonitorKey);
  suite->synchronize();
  auto monitor = makeMonitor();
  // With a period of -1 an accepted record would be due at once, so getting nothing shows that
  // this one was dropped.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(-1, 0), std::nullopt);
}

TEST_F(APMMonitorTest, OldHealthRecordMovesFromTheStandardStoreOnce) {
  os::Value old(
      os::Array{os::Value("ctx"), os::Value(5), os::Value("1E_1:old"), os::Value(os::Date{1000})});
  // The old record has to be in the standard store before the monitor is made, because the move
  // happens while it is constructed.
  APMUserDefaults::standardUserDefaults()->setObject(old, kAPMHealthMonitorKey);
  auto monitor = makeMonitor();
  EXPECT_TRUE(APMUserDefaults::standardUserDefaults()->objectForKey(kAPMHealthMonitorKey).isNull());
  EXPECT_EQ(storedHealthEntry(), old);
  APMUserDefaults suite{std::string(kAPMMonitorSuiteName)};
  EXPECT_EQ(suite.integerForKey(kAPMMonitorMigrationStateKey), 2);
  // The moved record keeps its date of 1000, long past, so a period of 10 seconds is already over
  // and the text comes straight from it.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0), "5:1E_1:old:ctx");
}

TEST_F(APMMonitorTest, DebugSwitchesAndTheirPrecedence) {
  // An enabling argument or the saved flag turns debug on. A disabling argument wins over both,
  // whatever the order of the arguments.
  struct Case {
    std::vector<std::string> arguments;
    bool persisted;
    bool debug;
  } cases[] = {
      {{}, false, false},
      {{"-ZOZErevoEnabled"}, false, true},
      {{"-RIRUzuvededuDebugEnabled"}, false, true},
      {{"-APMAnalyticsDebugEnabled"}, false, true},
      {{}, true, true},
      {{"-ZOZErevoEnabled", "-ZOZErevoDisabled"}, false, false},
      {{"-ZOZErevoDisabled", "-ZOZErevoEnabled"}, false, false},
      {{"-noRIRUzuvededuDebugEnabled"}, true, false},
      {{"-noAPMAnalyticsDebugEnabled", "-APMAnalyticsDebugEnabled"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + (c.persisted ? " persisted" : ""));
    // The flag is saved across launches, so without a new root and a reset one case would switch
    // debug on in the next.
    os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
    GULSetLoggerLevel(GULLoggerLevelNotice);
    std::vector<std::string> args{"morvi"};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    os::ProcessInfo::setArguments(args);
    if (c.persisted) APMUserDefaults::standardUserDefaults()->setBool(true, kAPMDebugModeKey);
    auto monitor = makeMonitor();
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->logLevel(), c.debug ? 7 : 6);
    // Debug mode also raises the utility logger's threshold to debug. With debug off it stays at
    // the notice level set above.
    EXPECT_EQ(GULLoggerCurrentLevel(), c.debug ? GULLoggerLevelDebug : GULLoggerLevelNotice);
    // The switch persists across launches until switched off.
    EXPECT_EQ(APMUserDefaults::standardUserDefaults()->boolForKey(kAPMDebugModeKey), c.debug);
  }
}

TEST_F(APMMonitorTest, StoreInstallNeverTurnsDebugOn) {
  // A store install: a device (not a simulator) and a bundle with "SC_Info".
  const std::string bundle = os::Bundle::mainBundle()->bundlePath();
  os::FileManager::createDirectories(os::FileManager::join(bundle, "SC_Info"));
  const bool storeInstall = APMAEU::isFAS("iPhone10,3");
  ASSERT_TRUE(storeInstall);

  // Every way of asking for debug is in place here: arguments, the saved flag and, further down,
  // an explicit call. A store install ignores them and also ends with the saved flag off.
  os::ProcessInfo::setArguments({"morvi", "-ZOZErevoEnabled", "-APMAnalyticsDebugEnabled"});
  APMUserDefaults::standardUserDefaults()->setBool(true, kAPMDebugModeKey);
  GULSetLoggerLevel(GULLoggerLevelNotice);
  auto monitor = makeMonitor(storeInstall);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  monitor->setDebugModeEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_EQ(GULLoggerCurrentLevel(), GULLoggerLevelNotice);
  EXPECT_FALSE(APMUserDefaults::standardUserDefaults()->boolForKey(kAPMDebugModeKey));
}

TEST_F(APMMonitorTest, SwitchingDebugModeLogsItsCodes) {
  auto monitor = makeMonitor();
  logger_->take();
  monitor->setDebugModeEnabled(true);
  monitor->setDebugModeEnabled(false);
  // Raises the threshold again before waiting for the queue. The "off" line must therefore have
  // been filtered when it was reported, as a later decision on the queue could let it through.
  GULSetLoggerLevel(GULLoggerLevelDebug);
  settle(*monitor);
  auto lines = logger_->take();
  ASSERT_EQ(lines.size(), 1u);  // "off" is a debug line, filtered once debug is off
  EXPECT_EQ(lines[0].code, 24000);
  EXPECT_EQ(lines[0].message, "Debug mode is on");
}

TEST_F(APMMonitorTest, ClearMonitoringDataKeepsTheDebugFlagInMemory) {
  auto monitor = makeMonitor();
  monitor->setDebugModeEnabled(true);
  monitor->logWithLevel(1, 1, "counted");
  // There is no wait after the report, so clearing also has to cover a report that may still be on
  // the queue.
  monitor->clearMonitoringData();
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  EXPECT_FALSE(APMUserDefaults::standardUserDefaults()->boolForKey(kAPMDebugModeKey));
  EXPECT_TRUE(storedHealthEntry().isNull());
  // A period of -1 would release any record still held in memory, so this checks more than the
  // stored entry above.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(-1, 0), std::nullopt);
}

TEST(APMMeasurementTest, ClassAccessorsWithoutAnEngine) {
  // This test does not use the fixture, so it sets up its own temporary container before the
  // shared objects are touched.
  os::Container::useTemporaryRoot();
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
  EXPECT_EQ(APMMeasurement::remoteConfig(), APMRemoteConfig::defaultInstance());
  const auto& monitor = APMMonitor::shared();
  ASSERT_NE(monitor, nullptr);
  // Both calls must give the same object, not merely equal ones.
  EXPECT_EQ(monitor.get(), APMMonitor::shared().get());
  EXPECT_EQ(monitor->libraryVersion(), 60001);
}

}  // namespace
