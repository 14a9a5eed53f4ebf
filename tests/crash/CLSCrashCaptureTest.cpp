// The crash engine in a child that really crashes, judged by gdb. The child
// runs once on its own (it must die of its own signal, record in hand) and
// once under gdb, both with address randomisation off: gdb stops at the
// fault, prints every thread's frames and passes the signal on, and the
// engine's record of that same process must hold gdb's frame pcs for every
// thread. (Two separate runs would not always have the same number of idle
// queue workers.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CLSFile.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

struct Thread {
  std::string name;
  std::vector<uint64_t> pcs;
  long repeatCount = -1;
};

std::vector<Thread> parseThreads(const std::string& text) {
  // One line per thread: "<name>|<pc> <pc> ...|<repeat count or -1>".
  std::vector<Thread> threads;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("THREAD|", 0) != 0) continue;
    std::istringstream fields(line.substr(7));
    Thread t;
    std::string pcs, repeat;
    std::getline(fields, t.name, '|');
    std::getline(fields, pcs, '|');
    std::getline(fields, repeat, '|');
    std::istringstream p(pcs);
    for (uint64_t pc; p >> pc;) t.pcs.push_back(pc);
    t.repeatCount = std::stol(repeat);
    threads.push_back(t);
  }
  return threads;
}

// gdb's frames of every thread at the fault, in the order the threads were
// made (gdb's thread numbers): the order the process lists its threads in,
// which the engine's record keeps. Thread IDs are not in that order once
// they wrap around on a busy machine. The frames gdb makes up from debug
// information are left out: inline frames (which share their caller's pc)
// and tail-call frames (of functions that jumped away and have no frame on
// the stack). gdb then passes the fault on, and the engine records the same
// threads in the same process.
std::vector<Thread> gdbThreads(const std::string& how, const std::string& dir, int suspend) {
  const char* script =
      "python\n"
      "import gdb\n"
      "for t in sorted(gdb.selected_inferior().threads(), key=lambda t: t.num):\n"
      "  t.switch()\n"
      "  f = gdb.newest_frame()\n"
      "  pcs = []\n"
      "  while f is not None:\n"
      "    if f.type() not in (gdb.INLINE_FRAME, gdb.TAILCALL_FRAME): pcs.append(str(f.pc()))\n"
      "    f = f.older()\n"
      "  print('THREAD|%s|%s|-1' % (t.name, ' '.join(pcs)))\n"
      "end\n"
      // Passed on only now: gdb needs its own traps until the program runs.
      "handle SIGTRAP stop print pass\n"
      "continue\n";
  std::string scriptPath = dir + "/frames.gdb";
  { std::ofstream(scriptPath) << script; }
  const std::string suspendSignal = "SIG" + std::to_string(suspend);
  auto result = morvi_test::runTool(
      {"setarch", "-R", "gdb", "-batch", "-nx", "-ex", "set backtrace past-main on", "-ex",
       "handle " + suspendSignal + " nostop noprint pass", "-ex", "run", "-x", scriptPath, "--args",
       CRASH_CHILD, dir, how, "--handlers-under-debugger"});
  return parseThreads(result.output);
}

// The `threads` and `thread_names` sections of the record, read by python3.
std::vector<Thread> recordedThreads(const std::string& record) {
  auto result = morvi_test::runPython(
      "import json,sys\n"
      "lines=[json.loads(l) for l in "
      "open(sys.argv[1],'rb').read().decode('utf-8').split('\\n')[:-1]]\n"
      "sections=[list(l.keys())[0] for l in lines]\n"
      "assert sections==['signal','threads','runtime','dispatch_queue_names','thread_names',"
      "'process_stats','storage'], sections\n"
      "threads=lines[1]['threads']; names=lines[4]['thread_names']\n"
      "for t,n in zip(threads,names):\n"
      "  print('THREAD|%s|%s|%d' % (n,' '.join(str(p) for p in t['stacktrace']),"
      "t.get('repeat_count',-1)))\n",
      {record});
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return parseThreads(result.output);
}

// A run of more than ten equal pcs is cut after ten; answers the run's
// length less one (the recorded repeat count), or -1 without such a run.
long cutRecursion(std::vector<uint64_t>& pcs) {
  long repeat = -1;
  std::vector<uint64_t> out;
  for (size_t i = 0; i < pcs.size();) {
    size_t j = i;
    while (j < pcs.size() && pcs[j] == pcs[i]) ++j;
    size_t run = j - i;
    out.insert(out.end(), std::min<size_t>(run, 10), pcs[i]);
    if (run > 10) repeat = static_cast<long>(run - 1);
    i = j;
  }
  pcs = out;
  return repeat;
}

struct Fault {
  const char* how;
  int signal;
};

class CLSCrashCaptureTest : public ::testing::TestWithParam<Fault> {};

}  // namespace

TEST_P(CLSCrashCaptureTest, StackTracesEqualGdbsFrames) {
  const Fault fault = GetParam();
  morvi_test::ScopedTempDir dir(std::string("crash-capture-") + fault.how);
  const std::string base = dir.path().string();
  std::filesystem::create_directories(base + "/run");
  std::filesystem::create_directories(base + "/gdb");
  // The child run on its own dies of its own signal.
  auto run = morvi_test::runTool({"setarch", "-R", CRASH_CHILD, base + "/run", fault.how});
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
  EXPECT_EQ(fault.signal, WTERMSIG(run.status));
  EXPECT_EQ(7u,
            CLSFileReadSections(nullptr, (base + "/run/signal.clsrecord").c_str(), false)->size());

  // Under gdb: gdb's frames at the fault, then the engine's record of it.
  std::vector<Thread> judged = gdbThreads(fault.how, base + "/gdb", SIGRTMIN + 2);
  std::vector<Thread> ours = recordedThreads(base + "/gdb/signal.clsrecord");
  ASSERT_GE(ours.size(), 3u);
  ASSERT_EQ(ours.size(), judged.size());
  std::map<std::string, int> seen;
  for (const Thread& t : ours) {
    SCOPED_TRACE(t.name);
    // The k-th thread of a name in both lists (both in the order made).
    int k = seen[t.name]++;
    const Thread* g = nullptr;
    for (const Thread& candidate : judged) {
      if (candidate.name == t.name && k-- == 0) {
        g = &candidate;
        break;
      }
    }
    ASSERT_NE(nullptr, g);
    std::vector<uint64_t> expected = g->pcs;
    long repeat = cutRecursion(expected);
    EXPECT_EQ(expected, t.pcs);
    EXPECT_EQ(repeat, t.repeatCount);
    if (t.name == "recursion") {
      EXPECT_EQ(999, t.repeatCount);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CLSCrashCaptureTest,
                         ::testing::Values(Fault{"segv", SIGSEGV}, Fault{"bus", SIGBUS},
                                           Fault{"fpe", SIGFPE}, Fault{"ill", SIGILL},
                                           Fault{"trap", SIGTRAP}, Fault{"abort", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.how); });
