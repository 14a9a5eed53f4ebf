/*
 * Checks how exceptions end up as records. The fatal cases run the CRASH_CHILD program, because
 * the process that records such an exception then dies of SIGABRT; afterwards python3 reads the
 * record files the child left in a temporary folder. The non-fatal cases run in this process: they
 * start logging into the fixture's folder, record, wait for the pending logging work and only then
 * look at the counted file. The handler check works on process-wide handlers, so it saves and
 * restores them around its own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "crash/CLSException.h"
#include "os/foundation/UncaughtExceptionHandler.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

// A terminate handler that is not the engine's.
[[noreturn]] void exceptionTestForeignTerminate() {
  // A terminate handler must not return, so this one ends the process if it is ever called; the
  // handler check below only needs it to be installed.
  std::abort();
}

// python3's reading of `exception.clsrecord` (every line parsed, the names
// and reason decoded with bytes.fromhex) and of the signal record's first
// section.
std::string judgeExceptionRecord(const std::string& folder) {
  // Each line is an object whose first key names its section. Python keeps keys in file order, so
  // the printed lists also pin the order in which sections and keys were written; only the frame
  // keys are sorted, being merged from all frames.
  auto result = morvi_test::runPython(
      R"PY(
import json, sys
folder = sys.argv[1]
lines = [json.loads(l) for l in open(folder + '/exception.clsrecord', encoding='utf-8')]
sections = [next(iter(l)) for l in lines]
e = lines[0]['exception']
print(sections)
print(list(e.keys()))
print(e['type'], '|', bytes.fromhex(e['name']).decode(), '|', bytes.fromhex(e['reason']).decode())
print('frames', [f['pc'] for f in e['frames']])
print('frame keys', sorted(set(k for f in e['frames'] for k in f)))
signal = [json.loads(l) for l in open(folder + '/signal.clsrecord', encoding='utf-8')]
print('signal', signal[0]['signal']['name'], len(signal))
)PY",
      {folder});
  // An ASSERT cannot be used in a function that returns a value. If the script fails, its output
  // goes back to the caller, whose comparison fails as well.
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

// The first two lines judgeExceptionRecord prints, the same for both child tests: the sections of
// exception.clsrecord, then the keys of its exception section.
const char* kCrashSections =
    "['exception', 'threads', 'runtime', 'dispatch_queue_names', 'thread_names', "
    "'process_stats', 'storage']\n"
    "['type', 'name', 'reason', 'time', 'frames']\n";

TEST(CLSExceptionChildTest, UncaughtStringLiteralIsRecordedThenAborts) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string expectOutput;  // the child's own lines
  };
  const std::vector<Case> cases = {
      {"no earlier handler: the platform's default one aborts", {}, ""},
      {"an earlier terminate handler still runs",
       {"--prior-terminate"},
       "prior terminate handler ran\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, 0 or 1, keeps the folder names apart. It is worked out from the element's
    // address, so c has to stay a reference into the vector.
    morvi_test::ScopedTempDir dir(std::string("crash-exception-literal-") +
                                  std::to_string(&c - cases.data()));
    std::vector<std::string> argv = {CRASH_CHILD, dir.path().string(), "start-literal"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto run = morvi_test::runTool(argv, {}, false);
    // WTERMSIG means something only for a child that a signal ended, so the test stops here
    // otherwise.
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
    EXPECT_EQ(SIGABRT, WTERMSIG(run.status));
    EXPECT_EQ(c.expectOutput, run.output);
    // A thrown literal has its C++ type as the name and its text as the reason. It carries no
    // return addresses, hence no frames and no frame keys. The 7 is the number of lines in
    // signal.clsrecord: the abort that follows is recorded too.
    EXPECT_EQ(std::string(kCrashSections) +
                  "c++ | const char * | the alarm could not arm\n"
                  "frames []\n"
                  "frame keys []\n"
                  "signal SIGABRT 7\n",
              judgeExceptionRecord(dir.path().string()));
    std::string log = crash_test::readText(dir.path().string() + "/sdk.log");
    EXPECT_NE(std::string::npos, log.find("C++ terminate handler invoked"));
    EXPECT_NE(std::string::npos, log.find("invoking pre-existing handler"));
  }
}

TEST(CLSExceptionChildTest, UncaughtPlatformExceptionKeepsItsReturnAddresses) {
  morvi_test::ScopedTempDir dir("crash-exception-platform");
  auto run = morvi_test::runTool(
      {CRASH_CHILD, dir.path().string(), "start-osexception", "--uncaught-handler"}, {}, false);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
  EXPECT_EQ(SIGABRT, WTERMSIG(run.status));
  // The child prints the exception's addresses before throwing it.
  const std::string prefix = "addresses ";
  ASSERT_EQ(0u, run.output.find(prefix)) << run.output;
  size_t end = run.output.find('\n');
  std::string addresses = run.output.substr(prefix.size(), end - prefix.size());
  ASSERT_FALSE(addresses.empty());
  std::string listed = "[";
  // Rewrites the child's line the way Python prints a list: "4096 8192" becomes "[4096, 8192]".
  // This relies on decimal addresses with one space between them.
  for (char& ch : addresses) listed += ch == ' ' ? std::string(", ") : std::string(1, ch);
  listed += "]";
  // The uncaught-exception slot's handler still runs, after recording.
  EXPECT_EQ("uncaught handler ran for AlarmInvalidStateException\n", run.output.substr(end + 1));
  EXPECT_EQ(std::string(kCrashSections) +
                "objective-c | AlarmInvalidStateException | armed twice\n"
                "frames " +
                listed +
                "\n"
                "frame keys ['line', 'offset', 'pc']\n"
                "signal SIGABRT 7\n",
            judgeExceptionRecord(dir.path().string()));
}

// The folder is a member, so each test starts with an empty one; several tests depend on a file
// being absent from it.
class CLSExceptionTest : public ::testing::Test {
 protected:
  morvi_test::ScopedTempDir dir_{"crash-exception"};
};

TEST_F(CLSExceptionTest, NonFatalKindsGoToTheCountedFilesOnlyAfterStart) {
  crash_test::startLogging(dir_.path().string());
  CLSExceptionRecord(kCLSExceptionTypeJavaScript, "exception", "a%20b", nullptr, false);
  // 99 stands for a type without a name of its own and is written as "unknown". The empty reason
  // decodes to nothing, which leaves two spaces before the frames in the expected line.
  CLSExceptionRecord(99, "Odd", "", nullptr, false);
  // The records may still be queued; reading the file before this returns could miss them.
  CLSUserLoggingWaitForPendingWork();
  auto result = morvi_test::runPython(
      "import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "  e=json.loads(line)['exception']\n"
      "  print(e['type'], bytes.fromhex(e['name']).decode(), bytes.fromhex(e['reason']).decode(), "
      "e['frames'])\n",
      {(dir_.path() / "custom_exception_a.clsrecord").string()});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  EXPECT_EQ("javascript exception a%20b []\nunknown Odd  []\n", result.output);
  // Before start nothing is written at all.
  morvi_test::ScopedTempDir other("crash-exception-early");
  crash_test::startContext(other.path().string());
  CLSExceptionRecord(kCLSExceptionTypeCustom, "Late", "", nullptr, false);
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

TEST_F(CLSExceptionTest, CustomExceptionFramesWriteOnlyTheKeysTheyHave) {
  crash_test::startLogging(dir_.path().string());
  auto a = CLSStackFrame::stackFrameWithSymbol("arm()");
  a->address = 0x1000;
  a->offset = 4;
  a->library = "alarm";
  a->fileName = "Alarm.cpp";
  a->lineNumber = 12;
  // One frame with every field set, one with only an address and one with only a symbol.
  std::vector<CLSStackFramePtr> frames = {a, CLSStackFrame::stackFrameWithAddress(0x2000),
                                          CLSStackFrame::stackFrameWithSymbol("main")};
  CLSExceptionRecord(kCLSExceptionTypeCustom, "Custom", "why", &frames, false);
  CLSUserLoggingWaitForPendingWork();
  auto result = morvi_test::runPython(
      R"PY(
import json, sys
e = json.loads(open(sys.argv[1] + '/custom_exception_a.clsrecord').read())['exception']
h = lambda s: bytes.fromhex(s).decode()
print(e['type'], h(e['name']), h(e['reason']))
for f in e['frames']:
    print(list(f.keys()), {k: (h(v) if k in ('symbol', 'library', 'file') else v) for k, v in f.items()})
)PY",
      {dir_.path().string()});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  // The keys pc, offset and line are there even when zero, while symbol, library and file appear
  // only when set. 0x1000 and 0x2000 read back as 4096 and 8192.
  EXPECT_EQ(
      "custom Custom why\n"
      "['pc', 'symbol', 'offset', 'library', 'file', 'line'] {'pc': 4096, 'symbol': 'arm()', "
      "'offset': 4, 'library': 'alarm', 'file': 'Alarm.cpp', 'line': 12}\n"
      "['pc', 'offset', 'line'] {'pc': 8192, 'offset': 0, 'line': 0}\n"
      "['pc', 'symbol', 'offset', 'line'] {'pc': 0, 'symbol': 'main', 'offset': 0, 'line': 0}\n",
      result.output);
  // A lone exception.clsrecord makes a report count as a crash, so a non-fatal exception must not
  // create one.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "exception.clsrecord"));
}

TEST_F(CLSExceptionTest, CustomExceptionsWithALimitOfZeroAreNotWritten) {
  crash_test::LoggingLimits limits;
  // Zero means none at all, not unlimited.
  limits.maxCustomExceptions = 0;
  crash_test::startLogging(dir_.path().string(), limits);
  CLSExceptionRecord(kCLSExceptionTypeCustom, "Custom", "why", nullptr, false);
  CLSUserLoggingWaitForPendingWork();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "custom_exception_a.clsrecord"));
}

TEST_F(CLSExceptionTest, HandlerCheckNamesForeignHandlers) {
  crash_test::startContext(dir_.path().string());
  // The handlers this check looks at are the process's: whatever earlier
  // tests of this program installed is put aside, and back at the end.
  const std::terminate_handler terminateBefore = std::set_terminate(exceptionTestForeignTerminate);
  const os::UncaughtExceptionHandler uncaughtBefore = os::getUncaughtExceptionHandler();
  // An empty slot must give no warning, so the first pass names the terminate handler alone; the
  // second pass turns the two roles round.
  os::setUncaughtExceptionHandler(nullptr);
  testing::internal::CaptureStderr();
  CLSExceptionCheckHandlers();
  std::string err = testing::internal::GetCapturedStderr();
  // EXPECT rather than ASSERT: returning early here would leave the foreign terminate handler
  // installed for later tests.
  EXPECT_NE(std::string::npos, err.find("[Dozedudezar:Crash] Warning: std::get_terminate is '"));
  EXPECT_EQ(std::string::npos, err.find("NSUncaughtExceptionHandler"));
  std::set_terminate(CLSTerminateHandler);
  os::setUncaughtExceptionHandler([](const os::Exception&) {});
  testing::internal::CaptureStderr();
  CLSExceptionCheckHandlers();
  err = testing::internal::GetCapturedStderr();
  // Both handlers go back before the last output is judged.
  std::set_terminate(terminateBefore);
  os::setUncaughtExceptionHandler(uncaughtBefore);
  EXPECT_EQ(std::string::npos, err.find("std::get_terminate"));
  EXPECT_NE(std::string::npos,
            err.find("[Dozedudezar:Crash] Warning: NSUncaughtExceptionHandler is '"));
}

TEST(CLSExceptionRaiseTest, TheTestExceptionIsAPlatformException) {
  try {
    CLSExceptionRaiseTestException();
  } catch (const os::Exception& exception) {
    EXPECT_EQ("DozedudezarTestException", exception.name());
    EXPECT_EQ("This is an Objective-C exception using for testing.", exception.reason());
    // The addresses depend on where the program is loaded, so only their presence is checked.
    EXPECT_FALSE(exception.callStackReturnAddresses().empty());
  }
}

}  // namespace
