/*
 * Drives the crash reporter's user logging through its own calls and checks the record files it
 * leaves in a temporary folder: log lines, errors, custom exceptions and key-value pairs. Recorded
 * work may still be pending when a call returns, so tests wait with
 * CLSUserLoggingWaitForPendingWork before they look at a file. Record lines are mainly parsed by
 * python3 and not by the code under test, so that a writer and a reader wrong in the same way
 * cannot agree. The logging state sits in the global _clsContext, and starting again points later
 * calls at another folder and other limits.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/CLSFile.h"
#include "crash/CLSUserLogging.h"
#include "os/foundation/JSON.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/TempDir.h"

namespace {

using crash_test::LoggingLimits;

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// python3's reading of a record file: one line per record line, the section
// name followed by the hex-decoded texts of `keys` (" | " between them).
// Fails the test when a line is not a JSON object of one section.
std::vector<std::string> readRecords(const std::string& path,
                                     const std::vector<std::string>& keys = {}) {
  // A file that was never written reads as no records, which lets a test expect an empty list for
  // it.
  if (!exists(path)) return {};
  std::string keyList;
  // The names travel as one comma-separated argument, so a key must not hold a comma. With no keys
  // the argument is empty, the script filters it out, and the result is the bare section names.
  for (const auto& k : keys) keyList += (keyList.empty() ? "" : ",") + k;
  auto result = morvi_test::runPython(
      "import json,sys\n"
      "keys=[k for k in sys.argv[2].split(',') if k]\n"
      "for line in open(sys.argv[1],'rb').read().decode('utf-8').splitlines():\n"
      "  o=json.loads(line)\n"
      "  assert isinstance(o,dict) and len(o)==1, line\n"
      "  name,body=next(iter(o.items()))\n"
      "  out=[name]\n"
      "  for k in keys:\n"
      "    v=body.get(k)\n"
      "    out.append('<null>' if v is None else bytes.fromhex(v).decode('utf-8'))\n"
      "  print(' | '.join(out))\n",
      {path, keyList});
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. A failed parse therefore marks the test failed and still returns whatever was printed.
  EXPECT_EQ(0, result.exitCode()) << result.output;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    // A last line without a newline is kept, ending at the end of the output.
    if (end == std::string::npos) end = result.output.size();
    lines.push_back(result.output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Holds the temporary folder that the tests log into. A test calls start itself, because the
// limits differ from test to test and one test needs logging not to be started.
class CLSUserLoggingTest : public ::testing::Test {
 protected:
  // The ASSERT leaves only this helper when it fails; the test body that called it goes on.
  void start(const LoggingLimits& limits) {
    crash_test::startLogging(dir_.path().string(), limits);
    ASSERT_TRUE(CLSContextIsInitialized());
  }
  std::string file(const char* name) const { return dir_.path().string() + "/" + name; }
  // Runs before dir_ is destroyed, so pending writes are finished while their folder still exists.
  void TearDown() override { CLSUserLoggingWaitForPendingWork(); }

  morvi_test::ScopedTempDir dir_{"crash-user-logging"};
};

// Every log line of these tests has the same length: "m<2 digits>" and a
// 13-digit millisecond time.
std::string message(int i) {
  char text[16];
  snprintf(text, sizeof text, "m%02d", i);
  return text;
}

// Checks on which write the recording moves from file A to B and back. The logs are limited by
// bytes, the errors and custom exceptions by count.
TEST_F(CLSUserLoggingTest, ABFilesSwitchAtTheirLimits) {
  // The length of one record line, to put the size limits on line bounds.
  uint64_t lineLength = 0;
  {
    // One line is logged into a folder of its own under the default limits, and the size of the
    // resulting file is the length of a line. Measuring it keeps the cases right if the record
    // format changes.
    morvi_test::ScopedTempDir probe("crash-user-logging-probe");
    crash_test::startLogging(probe.path().string());
    CLSLog(message(0));
    CLSUserLoggingWaitForPendingWork();
    lineLength = std::filesystem::file_size(probe.path() / "log_a.clsrecord");
    ASSERT_GT(lineLength, 20u);
  }
  // One row is a fresh logging start, a number of writes of one kind, and the lines that must then
  // be in A and in B.
  struct Case {
    const char* name;
    enum { kLogs, kErrors, kCustom } kind;
    // For errors and custom exceptions this is the number of records a file may hold.
    int64_t limitInLines;  // logs: the limit is this many lines' bytes, plus `extraBytes`
    int64_t extraBytes;
    int writes;
    std::vector<std::string> expectA, expectB;  // numbers of the lines each file holds
  };
  // With lines of L bytes and a limit of 2L, A holds exactly 2L after m01 and is not yet over, so
  // m02 still goes there; at 3L it is over, and m03 opens B. With 2L-1 the file is already over
  // after m01, so m02 opens B. Counts behave differently: a file is full on reaching the limit, so
  // with 8 the ninth error, e8, opens B and the seventeenth, e16, starts A afresh.
  const std::vector<Case> cases = {
      {"log file at exactly its limit keeps going", Case::kLogs, 2, 0, 2, {"m00", "m01"}, {}},
      {"log line that crosses the limit stays, the next starts B",
       Case::kLogs,
       2,
       0,
       4,
       {"m00", "m01", "m02"},
       {"m03"}},
      {"a byte under the limit swaps one line earlier",
       Case::kLogs,
       2,
       -1,
       3,
       {"m00", "m01"},
       {"m02"}},
      {"B full: A is deleted and written anew",
       Case::kLogs,
       2,
       0,
       7,
       {"m06"},
       {"m03", "m04", "m05"}},
      {"eight errors fill A",
       Case::kErrors,
       8,
       0,
       8,
       {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"},
       {}},
      {"the ninth error starts B",
       Case::kErrors,
       8,
       0,
       9,
       {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"},
       {"e8"}},
      {"the seventeenth error rewrites A",
       Case::kErrors,
       8,
       0,
       17,
       {"e16"},
       {"e8", "e9", "e10", "e11", "e12", "e13", "e14", "e15"}},
      {"custom exceptions rotate by count", Case::kCustom, 2, 0, 5, {"c4"}, {"c2", "c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index, taken from its address in the vector, gives the folder a name of its own.
    // This works only while c is a reference into cases and not a copy.
    morvi_test::ScopedTempDir dir(std::string("crash-ab-") + std::to_string(&c - cases.data()));
    const std::string d = dir.path().string();
    LoggingLimits limits;
    limits.logBufferSize = static_cast<uint32_t>(c.limitInLines * lineLength + c.extraBytes);
    // Errors and custom exceptions share this count limit. It is set for the log rows too, where
    // only the byte limit matters.
    limits.maxCustomExceptions = static_cast<uint32_t>(c.limitInLines);
    crash_test::startLogging(d, limits);
    std::string a, b, key;
    for (int i = 0; i < c.writes; ++i) {
      switch (c.kind) {
        case Case::kLogs:
          CLSLog(message(i));
          break;
        case Case::kErrors:
          // The number goes into the domain, which is the field read back below to tell which
          // errors a file holds.
          CLSUserLoggingRecordError(os::makeError("e" + std::to_string(i), i), nullptr);
          break;
        case Case::kCustom:
          // Custom exceptions are written straight through the A/B function: the storage settings
          // come from the read-only part of the context, the path of the active file from the
          // writable part. The callback writes one complete record, and i is captured by value so
          // that its number stays fixed whenever the callback runs.
          CLSUserLoggingWriteAndCheckABFiles(
              &_clsContext.readonly->logging.customExceptionStorage,
              &_clsContext.writable->logging.activeCustomExceptionPath, [i](CLSFile* f) {
                CLSFileWriteSectionStart(f, "exception");
                CLSFileWriteHashStart(f);
                CLSFileWriteHashEntryHexEncodedString(f, "name", ("c" + std::to_string(i)).c_str());
                CLSFileWriteHashEnd(f);
                CLSFileWriteSectionEnd(f);
              });
          break;
      }
    }
    CLSUserLoggingWaitForPendingWork();
    const char* prefix = c.kind == Case::kLogs     ? "log"
                         : c.kind == Case::kErrors ? "errors"
                                                   : "custom_exception";
    key = c.kind == Case::kLogs ? "msg" : c.kind == Case::kErrors ? "domain" : "name";
    // Drops the section name: in "log | m00" the separator is at 3, so the text from 6 on, "m00",
    // remains. One key is always asked for, so the separator is there in every parsed line.
    auto strip = [](std::vector<std::string> lines) {
      for (auto& line : lines) line = line.substr(line.find(" | ") + 3);
      return lines;
    };
    EXPECT_EQ(c.expectA, strip(readRecords(d + "/" + prefix + "_a.clsrecord", {key})));
    EXPECT_EQ(c.expectB, strip(readRecords(d + "/" + prefix + "_b.clsrecord", {key})));
  }
}

// Zero means off and not unlimited: no file may even be created.
TEST_F(CLSUserLoggingTest, ALimitOfZeroWritesNothing) {
  LoggingLimits limits;
  limits.logBufferSize = 0;
  limits.maxCustomExceptions = 0;
  start(limits);
  CLSLog("a line");
  CLSUserLoggingRecordError(os::makeError("d", 1), nullptr);
  // Errors are off also when error reporting is, whatever the count limit.
  morvi_test::ScopedTempDir other("crash-user-logging-off");
  // The count now allows errors, so only the switch below can keep them out. The byte limit is
  // still zero.
  limits.maxCustomExceptions = 8;
  limits.errorReportingEnabled = false;
  crash_test::startLogging(other.path().string(), limits);
  CLSUserLoggingRecordError(os::makeError("d", 1), nullptr);
  CLSUserLoggingWaitForPendingWork();
  // Both folders are checked for each name, the first for the zero limits and the second for the
  // switched-off errors.
  for (const char* name : {"log_a.clsrecord", "log_b.clsrecord", "errors_a.clsrecord"}) {
    EXPECT_FALSE(exists(file(name))) << name;
    EXPECT_FALSE(exists(other.path().string() + "/" + name)) << name;
  }
}

TEST_F(CLSUserLoggingTest, LogLinesCarryTheHexMessageAndMillisecondTime) {
  LoggingLimits limits;
  // The number acts twice: as the byte limit of a file and as the longest message, in UTF-16
  // units.
  limits.logBufferSize = 6;
  start(limits);
  // Every line crosses a limit this small, so the lines go to A, B, A.
  auto last = [&](const char* name) {
    // Waiting here makes each check below see the write just before it. An empty string stands for
    // a missing or empty file, so the comparison fails with a readable message.
    CLSUserLoggingWaitForPendingWork();
    auto lines = readRecords(file(name), {"msg"});
    return lines.empty() ? std::string() : lines.back();
  };
  // A quote in the message must survive both the hex encoding and the JSON line. The text a"b 7 is
  // five units long and so is not cut.
  CLSLogf("%s %d", "a\"b", 7);
  EXPECT_EQ("log | a\"b 7", last("log_a.clsrecord"));
  // Cut to 6 UTF-16 units: the euro sign counts one, the emoji two, and a
  // character is never split.
  CLSLog(
      "x\xe2\x82\xac"
      "abc\xf0\x9f\x98\x80tail");
  // x, the euro sign, a, b and c make five units. The emoji would bring that to seven, so it is
  // left out whole and the sixth unit stays unused.
  EXPECT_EQ(
      "log | x\xe2\x82\xac"
      "abc",
      last("log_b.clsrecord"));
  // Two letters and two emoji make 2 + 4 = 6 units, exactly the limit, so nothing is cut.
  CLSLog("ab\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
  EXPECT_EQ("log | ab\xf0\x9f\x98\x80\xf0\x9f\x98\x80", last("log_a.clsrecord"));
  auto sections = CLSFileReadSections(nullptr, file("log_a.clsrecord").c_str(), false);
  ASSERT_TRUE(sections);
  double now = os::Date::now().timeIntervalSince1970() * 1000;
  uint64_t time = (*sections)[0]["log"]["time"].asUInt64();
  // A minute of tolerance allows for a slow run, yet a time in seconds or microseconds would be
  // far outside it.
  EXPECT_NEAR(now, static_cast<double>(time), 60000.0);
}

// A log call without a started context must warn on stderr, repeat the message there and leave no
// file.
TEST_F(CLSUserLoggingTest, LogBeforeStartWarnsAndRecordsNothing) {
  CLSContextBaseInit();  // not initialized
  testing::internal::CaptureStderr();
  CLSLog("early words");
  CLSLog("more");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            err.find("[Dozedudezar:Crash] WARNING: CLSLog has been used before (or concurrently "
                     "with) Dozedudezar initialization and cannot be recorded. The message was: "
                     "\nearly words"));
  // The second call warns as well; its message follows a line break just as the first one did.
  EXPECT_NE(std::string::npos, err.find("\nmore"));
  EXPECT_FALSE(exists(file("log_a.clsrecord")));
}

// Checks the order of an error's fields and that the error's own info and the extra dictionary
// stay apart.
TEST_F(CLSUserLoggingTest, ErrorsCarryDomainCodeTraceAndInfo) {
  start({});
  os::Dictionary info = {{os::kLocalizedDescriptionKey, "it broke"}, {"count", 3}};
  os::Dictionary extra = {{"flag", true}};
  // The first error has info and extra info, the second neither, which shows that the two fields
  // are left out when there is nothing to put in them.
  CLSUserLoggingRecordError(os::makeError("net.morvi.test", -42, info), &extra);
  CLSUserLoggingRecordError(os::makeError("plain", 0), nullptr);
  CLSUserLoggingWaitForPendingWork();
  // The script prints the keys in file order and does not compare addresses, which change from run
  // to run: a trace needs more than two entries, all integers above 4096.
  auto result = morvi_test::runPython(
      "import json,sys\n"
      "h=lambda s: bytes.fromhex(s).decode()\n"
      "for line in open(sys.argv[1]):\n"
      "  e=json.loads(line)['error']\n"
      "  print(list(e.keys()))\n"
      "  print(h(e['domain']), e['code'], len(e['stacktrace'])>2, all(type(a)==int and a>4096 "
      "for a in e['stacktrace']))\n"
      "  for k in ('info','extra_info'):\n"
      "    if k in e: print(k, sorted((h(a),h(b)) for a,b in e[k]))\n",
      {file("errors_a.clsrecord")});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  // Values arrive as text: the number 3 as '3' and true as '1'.
  EXPECT_EQ(
      "['domain', 'code', 'time', 'stacktrace', 'info', 'extra_info']\n"
      "net.morvi.test -42 True True\n"
      "info [('NSLocalizedDescription', 'it broke'), ('count', '3')]\n"
      "extra_info [('flag', '1')]\n"
      "['domain', 'code', 'time', 'stacktrace']\n"
      "plain 0 True True\n",
      result.output);
}

// Writes are appended to the incremental file, and the 64th one folds them into the compacted file
// and removes the incremental one.
TEST_F(CLSUserLoggingTest, KeyValuesCompactEverySixtyFourWrites) {
  LoggingLimits limits;
  limits.maxCustomKeys = 100;
  start(limits);
  auto* user = &_clsContext.readonly->logging.userKVStorage;
  // 63 writes over ten keys, one short of a compaction. The last value of a key is from its last
  // turn: k0 to k2 end with v60 to v62, k3 to k9 with v53 to v59.
  for (int i = 0; i < 63; ++i) {
    CLSUserLoggingRecordUserKeyValue("k" + std::to_string(i % 10), "v" + std::to_string(i));
  }
  CLSUserLoggingWaitForPendingWork();
  EXPECT_FALSE(exists(file("user_compacted_kv.clsrecord")));
  // Repeated keys are not merged while appending: there is one line per write, although only ten
  // keys exist.
  EXPECT_EQ(63u, readRecords(file("user_incremental_kv.clsrecord")).size());
  // An empty value is a write like the others, so this is number 64 and sets off the compaction.
  CLSUserLoggingRecordUserKeyValue(std::string("k3"), os::Value());  // removes k3
  CLSUserLoggingWaitForPendingWork();
  EXPECT_FALSE(exists(file("user_incremental_kv.clsrecord")));
  auto compacted = readRecords(file("user_compacted_kv.clsrecord"), {"key", "value"});
  // The pairs stand in the order of their last write, oldest first: k4 was last set at write 54,
  // k2 at write 62. k3 is gone and leaves no marker.
  EXPECT_EQ((std::vector<std::string>{"kv | k4 | v54", "kv | k5 | v55", "kv | k6 | v56",
                                      "kv | k7 | v57", "kv | k8 | v58", "kv | k9 | v59",
                                      "kv | k0 | v60", "kv | k1 | v61", "kv | k2 | v62"}),
            compacted);
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE('.', entry.path().filename().string()[0]) << entry.path();
  }
  // These two writes stay in the incremental file, so the next read has to lay them over the
  // compacted one: k0 changes, k1 disappears.
  CLSUserLoggingRecordUserKeyValue(std::string("k0"), 12);
  CLSUserLoggingRecordUserKeyValue(std::string("k1"), os::Value());
  auto decoded = CLSUserLoggingGetCompactedKVEntries(user, true);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((os::Dictionary{{"k0", "12"},
                            {"k2", "v62"},
                            {"k4", "v54"},
                            {"k5", "v55"},
                            {"k6", "v56"},
                            {"k7", "v57"},
                            {"k8", "v58"},
                            {"k9", "v59"}}),
            *decoded);
  // The same merge with the decoding turned off. Keys and values keep their hex form, so "k0" must
  // be looked up as 6b30.
  auto raw = CLSUserLoggingGetCompactedKVEntries(user, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ("3132", (*raw)["6b30"].asString());  // "k0" -> "12", still hex
}

// The compacted keys take their place durably: the new file is synced
// before it is renamed over the old one, and the folder after. strace
// watches a child that compacts; python3 reads the trace.
TEST_F(CLSUserLoggingTest, CompactionSyncsTheNewFileBeforeItsRenameAndTheFolderAfter) {
  // This test runs twice: the child process, known by the variable, only does the compaction and
  // returns before it could start another trace.
  if (const char* childDir = getenv("MORVI_CRASH_COMPACTION_CHILD")) {
    LoggingLimits limits;
    limits.maxCustomKeys = 100;
    crash_test::startLogging(childDir, limits);
    for (int i = 0; i < 64; ++i)
      CLSUserLoggingRecordUserKeyValue("k" + std::to_string(i % 10), "v" + std::to_string(i));
    CLSUserLoggingWaitForPendingWork();
    EXPECT_TRUE(exists(std::string(childDir) + "/user_compacted_kv.clsrecord"));
    return;
  }
  // The child's folder lies inside this test's own, so it is removed along with it.
  const std::string work = file("child");
  std::filesystem::create_directories(work);
  const std::string trace = crash_test::durabilityTrace(
      "CLSUserLoggingTest.CompactionSyncsTheNewFileBeforeItsRenameAndTheFolderAfter",
      "MORVI_CRASH_COMPACTION_CHILD", work, dir_.path().string());
  // The dot name is the temporary file. Rename, file sync and folder sync are reported in one
  // line, so a single search checks their order.
  EXPECT_NE(std::string::npos,
            trace.find("rename .user_compacted_kv.clsrecord user_compacted_kv.clsrecord | synced | "
                       ".\n"))
      << trace;
}

// Checks which keys a compaction drops when there are more than the limit, for the user's store
// and for the internal one.
TEST_F(CLSUserLoggingTest, CompactionKeepsTheMostRecentlySetKeysUpToTheLimit) {
  LoggingLimits limits;
  limits.maxCustomKeys = 50;
  start(limits);
  // 64 distinct keys, then key 0 set again: the compaction at the 64th write
  // keeps keys 14 to 63.
  for (int i = 0; i < 64; ++i) CLSUserLoggingRecordUserKeyValue("key" + std::to_string(i), i);
  CLSUserLoggingWaitForPendingWork();
  auto kept =
      CLSUserLoggingGetCompactedKVEntries(&_clsContext.readonly->logging.userKVStorage, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(50u, kept->size());
  for (int i = 0; i < 64; ++i) {
    // 64 keys less the 50 allowed leaves 14 to drop, and those are the ones set first, key0 to
    // key13.
    EXPECT_EQ(i >= 14, kept->count("key" + std::to_string(i)) == 1) << i;
  }
  // The internal store keeps 32 of its own.
  for (int i = 0; i < 64; ++i) CLSUserLoggingRecordInternalKeyValue("int" + std::to_string(i), i);
  CLSUserLoggingWaitForPendingWork();
  auto internal =
      CLSUserLoggingGetCompactedKVEntries(&_clsContext.readonly->logging.internalKVStorage, true);
  ASSERT_TRUE(internal);
  // The limit of 50 set above does not apply here. 64 - 32 = 32 keys are dropped, so int31 is the
  // last to go and int63 is still there.
  EXPECT_EQ(32u, internal->size());
  EXPECT_EQ(1u, internal->count("int63"));
  EXPECT_EQ(0u, internal->count("int31"));
}

TEST_F(CLSUserLoggingTest, BadInputIsRefusedOrReadAsEmpty) {
  start({});
  // Without a key, nothing is written and the reason goes to sdk.log. The next call has a key and
  // a value but no storage to write to, and is refused too.
  CLSUserLoggingRecordUserKeyValue(std::nullopt, "v");
  CLSUserLoggingWriteKeyValue("k", "v", nullptr, nullptr);
  CLSUserLoggingWaitForPendingWork();
  EXPECT_FALSE(exists(file("user_incremental_kv.clsrecord")));
  // Without a storage there is no result at all, as opposed to an empty dictionary.
  EXPECT_FALSE(CLSUserLoggingGetCompactedKVEntries(nullptr, true));
  std::string log = crash_test::readText(file("sdk.log"));
  EXPECT_NE(std::string::npos, log.find("User provided bad key"));
  EXPECT_NE(std::string::npos, log.find("Bad parameters"));
  // A damaged pair in either file is dropped; the rest stays readable.
  {
    // The files are written by hand, after the wait, so no pending write can mix with them. 6b and
    // 31 are "k" and "1"; the second line lacks a value and the third is not JSON.
    FILE* f = fopen(file("user_compacted_kv.clsrecord").c_str(), "w");
    fputs("{\"kv\":{\"key\":\"6b\",\"value\":\"31\"}}\n{\"kv\":{\"key\":\"6c\"}}\nnot json\n", f);
    fclose(f);
    f = fopen(file("user_incremental_kv.clsrecord").c_str(), "w");
    // The first line lacks a key. 6d and 33 are "m" and "3", so one good pair from each file
    // remains.
    fputs("{\"kv\":{\"value\":\"32\"}}\n{\"kv\":{\"key\":\"6d\",\"value\":\"33\"}}\n", f);
    fclose(f);
  }
  auto entries =
      CLSUserLoggingGetCompactedKVEntries(&_clsContext.readonly->logging.userKVStorage, true);
  ASSERT_TRUE(entries);
  EXPECT_EQ((os::Dictionary{{"k", "1"}, {"m", "3"}}), *entries);
}

// The custom keys' files read for a compaction, the read failing for now
// (each call in turn: the look, the open, the read; EIO and ENOMEM): the
// files stay as they are, nothing is compacted over them, one line names
// the file and the system's reason, and the compaction is tried again at
// the next write once the read succeeds, every key kept.
TEST_F(CLSUserLoggingTest, AKeyFileThatCannotBeReadForNowIsNeitherRemovedNorCompactedOver) {
  MORVI_UNDER_FAILING_READS();
  // `after`: the 64th write's own open of the file goes through.
  struct Case {
    const char* calls;
    int error;
    unsigned long after;
  };
  for (const Case c : {Case{"fstatat", EIO, 0}, Case{"open", ENOMEM, 1}, Case{"read", EIO, 0},
                       Case{"read", ENOMEM, 0}}) {
    SCOPED_TRACE(std::string(c.calls) + " " + morvi_test::errnoName(c.error));
    morvi_test::ScopedTempDir dir("crash-kv-failing");
    LoggingLimits limits;
    limits.maxCustomKeys = 100;
    crash_test::startLogging(dir.path().string(), limits);
    ASSERT_TRUE(CLSContextIsInitialized());
    auto* user = &_clsContext.readonly->logging.userKVStorage;
    const std::string incremental = dir.path().string() + "/user_incremental_kv.clsrecord";
    // 63 distinct keys, so that a lost one would show, and one write short of a compaction.
    for (int i = 0; i < 63; ++i)
      CLSUserLoggingRecordUserKeyValue("k" + std::to_string(i), "v" + std::to_string(i));
    CLSUserLoggingWaitForPendingWork();
    // The exact bytes are kept, to prove below that the failed compaction only let the new line be
    // added.
    const std::string before = crash_test::readText(incremental);
    ASSERT_EQ(63u, readRecords(incremental).size());
    std::string said;
    {
      // The failures last for this block only; the checks after it read the same file normally.
      morvi_test::ScopedFailingReads failing(
          morvi_test::FailingCalls{"/user_incremental_kv.clsrecord", c.calls, c.error, 1, c.after});
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      // The 64th write: the compaction reads the files.
      CLSUserLoggingRecordUserKeyValue(std::string("k63"), std::string("v63"));
      CLSUserLoggingWaitForPendingWork();
      said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
      // Guards against an empty success: at least one call must really have been made to fail.
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    // Kept, with the 64th key after the 63.
    ASSERT_TRUE(exists(incremental));
    // Compares just the first before.size() bytes, since the 64th line now follows them.
    EXPECT_EQ(0u, crash_test::readText(incremental).compare(0, before.size(), before));
    EXPECT_EQ(64u, readRecords(incremental).size());
    EXPECT_FALSE(exists(dir.path().string() + "/user_compacted_kv.clsrecord"));
    EXPECT_NE(std::string::npos, said.find("/user_incremental_kv.clsrecord")) << said;
    EXPECT_NE(std::string::npos, said.find(std::strerror(c.error))) << said;
    // The next write compacts, every key with it.
    CLSUserLoggingRecordUserKeyValue(std::string("k64"), std::string("v64"));
    CLSUserLoggingWaitForPendingWork();
    EXPECT_FALSE(exists(incremental));
    auto kept = CLSUserLoggingGetCompactedKVEntries(user, true);
    ASSERT_TRUE(kept);
    // k0 to k64 are 65 keys, below the limit of 100, so the compaction has no reason to drop one.
    EXPECT_EQ(65u, kept->size());
    for (int i = 0; i <= 64; ++i)
      EXPECT_EQ("v" + std::to_string(i), (*kept)["k" + std::to_string(i)].asString()) << i;
  }
}

}  // namespace
