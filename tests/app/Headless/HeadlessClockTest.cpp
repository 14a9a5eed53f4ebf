// The program itself, headless, twice on one container: the second launch's
// virtual clock goes on from where the first one's stopped, so every event
// the second run records (the outside libraries' event files, read back by
// python's json) is stamped after every event of the first; also when the
// first run was killed in the middle of its script. The clock's folder
// exchanged with another during a run is left as it is. A kept time that
// cannot be read is waited for, and is never written over: the run ends
// before it changes anything, and the events the measurement store holds
// (read by python's sqlite3) all stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class HeadlessClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(morvi_test::tempDir()) /
           ("morvi headless clock " + std::to_string(::getpid()) + " " +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    script_ = dir_ / "list.morvi";
    std::FILE* f = std::fopen(script_.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("wait 1\nexpect title \"My Alarms\"\nwait 30\n", f);
    std::fclose(f);
  }
  void TearDown() override { fs::remove_all(dir_); }

  morvi_test::ToolResult launch() {
    return morvi_test::runTool({MORVI_PROGRAM, "--headless", "--script", script_.string(),
                                "--container", (dir_ / "data").string()});
  }

  fs::path dir_;
  fs::path script_;
};

// The times of the named events in an outside library's events file.
constexpr const char* kEventTimes = R"(
import json, sys
def times(path):
    out = []
    for l in open(path):
        if l.strip():
            line = json.loads(l)
            if line.get("event"):
                out.append(line["time"])
    return out
)";

TEST_F(HeadlessClockTest, ASecondLaunchStampsEveryEventAfterTheFirstLaunchsEvents) {
  auto first = launch();
  ASSERT_EQ(first.exitCode(), 0) << first.output;
  const std::string judge = std::string(kEventTimes) + R"(
for path in sys.argv[1:]:
    print(len(times(path)))
)";
  const fs::path outside = dir_ / "data" / "Library" / "Caches" / "outside";
  const std::vector<std::string> files{(outside / "social-events.jsonl").string(),
                                       (outside / "event-analytics.jsonl").string()};
  auto counted = morvi_test::runPython(judge, files);
  ASSERT_EQ(counted.exitCode(), 0) << counted.output;
  // How many lines of each file the first run wrote.
  std::vector<std::string> firstCounts;
  {
    std::string line;
    for (char c : counted.output) {
      if (c == '\n') {
        firstCounts.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
  }
  ASSERT_EQ(firstCounts.size(), 2u) << counted.output;

  auto second = launch();
  ASSERT_EQ(second.exitCode(), 0) << second.output;

  // Per file: the first run's events are the first N; the second run wrote
  // some; the earliest of the second is later than the latest of the first.
  const std::string compare = std::string(kEventTimes) + R"(
args = sys.argv[1:]
for path, n in zip(args[0::2], args[1::2]):
    all = times(path)
    first, second = all[:int(n)], all[int(n):]
    assert first and second, (path, len(first), len(second))
    print("later" if min(second) > max(first) else "earlier: %r <= %r" % (min(second), max(first)))
)";
  auto verdict =
      morvi_test::runPython(compare, {files[0], firstCounts[0], files[1], firstCounts[1]});
  ASSERT_EQ(verdict.exitCode(), 0) << verdict.output;
  EXPECT_EQ(verdict.output, "later\nlater\n");
}

// A run killed (SIGKILL) in the middle of its script, after it went on for a
// while on the virtual clock, then a launch on the same container: every
// event the second run records comes after every event of the killed one,
// in the outside libraries' event files (python's json) and in the
// measurement store's raw events (python's sqlite3).
TEST_F(HeadlessClockTest, ALaunchAfterAKilledRunStampsEveryEventAfterTheKilledRunsEvents) {
  const fs::path ready = dir_ / "ready.png";
  const fs::path killedScript = dir_ / "killed.morvi";
  {
    std::FILE* f = std::fopen(killedScript.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f,
                 "wait 1\nexpect title \"My Alarms\"\ntap info\nexpect title About\nwait 300\n"
                 "tap forward\nwait 60\npng \"%s\"\npause 120\n",
                 ready.c_str());
    std::fclose(f);
  }
  const fs::path log = dir_ / "killed.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string program = MORVI_PROGRAM, script = killedScript.string(),
                    container = (dir_ / "data").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()),
                          const_cast<char*>("--headless"),
                          const_cast<char*>("--script"),
                          const_cast<char*>(script.c_str()),
                          const_cast<char*>("--container"),
                          const_cast<char*>(container.c_str()),
                          nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The real process gets to its last step in real time: wait for the
  // picture it takes just before (two minutes at most).
  int status = 0;
  bool ended = false;
  for (auto start = std::chrono::steady_clock::now();
       !fs::exists(ready) && std::chrono::steady_clock::now() - start < std::chrono::minutes(2);) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  auto said = morvi_test::runTool({"cat", log.string()});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << said.output;

  // What the killed run recorded, per events file and in the store, kept in
  // a snapshot; then the next launch.
  const fs::path outside = dir_ / "data" / "Library" / "Caches" / "outside";
  const std::string records = std::string(kEventTimes) + R"(
