/*
 * Tests how a fatal signal becomes a record and how the process ends afterwards. Some tests call
 * the signal functions in this process and check what they write, name or print. The others run
 * the CRASH_CHILD program in a temporary folder, because a real crash would end the test run, and
 * judge it by its wait status, its output and the signal.clsrecord it leaves. A full record has
 * seven sections in a fixed order, and the indexes 0, 1, 3 and 4 used below rest on that order.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "crash/CLSFile.h"
#include "crash/CLSSignal.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

// The result may hold no value, so callers test it before they index into it.
std::optional<os::Array> recordOf(const std::string& dir) {
  return CLSFileReadSections(nullptr, (dir + "/signal.clsrecord").c_str(), false);
}

}  // namespace

TEST(CLSSignalTest, SignalSectionFromSignalInformation) {
  morvi_test::ScopedTempDir dir("crash-signal-section");
  std::string path = dir.path().string() + "/s.clsrecord";
  CLSFile file;
  ASSERT_TRUE(CLSFileInitWithPath(&file, nullptr, path.c_str(), false));
  siginfo_t info;
  // Zeroed first, so that no field the test leaves unset is read as stack garbage.
  memset(&info, 0, sizeof info);
  info.si_signo = SIGSEGV;
  info.si_code = 1;
  info.si_addr = reinterpret_cast<void*>(0x10);
  CLSSignalRecordSignal(&file, &info, 0);
  // The same struct is used again with only the number and code changed. Its address field still
  // holds the bytes of 0x10, and the test makes no claim about the address of this section.
  info.si_signo = SIGABRT;
  info.si_code = SI_TKILL;
  CLSSignalRecordSignal(&file, &info, 4);
  CLSSignalRecordSignal(&file, nullptr, 9);
  // Closed before the read, so that the sections read back are those of a finished file.
  CLSFileClose(&file);
  auto sections = CLSFileReadSections(nullptr, path.c_str(), false);
  ASSERT_TRUE(sections && sections->size() == 3);
  const os::Value& segv = (*sections)[0]["signal"];
  EXPECT_EQ(11, segv["number"].asInt64());
  EXPECT_EQ(1, segv["code"].asInt64());
  EXPECT_EQ(16, segv["address"].asInt64());
  EXPECT_EQ("SIGSEGV", segv["name"].asString());
  // Code 1 of SIGSEGV has no name here, while SI_TKILL of SIGABRT below gives "ABORT".
  EXPECT_TRUE(segv["code_name"].isNull());
  // The errno is the third argument of the recording call, not a field of siginfo_t: the three
  // calls passed 0, 4 and 9.
  EXPECT_EQ(0, segv["errno"].asInt64());
  EXPECT_GT(segv["time"].asInt64(), 0);
  const os::Value& abrt = (*sections)[1]["signal"];
  EXPECT_EQ("SIGABRT", abrt["name"].asString());
  EXPECT_EQ("ABORT", abrt["code_name"].asString());
  EXPECT_EQ(4, abrt["errno"].asInt64());
  // Without signal information only errno and time.
  const os::Dictionary* bare = (*sections)[2]["signal"].getDictionary();
  ASSERT_NE(nullptr, bare);
  // Two entries also prove that the number, name and address keys are left out rather than written
  // as zeros.
  EXPECT_EQ(2u, bare->size());
  EXPECT_EQ(9, (*sections)[2]["signal"]["errno"].asInt64());
}

// The table uses plain numbers on purpose of the check: 10 and 12 are SIGBUS and SIGSYS on Apple's
// systems but other signals on x86 Linux, so a lookup with the wrong platform's numbers fails
// here.
TEST(CLSSignalTest, NamesAndTheHandledSignalsByHostNumber) {
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{4, "SIGILL"},   {5, "SIGTRAP"}, {6, "SIGABRT"}, {7, "SIGBUS"},   {8, "SIGFPE"},
               {11, "SIGSEGV"}, {31, "SIGSYS"}, {9, "UNKNOWN"}, {10, "UNKNOWN"}, {12, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, CLSSignalNameLookup(c.signal)) << c.signal;
  std::vector<int> handled;
  CLSSignalEnumerateSignals([&](int index, int signal) {
    // Checked before the push, so the size is the count of signals seen so far: the indexes must
    // run 0, 1, 2 and on without a gap.
    EXPECT_EQ(static_cast<int>(handled.size()), index);
    handled.push_back(signal);
  });
  // The vectors are compared in order, so a changed order of enumeration fails as well as a
  // missing signal.
  EXPECT_EQ((std::vector<int>{SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}), handled);
}

TEST(CLSSignalTest, ForeignHandlersAreReported) {
  struct sigaction previous;
  struct sigaction foreign;
  memset(&foreign, 0, sizeof foreign);
  foreign.sa_handler = SIG_IGN;
  // The old action is kept and put back before the expectation, so that later tests in this
  // process don't run with SIGTRAP ignored.
  sigaction(SIGTRAP, &foreign, &previous);
  testing::internal::CaptureStderr();
  CLSSignalCheckHandlers();
  std::string err = testing::internal::GetCapturedStderr();
  sigaction(SIGTRAP, &previous, nullptr);
  // The searched text stops at the bracket; what follows it is left open.
  EXPECT_NE(std::string::npos, err.find("The signal SIGTRAP has a non-Dozedudezar handler ("))
      << err;
}

// The child records, puts the earlier SIGSEGV handler back and lets it run.
TEST(CLSSignalTest, AHandlerInstalledBeforeStartRunsAfterRecording) {
  morvi_test::ScopedTempDir dir("crash-signal-prior");
  auto run = morvi_test::runTool({CRASH_CHILD, dir.path().string(), "segv", "--prior-handler"});
  // An exit code instead of death by SIGSEGV shows that the child did not fall through to the
  // default action.
  EXPECT_EQ(42, run.exitCode()) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("prior handler ran"));
  auto sections = recordOf(dir.path().string());
  ASSERT_TRUE(sections);
  // All seven sections must be there, so the recording was finished before the earlier handler
  // ended the child.
  ASSERT_EQ(7u, sections->size());
  EXPECT_EQ("SIGSEGV", (*sections)[0]["signal"]["name"].asString());
  EXPECT_EQ(0, (*sections)[0]["signal"]["address"].asInt64());
}

// The queue a worker runs a block of is named in its thread's place; other
// threads have the empty string.
TEST(CLSSignalTest, QueueAndThreadNamesOfEveryThread) {
  morvi_test::ScopedTempDir dir("crash-signal-names");
  auto run = morvi_test::runTool({CRASH_CHILD, dir.path().string(), "segv"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  auto sections = recordOf(dir.path().string());
  ASSERT_TRUE(sections && sections->size() == 7);
  const os::Array* queues = (*sections)[3]["dispatch_queue_names"].getArray();
  const os::Array* names = (*sections)[4]["thread_names"].getArray();
  const os::Array* threads = (*sections)[1]["threads"].getArray();
  ASSERT_TRUE(queues && names && threads);
  // The three arrays are parallel: entry i of each belongs to the same thread. Unequal sizes would
  // pair names with the wrong threads.
  ASSERT_EQ(threads->size(), queues->size());
  ASSERT_EQ(threads->size(), names->size());
  int labelled = 0;
  for (size_t i = 0; i < queues->size(); ++i) {
    std::string label = (*queues)[i].asString();
    if (label == "com.morvi.test.waiting") {
      ++labelled;
    } else {
      // The thread's name is printed on failure, as the index alone doesn't tell which thread
      // carried the label.
      EXPECT_EQ("", label) << (*names)[i].asString();
    }
  }
  EXPECT_EQ(1, labelled);
  EXPECT_EQ("crasher", (*names)[0].asString());
  int recursion = 0, blocked = 0;
  for (const auto& n : *names) {
    // The comparison adds 0 or 1, so a name that appears twice gives 2 and fails below.
    recursion += n.asString() == "recursion";
    blocked += n.asString() == "blocked";
  }
  EXPECT_EQ(1, recursion);
  EXPECT_EQ(1, blocked);
}

TEST(CLSSignalTest, TwoThreadsFaultingTogetherGiveOneRecord) {
  morvi_test::ScopedTempDir dir("crash-signal-twice");
  auto run = morvi_test::runTool({CRASH_CHILD, dir.path().string(), "twice"});
  // The second fault either meets the default action or sees the first
  // crash marked and ends with status 1.
  EXPECT_TRUE((WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) || run.exitCode() == 1)
      << run.status;
  auto sections = recordOf(dir.path().string());
  ASSERT_TRUE(sections);
  int signals = 0;
  // Only signal sections are counted, not all seven, because a second fault that ends the process
  // with status 1 may cut the first record short.
  for (const auto& s : *sections) signals += s.getDictionary()->count("signal") ? 1 : 0;
  EXPECT_EQ(1, signals);
}

TEST(CLSSignalTest, AWriteIntoTheArenaGuardPageIsACrash) {
  morvi_test::ScopedTempDir dir("crash-signal-guard");
  auto run = morvi_test::runTool({CRASH_CHILD, dir.path().string(), "guard"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(SIGSEGV, WTERMSIG(run.status));
  auto sections = recordOf(dir.path().string());
  ASSERT_TRUE(sections && !sections->empty());
  EXPECT_EQ(2, (*sections)[0]["signal"]["code"].asInt64());  // SEGV_ACCERR: a no-access page
  // Together with code 2 this tells the guard page from a null pointer fault, which would have
  // address 0.
  EXPECT_NE(0, (*sections)[0]["signal"]["address"].asInt64());
}

TEST(CLSSignalTest, WithoutHandlersTheDefaultActionEndsTheChild) {
  morvi_test::ScopedTempDir dir("crash-signal-none");
  auto run = morvi_test::runTool({CRASH_CHILD, dir.path().string(), "segv", "--no-handlers"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(SIGSEGV, WTERMSIG(run.status));
  // The same crash leaves no file, so the records in the other tests come from the handlers.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "signal.clsrecord"));
  // A child that is told not to crash must exit with 0, so the deaths seen above come from the
  // requested crash and not from the child's set-up.
  auto clean = morvi_test::runTool({CRASH_CHILD, dir.path().string(), "none"});
  EXPECT_EQ(0, clean.exitCode());
}

// A stack overflow on a worker of the dispatch layer's pool or on one of its
// Threads (not the thread that started the engine) is recorded in full,
// since every thread of the layer has an alternate stack, and the child
// still dies of SIGSEGV. python3 reads the record.
TEST(CLSSignalTest, AStackOverflowOnADispatchThreadIsRecorded) {
  struct Case {
    const char* where;
    std::vector<std::string> options;
    const char* crashedName;
  } cases[] = {{"pool thread", {"--on-pool-thread"}, "pool crasher"},
               {"dispatch Thread", {"--on-dispatch-thread"}, "thread crasher"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    morvi_test::ScopedTempDir dir("crash-signal-overflow");
    std::vector<std::string> argv = {CRASH_CHILD, dir.path().string(), "overflow"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto run = morvi_test::runTool(argv);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status << " " << run.output;
    EXPECT_EQ(SIGSEGV, WTERMSIG(run.status));
    // Every line must end with a newline: the split drops the last piece, so an unfinished last
    // section would be missing from the list and fail the assert. A missing repeat_count is
    // printed as -1, which fails the check for more than 1000.
    auto judged = morvi_test::runPython(
        "import json,sys\n"
        "lines=[json.loads(l) for l in "
        "open(sys.argv[1],'rb').read().decode('utf-8').split('\\n')[:-1]]\n"
        "sections=[list(l.keys())[0] for l in lines]\n"
        "assert sections==['signal','threads','runtime','dispatch_queue_names','thread_names',"
        "'process_stats','storage'], sections\n"
        "assert lines[0]['signal']['name']=='SIGSEGV'\n"
        "threads=lines[1]['threads']; names=lines[4]['thread_names']\n"
        "crashed=[(t,n) for t,n in zip(threads,names) if t.get('crashed')]\n"
        "assert len(crashed)==1, len(crashed)\n"
        "t,n=crashed[0]\n"
        "print('%s|%d|%d' % (n, t.get('repeat_count',-1), len(t['stacktrace'])))\n",
        {dir.path().string() + "/signal.clsrecord"});
    ASSERT_EQ(0, judged.exitCode()) << judged.output;
    // The script prints one line such as "pool crasher|5000|12", which is split into the name, the
    // repeat count and the number of frames kept.
    std::istringstream fields(judged.output);
    std::string name, repeat, frames;
    std::getline(fields, name, '|');
    std::getline(fields, repeat, '|');
    std::getline(fields, frames, '\n');
    EXPECT_EQ(c.crashedName, name);
    // Thousands of calls deep, cut after ten equal frames.
    EXPECT_GT(std::stol(repeat), 1000) << judged.output;
    EXPECT_GE(std::stol(frames), 10) << judged.output;
  }
}

// A second fault of the thread that records (the n-th write of the record
// faults) ends the child with the signal being recorded, not a plain exit.
TEST(CLSSignalTest, AFaultWhileRecordingStillDiesOfTheRecordedSignal) {
  struct Case {
    const char* how;
    int signal;
  } kinds[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}};
  for (const auto& kind : kinds) {
    // The chosen writes range from the first one to one far into the record, so the second fault
    // meets the recorder at different stages.
    for (int n : {1, 4, 40, 300}) {
      SCOPED_TRACE(std::string(kind.how) + " write " + std::to_string(n));
      morvi_test::ScopedTempDir dir("crash-signal-refault");
      auto run = morvi_test::runTool(
          {CRASH_CHILD, dir.path().string(), kind.how, "--fault-at-write", std::to_string(n)});
      ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status << " " << run.output;
      // With two kinds, a child that ended with one fixed signal would fail one of them.
      EXPECT_EQ(kind.signal, WTERMSIG(run.status));
      // The record holds what was written before the fault, whole lines
      // readable; the fault came before the last section.
      auto sections = recordOf(dir.path().string());
      // No readable record is accepted too, since the fault may come before a section is finished.
      if (sections) {
        EXPECT_LT(sections->size(), 7u);
      }
      // The log line shows that the second fault was really met; without it a child that died
      // before reaching write n could pass.
      const std::string log = crash_test::readText(dir.path().string() + "/sdk.log");
      EXPECT_NE(std::string::npos, log.find("crash has already occurred")) << log;
    }
  }
}
