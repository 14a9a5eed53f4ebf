#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "crash/CLSContext.h"
#include "crash/CLSSDKLog.h"
#include "tests/crash/CrashTestSupport.h"

using crash_test::readText;

namespace {

class CLSSDKLogTest : public ::testing::Test {
 protected:
  CLSSDKLogTest() : dir_("crash-sdklog") { crash_test::startContext(dir_.path().string()); }
  std::string log() const { return readText(dir_.path().string() + "/sdk.log"); }
  morvi_test::ScopedTempDir dir_;
};

}  // namespace

TEST_F(CLSSDKLogTest, ConversionsAndLevels) {
  CLSSDKLog(1, "d=%d u=%u x=%x p=%p s=%s n=%s;", -42, 4000000000u, 0xbeefu,
            reinterpret_cast<void*>(0x10), "text", static_cast<const char*>(nullptr));
  EXPECT_EQ("d=-42 u=4000000000 x=beef p=0x10 s=text n=(null);", log());
  _clsContext.writable->sdkLogMinimumLevel = 3;
  CLSSDKLog(1, "debug;");
  CLSSDKLog(2, "info;");
  CLSSDKLog(3, "warn;");
  CLSSDKLog(4, "error;");
  EXPECT_EQ("d=-42 u=4000000000 x=beef p=0x10 s=text n=(null);warn;error;", log());
}

TEST_F(CLSSDKLogTest, UnsupportedConversionsAreLiteralAndConsumeNothing) {
  CLSSDKLog(1, "%zu %lu %llx %i %% then %d%", 7, 8);
  EXPECT_EQ("%zu %lu %llx %i %% then 7%", log());
  CLS_LOG_WARN("Unable to open signal file\n");
  EXPECT_NE(std::string::npos, log().find("WARN  [TestBody:"));
  EXPECT_NE(std::string::npos, log().find("] Unable to open signal file\n"));
}

// A string argument (a path under a folder whose name is not UTF-8, or
// holds a newline) keeps the log valid text and its line one line:
// well-formed UTF-8 as it is, a stray byte and a control character as \xNN,
// also past the writer's 128-byte buffer.
TEST_F(CLSSDKLogTest, StrayBytesAndControlCharactersOfAStringAreWrittenAsEscapes) {
  const std::string longName(200, 'a');
  const struct {
    std::string argument, written;
  } cases[] = {
      {"/data\xff\xfe/sdk.log", "/data\\xff\\xfe/sdk.log"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94"},
      // Cut, overlong and surrogate sequences are stray bytes.
      {"\xc3 \xc0\xaf \xed\xa0\x80", "\\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},
      {longName + "\x80" + longName, longName + "\\x80" + longName},
      // Control characters: C0 (tab, newline, carriage return, escape) and DEL.
      {"/da\nta\t\r\x1b[0m\x7f\x01/sdk.log", "/da\\x0ata\\x09\\x0d\\x1b[0m\\x7f\\x01/sdk.log"},
      {longName + "\n" + longName, longName + "\\x0a" + longName},
  };
  std::string expected;
  for (const auto& c : cases) {
    CLSSDKLog(1, "s=%s;", c.argument.c_str());
    expected += "s=" + c.written + ";";
    EXPECT_EQ(expected, log());
  }
}

TEST_F(CLSSDKLogTest, NothingWithoutContextOrWithAnUnopenablePath) {
  CLSWritableContext* writable = _clsContext.writable;
  _clsContext.writable = nullptr;
  CLSSDKLog(4, "lost");
  _clsContext.writable = writable;
  _clsContext.readonly->sdkLogPath = "/nonexistent-folder/sdk.log";
  CLSSDKLog(4, "lost");
  EXPECT_EQ(-1, _clsContext.writable->sdkLogFd);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "sdk.log"));
}

// The launch's sdk.log replaced before a crash by a symbolic link or a hard
// link to a file outside the report: the messages of the crash reach
// neither, the outside file stays as it was, and no descriptor is kept.
TEST_F(CLSSDKLogTest, ALinkInTheLogsPlaceTakesNothing) {
  const std::string logPath = dir_.path().string() + "/sdk.log";
  const std::string outside = dir_.path().string() + "/outside.txt";
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
    std::filesystem::remove(logPath);
    std::ofstream(outside, std::ios::binary | std::ios::trunc) << "the user's own\n";
    ASSERT_EQ(0, hard ? ::link(outside.c_str(), logPath.c_str())
                      : ::symlink(outside.c_str(), logPath.c_str()))
        << std::strerror(errno);
    _clsContext.writable->sdkLogFd = -1;
    CLS_LOG_ERROR("Unable to record the crash of %s\n", "thread 1");
    CLSSDKLog(4, "and again;");
    EXPECT_EQ(-1, _clsContext.writable->sdkLogFd);
    EXPECT_EQ("the user's own\n", readText(outside));
  }
  // The launch's own file is written as before.
  std::filesystem::remove(logPath);
  CLSSDKLog(4, "mine;");
  EXPECT_EQ("mine;", log());
}

// Every message the engine logs: the log writer consumes an argument only for
// %d, %u, %x, %p and %s and none for any other conversion, so a consuming
// conversion after an unsupported one would take the wrong argument.
TEST(CLSSDKLogFormatsTest, NoConsumingConversionFollowsAnUnsupportedOne) {
  std::regex call(R"(CLS_LOG_(?:DEBUG|INFO|WARN|ERROR)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))");
  std::regex conversion(R"(%(.))");
  int formats = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(MORVI_SOURCE_DIR "/crash")) {
    if (entry.path().extension() != ".cpp") continue;
    std::string text = readText(entry.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      std::string format = (*it)[1];
      ++formats;
      bool unsupportedSeen = false;
      for (std::sregex_iterator c(format.begin(), format.end(), conversion), e; c != e; ++c) {
        char k = (*c)[1].str()[0];
        bool consumes = std::string("dupxs").find(k) != std::string::npos;
        if (!consumes) unsupportedSeen = true;
        EXPECT_FALSE(consumes && unsupportedSeen) << entry.path().filename() << ": " << format;
      }
    }
  }
  EXPECT_GT(formats, 10);
}