import json, os, sqlite3
def stored(root):
    for top, _, names in os.walk(root):
        if 'rarivu-rer-ozeridazadu.sql' in names:
            c = sqlite3.connect(os.path.join(top, 'rarivu-rer-ozeridazadu.sql'))
            return [list(r) for r in c.execute('select rowid, timestamp from raw_events')]
    return []
def recorded(data, outside):
    return {"social": times(os.path.join(outside, "social-events.jsonl")),
            "analytics": times(os.path.join(outside, "event-analytics.jsonl")),
            "store": stored(data)}
)";
  const std::vector<std::string> where{(dir_ / "data").string(), outside.string(),
                                       (dir_ / "snapshot.json").string()};
  auto snapshot = morvi_test::runPython(
      records + "json.dump(recorded(sys.argv[1], sys.argv[2]), open(sys.argv[3], 'w'))\n", where);
  ASSERT_EQ(snapshot.exitCode(), 0) << snapshot.output;

  auto second = launch();
  ASSERT_EQ(second.exitCode(), 0) << second.output;
  // Per events file, the killed run's events are the first ones; in the
  // store, the rows the snapshot does not hold are the second run's.
  auto verdict = morvi_test::runPython(records + R"(
first, now = json.load(open(sys.argv[3])), recorded(sys.argv[1], sys.argv[2])
pairs = [(first[k], now[k][len(first[k]):]) for k in ("social", "analytics")]
pairs.append(([t for _, t in first["store"]],
              [t for r, t in now["store"] if [r, t] not in first["store"]]))
for before, after in pairs:
    assert before and after, (len(before), len(after))
    print("later" if min(after) > max(before) else "earlier: %r <= %r" % (min(after), max(before)))
)",
                                       where);
  ASSERT_EQ(verdict.exitCode(), 0) << verdict.output << said.output;
  EXPECT_EQ(verdict.output, "later\nlater\nlater\n") << said.output;
}

// A kept time that does not read as one is said on standard error; the run
// starts from the real clock and keeps a good time for the next.
TEST_F(HeadlessClockTest, AnUnreadableKeptTimeIsReportedAndTheRealClockTakesOver) {
  fs::create_directories(dir_ / "data" / "Library");
  {
    std::FILE* f = std::fopen((dir_ / "data" / "Library" / "morvi-headless-clock").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("not a time\n", f);
    std::fclose(f);
  }
  const double before = static_cast<double>(::time(nullptr));
  auto run = launch();
  ASSERT_EQ(run.exitCode(), 0) << run.output;
  EXPECT_NE(run.output.find("does not hold a time; the clock starts from the real time"),
            std::string::npos)
      << run.output;
  auto kept = morvi_test::runPython(
      "import sys\nprint(float(open(sys.argv[1]).read()) >= float(sys.argv[2]) + 31)\n",
      {(dir_ / "data" / "Library" / "morvi-headless-clock").string(), std::to_string(before)});
  ASSERT_EQ(kept.exitCode(), 0) << kept.output;
  EXPECT_EQ(kept.output, "True\n");
}

// The clock's entries of a folder (its file and anything bearing its name,
// such as a write's temporary), as python sees them: name, kind, size and
// SHA-256, one line each.
std::string clockEntries(const fs::path& folder) {
  auto judged = morvi_test::runPython(R"(
import hashlib, os, stat, sys
top = sys.argv[1]
for name in sorted(os.listdir(top)):
    if "morvi-headless-clock" not in name:
        continue
    st = os.lstat(os.path.join(top, name))
    digest = ""
    if stat.S_ISREG(st.st_mode):
        digest = hashlib.sha256(open(os.path.join(top, name), "rb").read()).hexdigest()
    print(repr(name), oct(st.st_mode), st.st_size, digest)
)",
                                      {folder.string()});
  EXPECT_EQ(judged.exitCode(), 0) << judged.output;
  return judged.output;
}

