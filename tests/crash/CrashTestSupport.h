// Test support for the crash engine: a fresh engine context whose SDK log
// goes to a file of the test's own, small file helpers, and strace's view of
// what a test's child makes durable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "crash/CLSContext.h"
#include "crash/CLSUserLogging.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace crash_test {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new engine context (arena, contexts, stacks) with `sdk.log` in `dir`.
inline void startContext(const std::string& dir) {
  CLSContextBaseInit();
  ASSERT_NE(nullptr, _clsContext.readonly);
  _clsContext.readonly->sdkLogPath = CLSDuplicateString((dir + "/sdk.log").c_str());
}

// The user-logging limits of a test engine.
struct LoggingLimits {
  uint32_t logBufferSize = 64 * 1000;
  uint32_t maxCustomExceptions = 8;
  bool errorReportingEnabled = true;
  uint32_t maxCustomKeys = 64;
};

// A fresh, initialized engine context whose user-logging files live in `dir`
// (no handlers installed), as the engine's start prepares them.
inline void startLogging(const std::string& dir, const LoggingLimits& limits = {}) {
  startContext(dir);
  CLSReadOnlyContext* ro = _clsContext.readonly;
  CLSWritableContext* rw = _clsContext.writable;
  auto path = [&](const char* name) { return CLSDuplicateString((dir + "/" + name).c_str()); };
  CLSUserLoggingReadOnlyContext& logging = ro->logging;
  logging.errorStorage = {path("errors_a.clsrecord"),
                          path("errors_b.clsrecord"),
                          0,
                          limits.errorReportingEnabled ? limits.maxCustomExceptions : 0,
                          false,
                          &rw->logging.errorsCount};
  logging.logStorage = {
      path("log_a.clsrecord"), path("log_b.clsrecord"), limits.logBufferSize, 0, true, nullptr};
  logging.customExceptionStorage = {path("custom_exception_a.clsrecord"),
                                    path("custom_exception_b.clsrecord"),
                                    0,
                                    limits.maxCustomExceptions,
                                    false,
                                    &rw->exceptionCount};
  logging.userKVStorage = {path("user_incremental_kv.clsrecord"),
                           path("user_compacted_kv.clsrecord"), 0, limits.maxCustomKeys};
  logging.internalKVStorage = {path("internal_incremental_kv.clsrecord"),
                               path("internal_compacted_kv.clsrecord"), 0, 32};
  CLSUserLoggingInitializeStorage(&logging, &rw->logging);
  ro->initialized.store(1);
}

// In a child of durabilityTrace: a folder of this run's own, outside the
// folder it works in and fresh for each run ("" outside such a child).
inline std::string childFolder() {
  const char* folder = getenv("MORVI_CRASH_CHILD_FOLDER");
  return folder ? folder : "";
}

// In a child of durabilityTrace: says that a deadline of the product's own,
// one a loaded machine can miss (the more so under strace and the
// sanitizers), cut this run short, so that the parent runs the child again.
// The child then skips its checks: the run shows nothing about durability.
inline void childRanOutOfTime(const std::string& why) {
  std::ofstream(childFolder() + "/out-of-time") << why << "\n";
}

// How many times durabilityTrace runs a child, at most, while it runs out of
// time.
inline constexpr int kDurabilityRuns = 6;

