/*
 * Starts the crash context in child processes and judges each start from outside, by the files
 * left in the report folder, the output and the wait status. The child program CRASH_CHILD takes a
 * folder and a mode word such as "start-none" or "start-literal", and the mode decides what it
 * does after the start. Record files are mostly parsed by Python scripts, so a mistake shared by
 * the engine's own writer and reader would still show. One test calls the initializer in the test
 * process itself, with input it must refuse.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crash/CLSContextInitialize.h"
#include "kit/FABFunctions.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted to let a caller compare the
// whole list with a fixed one. Subfolders are listed by name but not entered.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Python dictionaries keep the keys in the order they were parsed, so the printed lists pin the
// order of the keys in the file as well as their presence. Splitting on newlines leaves an empty
// last element when the file ends with one, which is why the script asserts on that element and
// then drops it.
TEST(CLSContextInitializeTest, MetadataHoldsFourLinesInOrder) {
  morvi_test::ScopedTempDir dir("crash-start-metadata");
  auto run = morvi_test::runTool({CRASH_CHILD, dir.path().string(), "start-none"});
  ASSERT_EQ(0, run.exitCode()) << run.output;
  auto judged = morvi_test::runPython(
      R"PY(
import json, sys
text = open(sys.argv[1] + '/metadata.clsrecord', encoding='utf-8').read()
lines = text.split('\n')
assert lines[-1] == '', 'no final newline'
objects = [json.loads(l) for l in lines[:-1]]
print([next(iter(o)) for o in objects])
for o in objects:
    name, body = next(iter(o.items()))
    print(name, list(body.keys()))
i = objects[0]['identity']
print(i['generator'], i['build_version'], i['display_version'], i['api_key'], i['session_id'],
      i['install_id'], i['beta_token'], i['absolute_log_timestamps'], type(i['started_at']).__name__)
print(objects[1]['host']['platform'], objects[2]['application']['extension_id'],
      objects[3]['executable']['architecture'])
)PY",
      {dir.path().string()});
  // A failed assertion or an absent key ends the script with a nonzero code, so this catches
  // malformed records before the text is compared.
  ASSERT_EQ(0, judged.exitCode()) << judged.output;
  EXPECT_EQ(
      "['identity', 'host', 'application', 'executable']\n"
      "identity ['generator', 'build_version', 'display_version', 'api_key', 'started_at', "
      "'session_id', 'install_id', 'beta_token', 'absolute_log_timestamps']\n"
      "host ['model', 'machine', 'os_build_version', 'os_display_version', 'platform', 'locale']\n"
      "application ['bundle_id', 'custom_bundle_id', 'build_version', 'display_version', "
      "'extension_id']\n"
      "executable ['architecture', 'uuid', 'base', 'size', 'encrypted', 'minimum_sdk_version', "
      "'built_sdk_version']\n"
      "Dozedudezar iOS SDK/3.13.1 140 3.13.1 test-api-key SESSION-1 INSTALL-1 None True int\n"
      "ios None x86_64\n",
      judged.output);
  // Host facts are the kit framework's.
  auto sections = CLSFileReadSections(nullptr, (dir.path() / "metadata.clsrecord").c_str(), false);
  // The result is dereferenced below, so a failed read has to end the test here. Index 1 is the
  // host section, the second line of the file.
  ASSERT_TRUE(sections);
  EXPECT_EQ(FABOSDisplayVersion(), (*sections)[1]["host"]["os_display_version"].asString());
  EXPECT_EQ(FABDeviceModel().value_or(""), (*sections)[1]["host"]["model"].asString());
}

// A launch whose report folder is on a full disk (a small tmpfs of the
// test's own, filled; mounting needs root, and the test skips without it):
// each record it cannot write is named on the console once, with the
// system's reason, not only in the SDK log that sits on the same disk.
TEST(CLSContextInitializeTest, ALaunchOnAFullDiskNamesEachRecordItCannotWrite) {
  morvi_test::ScopedTempDir dir("crash-start-full-disk");
  morvi_test::SmallDisk disk(dir.path() / "disk", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const fs::path report = disk.path() / "REPORT-1";
  // The folder is made while the disk still has room, so the child finds a report folder and what
  // fails is the writing of the records.
  fs::create_directories(report);
  disk.fill();
  ASSERT_EQ(0u, disk.freeBytes());
  auto run = morvi_test::runTool({CRASH_CHILD, report.string(), "start-none"});
  ASSERT_EQ(0, run.exitCode()) << run.output;
  const std::string reason = std::strerror(ENOSPC);
  for (const char* name : {"metadata.clsrecord", "binary_images.clsrecord", "log_a.clsrecord",
                           "user_incremental_kv.clsrecord"}) {
    const std::string line = "[Dozedudezar:Crash] Unable to write the record " +
                             (report / name).string() + ": " + reason + "\n";
    // The match covers the whole line with its newline. The second search starts one character
    // further on, so it can only find another copy.
    const size_t at = run.output.find(line);
    EXPECT_NE(std::string::npos, at) << name << "\n" << run.output;
    // Once, however many images or lines followed.
    if (at != std::string::npos) {
      EXPECT_EQ(std::string::npos, run.output.find(line, at + 1)) << name << "\n" << run.output;
    }
  }
  // These calls throw when the file is missing, so they also require that each file was created,
  // though no byte of content fitted.
  EXPECT_EQ(0u, fs::file_size(report / "metadata.clsrecord"));
  EXPECT_EQ(0u, fs::file_size(report / "binary_images.clsrecord"));
}

// Both a null argument and a struct without a report path must be refused, and neither attempt may
// leave the context marked as initialized.
TEST(CLSContextInitializeTest, StartWithoutReportPathFailsAndWritesNothing) {
  EXPECT_FALSE(CLSContextInitialize(nullptr));
  CLSContextInitData data = {};
  EXPECT_FALSE(CLSContextInitialize(&data));
  EXPECT_FALSE(CLSContextIsInitialized());
}

// Runs the child traced by this process (as a debugger would), passing on
// every signal it stops with; answers its wait status.
int runTraced(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    // Makes the parent the tracer of this process. The relationship survives execve, so the child
    // program is traced from its first instruction.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child's output is discarded, because the caller judges only the wait status and the
    // files.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(args[0], args.data(), environ);
    // Reached only when execve fails. _exit skips the exit handlers and stream flushing that this
    // copy inherited from the test process.
    _exit(127);
  }
  int status = 0;
  for (;;) {
    // While the child is traced, a signal other than SIGKILL stops it and shows up here before it
    // takes effect. A SIGABRT is thus seen twice: first as a stop, then, once passed on, as the
    // termination that ends the loop.
    if (waitpid(pid, &status, 0) < 0) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return status;
    int signal = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
    // Delivering this trap would kill a child that has no handler for it, so it is dropped. The
    // test applies to every SIGTRAP stop, not just the first.
    if (signal == SIGTRAP) signal = 0;  // the stop at exec
    // The last argument of PTRACE_CONT is the signal to deliver on resuming, and 0 delivers none.
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
  }
}

TEST(CLSContextInitializeTest, UnderADebuggerNoHandlerFilesAreCreated) {
  morvi_test::ScopedTempDir traced("crash-start-traced");
  int status = runTraced({CRASH_CHILD, traced.path().string(), "start-literal"});
  // No handler: the exception ends the process without a record.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGABRT, WTERMSIG(status));
  // The full listing is compared, so one extra file, such as an empty exception.clsrecord made
  // ahead of a crash, fails the test.
  EXPECT_EQ((std::vector<std::string>{"binary_images.clsrecord", "log_a.clsrecord",
                                      "metadata.clsrecord", "sdk.log"}),
            entries(traced.path()));
  EXPECT_NE(std::string::npos, crash_test::readText((traced.path() / "sdk.log").string())
                                   .find("Debugger present - not installing handlers"));
  // The same child on its own records the crash.
  morvi_test::ScopedTempDir plain("crash-start-untraced");
  // This is the control run: it shows that the mode does produce the exception and signal records,
  // so their absence above comes from the tracing.
  auto run = morvi_test::runTool({CRASH_CHILD, plain.path().string(), "start-literal"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_TRUE(fs::exists(plain.path() / "exception.clsrecord"));
  EXPECT_TRUE(fs::exists(plain.path() / "signal.clsrecord"));
}

TEST(CLSContextInitializeTest, AHeldStartTaskDelaysInitializationNotTheCaller) {
  morvi_test::ScopedTempDir dir("crash-start-held");
  auto run = morvi_test::runTool({CRASH_CHILD, dir.path().string(), "start-hold"}, {}, false);
  ASSERT_EQ(0, run.exitCode()) << run.output;
  // The first line shows the start call returning true while initialization is still pending, the
  // second that it completes later.
  EXPECT_EQ("returned true initialized no\nlater initialized yes\n", run.output);
  // Level with source and message are searched separately, which leaves the text between them,
  // after the colon, unpinned.
  EXPECT_NE(
      std::string::npos,
      crash_test::readText((dir.path() / "sdk.log").string()).find("WARN  [CLSContextInitialize:"));
  EXPECT_NE(std::string::npos, crash_test::readText((dir.path() / "sdk.log").string())
                                   .find("] Error: Delayed initialization\n"));
  EXPECT_TRUE(fs::exists(dir.path() / "metadata.clsrecord"));
}

TEST(CLSContextInitializeTest, TheReadOnlyRegionFaultsAfterStart) {
  morvi_test::ScopedTempDir dir("crash-start-readonly");
  auto run =
      morvi_test::runTool({CRASH_CHILD, dir.path().string(), "start-readonly-write"}, {}, false);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
  EXPECT_EQ(SIGSEGV, WTERMSIG(run.status));
  // Nothing follows the announcement, so the process died at the write itself and did not run on
  // past it.
  EXPECT_EQ("writing\n", run.output);
  auto judged = morvi_test::runPython(
      "import json,sys\n"
      "s=json.loads(open(sys.argv[1]).readline())['signal']\n"
      "print(s['name'], s['code'])\n",
      {(dir.path() / "signal.clsrecord").string()});
  EXPECT_EQ("SIGSEGV 2\n", judged.output);  // SEGV_ACCERR: mapped, but not writable
}

// The child writes keys and log lines as fast as it can and announces every
// write that returned; it is killed at a random moment. Every announced key
// must read back with its last value (or the one written next, if that write
// was under way), and every record file must parse line by line except at
// most a cut last line.
TEST(CLSContextInitializeTest, KeysAndLinesSurviveAKillAtAnyMoment) {
  // The fixed seed repeats the same kill thresholds in each run, but where the child is inside a
  // write when the signal lands still depends on scheduling.
  std::mt19937 random(20261213);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    morvi_test::ScopedTempDir dir("crash-start-burst-" + std::to_string(round));
    const std::string folder = dir.path().string();
    int out[2];
    ASSERT_EQ(0, pipe(out));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string child = CRASH_CHILD;
    std::vector<char*> args = {child.data(), const_cast<char*>(folder.c_str()),
                               const_cast<char*>("start-kvburst"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or read would never report end of file after the
    // child's death and the loop below would hang.
    close(out[1]);
    // The range reaches below the 50 keys in use, so a kill may come before every key was written
    // once. The script therefore skips keys above the last announced number.
    const uint64_t killAfter = std::uniform_int_distribution<uint64_t>(30, 600)(random);
    std::string announced;
    char buffer[4096];
    uint64_t lines = 0;
    bool killed = false;
    for (;;) {
      // Reading goes on after the kill until the pipe is empty, because lines the child announced
      // before it died still count as promised.
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      announced.append(buffer, static_cast<size_t>(n));
      for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
      if (!killed && lines >= killAfter) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The last complete announcement.
    uint64_t last = 0;
    // Zero is a valid announcement, so a flag tells it apart from having read none.
    bool any = false;
    // Text after the last newline is a cut number and is ignored. For "41\n42\n4", end is 5 and
    // the newline before it is at 2, so start is 3 and last becomes 42.
    size_t end = announced.rfind('\n');
    if (end != std::string::npos) {
      size_t start = announced.rfind('\n', end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      last = std::stoull(announced.substr(start, end - start));
      any = true;
    }
    ASSERT_TRUE(any);
    // Write n goes to key n % 50, so with last = 120 key 30 must hold 120 - (90 % 50) = 80. Key 21
    // must hold 71, or 121 if the next write had already reached the file. The compacted file is
    // read before the incremental one so that newer entries replace older ones, and a null value
    // removes its key.
    auto judged = morvi_test::runPython(
        R"PY(
import glob, json, os, sys
folder, last = sys.argv[1], int(sys.argv[2])
for path in sorted(glob.glob(folder + '/*.clsrecord')):
    lines = open(path, 'rb').read().split(b'\n')
    for i, line in enumerate(lines):
        if i == len(lines) - 1:
            assert line == b'' or path.endswith(('log_a.clsrecord', 'log_b.clsrecord',
                'incremental_kv.clsrecord')), path  # only a line being written may be cut
            if line: continue
        else:
            json.loads(line.decode('utf-8'))
def pairs(name):
    path = folder + '/' + name
    if not os.path.exists(path): return []
    out = []
    for line in open(path, 'rb').read().split(b'\n'):
        try: out.append(json.loads(line)['kv'])
        except ValueError: pass
    return out
keys = {}
for kv in pairs('user_compacted_kv.clsrecord') + pairs('user_incremental_kv.clsrecord'):
    h = lambda s: bytes.fromhex(s).decode()
    if kv['value'] is None: keys.pop(h(kv['key']), None)
    else: keys[h(kv['key'])] = int(h(kv['value']))
for k in range(50):
    if k > last: continue
    expected = last - ((last - k) % 50)
    got = keys.get('k%d' % k)
    assert got == expected or (got == last + 1 and (last + 1) % 50 == k), (k, got, expected, last)
print('ok', len(keys))
)PY",
        {folder, std::to_string(last)});
    EXPECT_EQ(0, judged.exitCode()) << judged.output;
    EXPECT_EQ(0u, judged.output.find("ok ")) << judged.output;
  }
}

}  // namespace