// The container's `Library` exchanged (renameat2 RENAME_EXCHANGE) with a
// folder outside that holds a clock file of its own, at a random moment of
// a run whose clock is kept many times (after a random number of its writes,
// seen through inotify): the clock goes on in the folder it claimed at the
// start, the outside folder's clock file (now at the container's path) is
// neither read nor written and no temporary of the clock is made there, and
// one line says so. Three runs, each at a moment of its own.
// The script ends in a pause of real time, in which the clock moves with
// the real one and is kept every few seconds: however late the writes are
// seen on a loaded machine, the run is still going when the folders are
// exchanged, and its next write says the line. Once it is said, SIGTERM
// ends the run through the way out.
TEST_F(HeadlessClockTest, ALibraryExchangedDuringARunIsLeftAsItIsByTheClock) {
  const fs::path script = dir_ / "steps.morvi";
  {
    std::ofstream out(script);
    out << "wait 1\nexpect title \"My Alarms\"\n";
    for (int i = 0; i < 40; ++i) out << "wait 5\n";
    out << "pause 600\n";
  }
  const fs::path library = dir_ / "data" / "Library";
  fs::create_directories(library);
  const fs::path outside = dir_ / "outside";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::create_directories(outside);
    std::ofstream(outside / "morvi-headless-clock") << "1600000000.000000\n";
    std::ofstream(outside / "note") << "user's note";
    const std::string before = clockEntries(outside);

    // The clock's writes land in `Library` by a rename each; what the run
    // says lands in its log.
    const fs::path log = dir_ / ("run " + std::to_string(round) + ".log");
    { std::ofstream made(log); }
    struct Watch {
      int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ~Watch() {
        if (fd >= 0) ::close(fd);
      }
    } watch;
    ASSERT_GE(watch.fd, 0) << std::strerror(errno);
    const int writesWatch = ::inotify_add_watch(watch.fd, library.c_str(), IN_MOVED_TO);
    ASSERT_GE(writesWatch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch.fd, log.c_str(), IN_MODIFY), 0) << std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string program = MORVI_PROGRAM, scriptArg = script.string(),
                      container = (dir_ / "data").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()),
                            const_cast<char*>("--headless"),
                            const_cast<char*>("--script"),
                            const_cast<char*>(scriptArg.c_str()),
                            const_cast<char*>("--container"),
                            const_cast<char*>(container.c_str()),
                            nullptr};
    pid_t spawned = -1;
    ASSERT_EQ(posix_spawn(&spawned, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The run, ended and reaped however the round ends (its script would
    // pause for minutes).
    struct Run {
      pid_t pid;
      int status = 0;
      bool ended = false;
      bool poll() { return ended = ended || ::waitpid(pid, &status, WNOHANG) == pid; }
      ~Run() {
        if (!ended && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, &status, 0);
      }
    } run{spawned};

    // Waits for the watch's events until `done` holds, the run ends or the
    // deadline passes; `seen` is given each event.
    const auto waitFor = [&](const std::function<void(const inotify_event&)>& seen,
                             const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
      while (!done() && !run.poll() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{watch.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(watch.fd, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          seen(*event);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    };
    const auto said = [&] {
      std::ifstream in(log);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    // After the clock's k-th write (its first comes before the run starts,
    // once it holds its folder), and a random spin: the exchange. The
    // events may come several at once: the k-th is seen when at least k are.
    const int afterWrites = std::uniform_int_distribution<int>(1, 12)(random);
    const auto thenSpin =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random));
    int writes = 0;
    waitFor(
        [&](const inotify_event& event) {
          if (event.wd == writesWatch && event.len > 0 &&
              std::string(event.name) == "morvi-headless-clock") {
            ++writes;
          }
        },
        [&] { return writes >= afterWrites; });
    ASSERT_FALSE(run.ended) << "the run ended after " << writes << " writes\n" << said();
    ASSERT_GE(writes, afterWrites) << said();
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < thenSpin;) {
    }
    ASSERT_EQ(::renameat2(AT_FDCWD, library.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);

    // The run's next keep of the time says the line; then it is ended.
    const std::string line = "morvi: the folder " + library.string() +
                             " is no longer the one the clock holds (it was moved or another was "
                             "put in its place); the clock is kept in the folder it holds and "
                             "what is at " +
                             library.string() + " is left as it is";
    waitFor([](const inotify_event&) {},
            [&] { return said().find(line + "\n") != std::string::npos; });
    ASSERT_FALSE(run.ended) << "the run ended after the exchange\n" << said();
    ASSERT_EQ(::kill(run.pid, SIGTERM), 0) << std::strerror(errno);
    ASSERT_EQ(::waitpid(run.pid, &run.status, 0), run.pid);
    run.ended = true;
    const std::string output = said();
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 128 + SIGTERM)
        << run.status << output;

    // The outside folder, now at the container's path: the clock's entries
    // as they were. The run's own `Library`, now outside: its kept time
    // past the start of the run.
    EXPECT_EQ(clockEntries(library), before) << output;
    std::ifstream keptIn(outside / "morvi-headless-clock");
    double keptTime = 0;
    keptIn >> keptTime;
    EXPECT_GT(keptTime, 1700000000.0) << output;
    int times = 0;
    std::istringstream lines(output);
    for (std::string l; std::getline(lines, l);) times += l == line;
    EXPECT_EQ(times, 1) << output;

    // The run's own `Library` back at its place for the next round.
    ASSERT_EQ(::renameat2(AT_FDCWD, library.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    fs::remove_all(outside);
  }
}

// What a run killed while it kept the time leaves in `Library` (a write's
// temporary, a removal's hidden name) is taken away by the next run, with
// one line that also names a symbolic link bearing such a name, left as it
// is with the file it leads to.
TEST_F(HeadlessClockTest, ALaunchTakesAwayWhatAKilledRunLeftOfTheClock) {
  const fs::path library = dir_ / "data" / "Library";
  fs::create_directories(library);
  std::ofstream(library / ".morvi-headless-clock.tmp.abc123") << "1700000500.0";
  std::ofstream(library / ".morvi-headless-clock.removing.xyz12345") << "1700000400.000000\n";
  const fs::path outside = dir_ / "outside-file";
  std::ofstream(outside) << "the user's";
  fs::create_symlink(outside, library / ".morvi-headless-clock.tmp.link01");
  auto run = launch();
  ASSERT_EQ(run.exitCode(), 0) << run.output;
  const std::string line = "morvi: took away 2 files a stopped write or removal left in " +
                           library.string() + "; " + library.string() +
                           "/.morvi-headless-clock.tmp.link01 is a symbolic link, not a file of "
                           "the app's own: left as it is";
  int times = 0;
  std::istringstream lines(run.output);
  for (std::string l; std::getline(lines, l);) times += l == line;
  EXPECT_EQ(times, 1) << run.output;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(library)) {
    const std::string name = e.path().filename();
    if (name.find("morvi-headless-clock") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".morvi-headless-clock.tmp.link01", "morvi-headless-clock"}));
  EXPECT_EQ(fs::read_symlink(library / ".morvi-headless-clock.tmp.link01"), outside);
  std::ifstream in(outside);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "the user's");
}

// What the measurement store holds that waits to be sent: each raw event
// and each queued bundle as one line (its table, row, name or end time, and
// a digest of its data), read without changing the store. Nothing when
// there is no store.
constexpr const char* kWaitingRows = R"(
import hashlib, os, sqlite3, sys
for top, _, names in os.walk(sys.argv[1]):
    if 'rarivu-rer-ozeridazadu.sql' in names:
        path = os.path.join(top, 'rarivu-rer-ozeridazadu.sql')
        c = sqlite3.connect('file:' + path + '?mode=ro', uri=True)
        for r in c.execute('select rowid, name, timestamp, data from raw_events order by rowid'):
            print('raw_events', r[0], r[1], r[2], hashlib.sha256(r[3]).hexdigest())
        for r in c.execute('select rowid, bundle_end_timestamp, data from queue order by rowid'):
            print('queue', r[0], r[1], hashlib.sha256(r[2]).hexdigest())
)";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A read of the clock file that fails, every time or the first few times.
struct UnreadCase {
  const char* name;
  const char* calls;
  int error;
  unsigned long times;  // how many calls fail (-1: every one)
  bool ends;            // the run ends (else it waits for the read, then goes on)
};

