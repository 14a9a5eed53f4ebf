/*
 * Checks the logger from its level threshold to the finished text of a line. The fixture resets
 * the logger's global state and installs a sink that collects the lines let through, so most tests
 * log something and then look at what arrived. A line is first weighed against the level, then its
 * message code is checked, and only then does its formatted message reach the sink. The settings
 * are shared by the whole process, so the fixture resets them again at the end.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "os/foundation/Container.h"
#include "os/rarivu/GULLogger.h"

namespace {

class GULLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::Container::useTemporaryRoot();
    GULLoggerReset();
    // The sink captures the fixture by pointer, so it must not be called once the fixture is gone.
    // It takes the lock because the racing test logs from several threads at once.
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  void TearDown() override { GULLoggerReset(); }

  // Answers a copy made under the lock, so a test can walk through it while the sink stays free to
  // add lines.
  std::vector<GULLoggerLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<GULLoggerLine> lines_;
};

// A lower number is more severe: error is 3 and notice is 5. The threshold itself is let through,
// so three of the five lines arrive.
TEST_F(GULLoggerTest, LevelThresholdDefaultsToNotice) {
  EXPECT_EQ(GULLoggerCurrentLevel(), GULLoggerLevelNotice);
  GULLogError("[S]", false, "I-TST000001", "e");
  GULLogWarning("[S]", false, "I-TST000002", "w");
  GULLogNotice("[S]", false, "I-TST000003", "n");
  GULLogInfo("[S]", false, "I-TST000004", "i");
  GULLogDebug("[S]", false, "I-TST000005", "d");
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].code, "I-TST000001");
  EXPECT_EQ(got[0].level, 3);
  EXPECT_EQ(got[2].code, "I-TST000003");
  EXPECT_EQ(got[2].level, 5);
}

TEST_F(GULLoggerTest, SetLevelAndLoggableQueries) {
  GULSetLoggerLevel(GULLoggerLevelWarning);
  EXPECT_TRUE(GULIsLoggableLevel(GULLoggerLevelError));
  EXPECT_TRUE(GULIsLoggableLevel(GULLoggerLevelWarning));
  EXPECT_FALSE(GULIsLoggableLevel(GULLoggerLevelNotice));
  GULLogNotice("[S]", false, "I-TST000001", "dropped");
  EXPECT_TRUE(lines().empty());

  GULSetLoggerLevel(GULLoggerLevelDebug);
  GULLogDebug("[S]", false, "I-TST000002", "shown");
  ASSERT_EQ(lines().size(), 1u);
}

// Both 9 and 2 lie outside the accepted range, one on each side. Each refused call leaves the
// level alone and logs one line, hence the two lines.
TEST_F(GULLoggerTest, InvalidSetLevelIsReportedAndIgnored) {
  GULSetLoggerLevel(static_cast<GULLoggerLevel>(9));
  EXPECT_EQ(GULLoggerCurrentLevel(), GULLoggerLevelNotice);
  GULSetLoggerLevel(static_cast<GULLoggerLevel>(2));
  EXPECT_EQ(GULLoggerCurrentLevel(), GULLoggerLevelNotice);
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].service, kGULLoggerService);
  EXPECT_EQ(got[0].code, kGULLoggerInvalidSetLevel);
  EXPECT_EQ(got[0].message, "Invalid logger level 9; the level stays 5.");
}

// The level is lowered to error after debug is forced, which shows that a later threshold doesn't
// undo the forcing.
TEST_F(GULLoggerTest, ForcedDebugShowsEveryLevelWhateverTheThreshold) {
  GULLoggerForceDebug();
  GULSetLoggerLevel(GULLoggerLevelError);
  EXPECT_TRUE(GULIsLoggableLevel(GULLoggerLevelDebug));
  GULLogDebug("[S]", false, "I-TST000001", "d");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(GULLoggerIsDebugForced());
}

TEST_F(GULLoggerTest, ForceFlagShowsOneLineAboveTheThreshold) {
  GULLogDebug("[S]", true, "I-TST000001", "forced");
  GULLogDebug("[S]", false, "I-TST000002", "not forced");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "forced");
}

// A valid code is "I-", three capital letters and six digits. One digit too few or too many, a
// lower-case letter or a digit among the capitals is refused, and so are an empty and a null code.
TEST_F(GULLoggerTest, MessageCodeForm) {
  struct Case {
    const char* code;
    bool valid;
  } cases[] = {
      {"I-COR000001", true},   {"I-ACS025032", true},  {"I-COR00001", false},
      {"I-COR0000011", false}, {"I-cor000001", false}, {"E-COR000001", false},
      {"I-CO1000001", false},  {"I-COR00000a", false}, {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "(null)");
    EXPECT_EQ(GULLoggerIsValidMessageCode(c.code), c.valid);
  }
}

TEST_F(GULLoggerTest, MalformedCodeDropsTheLineAndReportsIt) {
  // The report names the bad code and the service, but neither the message nor its arguments, so
  // "secret 5" appears nowhere.
  GULLogError("[Rudivoze/Core]", false, "I-COR1", "secret %d", 5);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, GULLoggerLevelError);
  EXPECT_EQ(got[0].code, kGULLoggerInvalidCode);
  EXPECT_EQ(got[0].text(),
            "[GULLogger][I-GUL000001] Invalid message code 'I-COR1' for a line of "
            "[Rudivoze/Core]; the line was dropped.");
}

TEST_F(GULLoggerTest, MalformedCodeBelowTheThresholdStaysSilent) {
  // A dropped-by-level line is never checked: it costs nothing.
  GULLogDebug("[S]", false, "bad", "x");
  EXPECT_TRUE(lines().empty());
}

TEST_F(GULLoggerTest, FormatsObjectsAndKeepsLiteralPercents) {
  GULLogError("[Rudivoze/Core]", false, "I-COR000004", "App with name %@ does not exist.",
              "second");
  // "%5.2f" gives "12.35", "%%" a single percent sign, and "%-4@" pads "ab" on the right to four
  // characters before the bar.
  GULLogError("[S]", false, "I-TST000001", "%5.2f%% of %-4@| %d", 12.345, "ab", 7);
  // The doubled percent sign is consumed first, so the "@" after it is plain text and takes no
  // argument.
  GULLogError("[S]", false, "I-TST000002", "literal %%@ stays");
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text(), "[Rudivoze/Core][I-COR000004] App with name second does not exist.");
  EXPECT_EQ(got[1].message, "12.35% of ab  | 7");
  EXPECT_EQ(got[2].message, "literal %@ stays");
}

TEST_F(GULLoggerTest, LongMessagesAreNotTruncated) {
  std::string big(5000, 'x');
  GULLogError("[S]", false, "I-TST000001", "<%@>", big.c_str());
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "<" + big + ">");
}

// A path that holds bytes other than UTF-8 shows them escaped, in short
// and long lines alike; well-formed text (accents included) stays as it is.
TEST_F(GULLoggerTest, StrayBytesInAMessageShowEscapedSoEveryLineIsText) {
  // The bytes ff and fe never occur in UTF-8, while c3 a9 is an accented e. Each stray byte turns
  // into four characters, a backslash, an x and two hex digits. In the literal, a hex escape
  // swallows every hex digit after it, so the slash after fe is what ends that one.
  const std::string folder = "/data/\xff\xfe/caf\xc3\xa9";
  GULLogError("[S]", false, "I-TST000001", "Failed to open %s: %s", folder.c_str(), "No space");
  const std::string big(700, 'x');
  GULLogError("[S]", false, "I-TST000002", "%s%s", big.c_str(), folder.c_str());
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "Failed to open /data/\\xff\\xfe/caf\xc3\xa9: No space");
  EXPECT_EQ(got[1].message, big + "/data/\\xff\\xfe/caf\xc3\xa9");
}

// Only the "@" of a conversion becomes "s"; width and precision stay, so "%10@" turns into "%10s".
// A lone percent sign at the end is kept, and a null format gives an empty string.
TEST_F(GULLoggerTest, TranslateFormat) {
  EXPECT_EQ(GULLoggerTranslateFormat("%@ and %ld and %10@ and %%@ and %.3@"),
            "%s and %ld and %10s and %%@ and %.3s");
  EXPECT_EQ(GULLoggerTranslateFormat("trailing %"), "trailing %");
  EXPECT_EQ(GULLoggerTranslateFormat(nullptr), "");
}

TEST_F(GULLoggerTest, StandardErrorOnlyOnceEnabled) {
  testing::internal::CaptureStderr();
  GULLogError("[S]", false, "I-TST000001", "quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  GULLoggerEnableSTDERR();
  EXPECT_TRUE(GULLoggerIsSTDERREnabled());
  // Reading the captured text ends the capture, so the second line needs a new one.
  testing::internal::CaptureStderr();
  GULLogError("[S]", false, "I-TST000002", "loud %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[S][I-TST000002] loud 1\n");
}

TEST_F(GULLoggerTest, VersionAndSystemLogSetUp) {
  GULLoggerRegisterVersion("6.1.0");
  GULLoggerInitializeASL();
  GULLoggerInitializeASL();
  EXPECT_EQ(GULLoggerRegisteredVersion(), "6.1.0");
  EXPECT_TRUE(GULLoggerIsASLInitialized());
  // The reset clears the registered version and the system log flag too, so neither carries over
  // into another test.
  GULLoggerReset();
  EXPECT_EQ(GULLoggerRegisteredVersion(), "");
  EXPECT_FALSE(GULLoggerIsASLInitialized());
}

TEST_F(GULLoggerTest, RacingThreadsEachLineWholeAndOnce) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The thread's number is captured by value, since the loop goes on changing it. Each message
      // carries the thread and its line count, such as "3-17", so that the lines can be sorted out
      // afterwards.
      for (int i = 0; i < kLines; ++i) GULLogError("[S]", false, "I-TST000001", "%d-%d", t, i);
    });
  for (auto& th : threads) th.join();
  auto got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : got) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(l.message.c_str(), "%d-%d", &t, &i), 2) << l.message;
    // The thread number is used as an index just below, so the test stops here if it is out of
    // range.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Lines of different threads may mix, but each thread's own must count 0, 1, 2 and so on. A
    // lost, repeated or swapped line breaks that count, and the total of 8 * 200 = 1600 catches
    // lines missing at the end.
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
  }
}

}  // namespace