// Runs this test program's case `filter` again under strace (each thread's
// calls in a file of its own), with `childVariable` set to `root` (the
// folder the child works in), and answers
// python3's reading of the trace: one line for each rename and unlink of a
// path under `root` (paths relative to it, "." for `root` itself):
//   "rename FROM TO | synced|unsynced | FOLDER,FOLDER"
//   "unlink PATH | synced|unsynced | FOLDER,..."
// "synced": FROM (or PATH) was fsynced since its last open, before the call;
// the folders: those fsynced after the call, before that thread's next
// rename or unlink, sorted. A child that says it ran out of time (see
// childRanOutOfTime) is run again in an emptied `root`, at most
// kDurabilityRuns times in all; only the trace of a run that did not is read.
// Fails the test (and answers "") when strace or the child fails, or when
// every run ran out of time.
inline std::string durabilityTrace(const std::string& filter, const std::string& childVariable,
                                   const std::string& root, const std::string& traceFolder) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string trace, outOfTime;
  for (int run = 1;; ++run) {
    // A folder of this run's own for the child, and a fresh `root`.
    const std::string folder = traceFolder + "/durability-run-" + std::to_string(run);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder);
    if (run > 1) {
      std::filesystem::remove_all(root, ec);
      std::filesystem::create_directories(root);
    }
    trace = folder + "/trace";
    // Only the calls asked for stop the child (seccomp), so the trace slows
    // it as little as it can.
    auto child = morvi_test::runTool(
        {"strace", "-ff", "-qq", "-y", "--seccomp-bpf", "-e",
         "trace=openat,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat", "-o", trace,
         "env", "ASAN_OPTIONS=detect_leaks=0", "MORVI_CRASH_CHILD_FOLDER=" + folder,
         childVariable + "=" + root, self, "--gtest_filter=" + filter});
    EXPECT_EQ(0, child.exitCode()) << child.output;
    if (child.exitCode() != 0) return "";
    if (!std::filesystem::exists(folder + "/out-of-time")) break;
    outOfTime += "run " + std::to_string(run) + ": " + readText(folder + "/out-of-time");
    std::cout << "durabilityTrace: run " << run << " of the child ran out of time\n";
    if (run == kDurabilityRuns) {
      ADD_FAILURE() << "every run of the child ran out of time:\n" << outOfTime;
      return "";
    }
  }
  auto judged = morvi_test::runPython(R"PY(
import glob, os, re, sys
root = os.path.realpath(sys.argv[1])
def rel(path):
    path = os.path.realpath(path)
    if path != root and not path.startswith(root + "/"): return None
    return os.path.relpath(path, root)
events = []
# strace -y shows each descriptor with its path: "5</a/b>"; AT_FDCWD for
# none. A call's path is the folder's joined with the name it gives.
FD = r'(?:AT_FDCWD|\d+<([^>]*)>)'
def joined(folder, name):
    if name.startswith("/") or folder is None: return name
    return folder + "/" + name
# strace writes a byte it does not print as an octal escape (\303\251).
def plain(line):
    line = re.sub(r'\\([0-7]{3})', lambda m: chr(int(m.group(1), 8)), line)
    return line.encode('latin-1').decode('utf-8', 'surrogateescape')
for name in sorted(glob.glob(sys.argv[2] + ".*")):
    opened, synced, current = {}, set(), None
    for line in map(plain, open(name)):
        m = re.match(r'openat\(' + FD + r', "([^"]*)", ([^)]*)\)\s+= \d+<([^>]*)>', line)
        if m:
            path = m.group(4)
            opened[path] = "O_DIRECTORY" in m.group(3)
            synced.discard(path)
            continue
        m = re.match(r'f(?:data)?sync\(\d+<([^>]*)>\)\s+= 0', line)
        if m:
            path = m.group(1)
            synced.add(path)
            folder = opened.get(path, False) or os.path.isdir(path)
            if current is not None and folder and rel(path) is not None:
                current[2].add(rel(path))
            continue
        m = re.match(r'rename(?:at2?)?\((?:' + FD + r', )?"([^"]*)", (?:' + FD + r', )?"([^"]*)"[^)]*\)\s+= 0', line)
        if m:
            source, target = joined(m.group(1), m.group(2)), joined(m.group(3), m.group(4))
            if rel(source) is not None:
                current = ["rename %s %s" % (rel(source), rel(target)), source in synced, set()]
                events.append(current)
            continue
        m = re.match(r'unlink(?:at)?\((?:' + FD + r', )?"([^"]*)"(?:, 0)?\)\s+= 0', line)
        if m:
            path = joined(m.group(1), m.group(2))
            if rel(path) is not None:
                current = ["unlink %s" % rel(path), path in synced, set()]
                events.append(current)
for what, before, after in events:
    print("%s | %s | %s" % (what, "synced" if before else "unsynced", ",".join(sorted(after))))
)PY",
                                      {root, trace});
  EXPECT_EQ(0, judged.exitCode()) << judged.output;
  return judged.exitCode() == 0 ? judged.output : "";
}

}  // namespace crash_test