void PrintTo(const UnreadCase& c, std::ostream* os) {
  *os << c.name;
}

class HeadlessClockUnreadTest : public ::testing::TestWithParam<UnreadCase> {
 protected:
  morvi_test::EndedProgram run(const std::string& script,
                               const std::vector<std::string>& env = {}) {
    const std::string n = std::to_string(++runs_);
    const fs::path file = dir_.path() / ("script-" + n + ".morvi");
    std::ofstream(file) << script;
    return morvi_test::finishProgram(
        morvi_test::startProgram(
            {MORVI_PROGRAM, "--headless", "--script", file.string(), "--container", data_.string()},
            dir_.path(), dir_.path() / ("output-" + n), env),
        180);
  }
  std::string waiting() {
    const auto judged = morvi_test::runPython(kWaitingRows, {data_.string()});
    EXPECT_EQ(judged.exitCode(), 0) << judged.output;
    return judged.output;
  }

  morvi_test::ScopedTempDir dir_{std::string("morvi headless clock unread ") + GetParam().name};
  const fs::path data_ = dir_.path() / "data";
  const fs::path clock_ = data_ / "Library" / "morvi-headless-clock";
  int runs_ = 0;
};

// A first launch leaves events waiting in the measurement store, stamped by
// the virtual clock it kept; then a launch in which the clock file's reads
// fail. Where they fail for good, the launch ends (status 1) with one line
// naming the file and the error, the clock file keeps its bytes and the
// store holds what it held. Where they fail a few times, the launch waits
// for the read and goes on from the kept time: the events still wait.
TEST_P(HeadlessClockUnreadTest, AKeptTimeThatCannotBeReadIsNeverWrittenOverNorTakenForAnother) {
  const UnreadCase c = GetParam();
  const auto first =
      run("wait 1\nexpect title \"My Alarms\"\ntap info\nexpect title About\n"
          "wait 30\ntap forward\nwait 5\n");
  ASSERT_TRUE(first.ended) << "held past its usual time:\n" << first.output;
  ASSERT_EQ(first.exitCode, 0) << first.output;
  const std::string before = waiting();
  ASSERT_NE(before.find("raw_events "), std::string::npos) << "no event waits:\n" << first.output;
  const std::string keptBytes = morvi_test::textOfFile(clock_);
  const double kept = std::stod(keptBytes);

  const auto second = run("wait 1\nexpect title \"My Alarms\"\nwait 30\n",
                          morvi_test::failingReadsEnvironment(morvi_test::FailingCalls{
                              "Library/morvi-headless-clock", c.calls, c.error, 1, 0, c.times}));
  ASSERT_TRUE(second.ended) << "held past its usual time:\n" << second.output;
  const std::string after = waiting();
  const auto cannot = second.linesWith("cannot read the clock file");
  if (c.ends) {
    EXPECT_EQ(second.exitCode, 1) << second.output;
    EXPECT_EQ(
        cannot,
        std::vector<std::string>{
            "morvi: cannot read the clock file " + clock_.string() + ": " + std::strerror(c.error) +
            " (tried for 5 s); the run ends before the app launches, so that the time "
            "kept there is not lost"})
        << second.output;
    EXPECT_EQ(morvi_test::textOfFile(clock_), keptBytes) << second.output;
    EXPECT_EQ(after, before) << second.output;
  } else {
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(cannot.empty()) << second.output;
    EXPECT_GT(std::stod(morvi_test::textOfFile(clock_)), kept + 30) << second.output;
    const std::vector<std::string> now = linesOf(after);
    for (const std::string& row : linesOf(before)) {
      EXPECT_NE(std::find(now.begin(), now.end(), row), now.end()) << "gone: " << row << "\n"
                                                                   << second.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeadlessClockUnreadTest,
    ::testing::Values(
        UnreadCase{"readEIO", "read", EIO, static_cast<unsigned long>(-1), true},
        UnreadCase{"readENOMEM", "read", ENOMEM, static_cast<unsigned long>(-1), true},
        UnreadCase{"fstatEIO", "fstat", EIO, static_cast<unsigned long>(-1), true},
        UnreadCase{"openEMFILE", "open", EMFILE, static_cast<unsigned long>(-1), true},
        UnreadCase{"readEIOThreeTimes", "read", EIO, 3, false}),
    [](const ::testing::TestParamInfo<UnreadCase>& info) { return std::string(info.param.name); });

}  // namespace
