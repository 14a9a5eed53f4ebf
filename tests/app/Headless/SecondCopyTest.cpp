// Copies of the program on one data folder, headless, against the loopback
// measurement service (in this process, its hosts and authority handed to
// the program through the environment, as the run scripts do):
//  - a second copy started while the first runs says, in one line, which
//    folder and which process hold it and ends with status 1 before it
//    touches anything there: strace sees it open nothing there but the
//    lock file (not inherited by programs it would start), and the first's
//    crash report stays as it was;
//  - the first, killed with SIGKILL, leaves no lock behind: the next copy
//    starts, and its run uploads every event the first stored along with
//    its own (python3's sqlite3 finds the store empty afterwards, and the
//    service has the first copy's first open and one "App Open" per
//    launch);
//  - a run that ends in order while its upload is in flight (the service
//    holds its answer past the end of the script) waits for that answer:
//    no bundle reaches the service twice across the next launches; the
//    end says in one line what it waits for and for how long at most;
//  - an answered upload whose deletion meets the store held by another
//    process (python's sqlite3): the orderly end waits for the deletion,
//    which runs once the store is let go, and no bundle reaches the service
//    twice; ended while the store is still held, the run says in one line
//    that the bundle may be sent again; let go 70 s or 40 s after it was
//    taken (before the end's bound), the end follows within about a second
//    and says nothing of the store;
//  - a run ended before its upload is answered says in one line that the
//    bundle may be sent again;
//  - a data folder whose store path SQLite cannot take (3,000 bytes) is
//    named once as lasting, never as tried again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "tests/app/MeasurementServiceSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/SqliteLock.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class SecondCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path hosts = dir_.path() / "hosts";
    ASSERT_TRUE(measurement_.start(dir_.path().string(), hosts.string()));
    service_ = measurement_.service.get();
    setenv("MORVI_HOSTS_FILE", hosts.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"MORVI_HOSTS_FILE", "MORVI_EXTRA_CA_FILE",
                             "MORVI_MEASUREMENT_UPLOAD_URL", "MORVI_MEASUREMENT_CONFIG_HOST"}) {
      unsetenv(name);
    }
    if (service_) service_->stop();
  }

  morvi_test::ToolResult morvi(const std::string& scriptName, const std::string& script) {
    const fs::path file = dir_.path() / scriptName;
    std::ofstream(file) << script;
    return morvi_test::runTool(
        {MORVI_PROGRAM, "--headless", "--script", file.string(), "--container", data()});
  }
  std::string data() const { return (dir_.path() / "data").string(); }
  std::string storePath() const {
    return data() + "/Library/Application Support/Rarivu/Measurement/rarivu-rer-ozeridazadu.sql";
  }

  // Starts the program on `script` with what it prints (both streams) going
  // to `output`; answers its pid.
  // With `settings` (NAME=VALUE), it runs on `container` with those in its
  // environment.
  pid_t startMorvi(const std::string& scriptName, const std::string& script, const fs::path& output,
                   const std::vector<std::string>& settings = {},
                   const std::string& container = {}) {
    const fs::path file = dir_.path() / scriptName;
    std::ofstream(file) << script;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // env replaces itself with the program: the pid is the program's.
    std::vector<std::string> words{"/usr/bin/env"};
    words.insert(words.end(), settings.begin(), settings.end());
    words.insert(words.end(), {MORVI_PROGRAM, "--headless", "--script", file.string(),
                               "--container", container.empty() ? data() : container});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // The exit status, or 128 + the signal that ended it.
  static int waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Waits (real time, capped) until `file` holds `part`.
  static bool waitForText(const fs::path& file, const std::string& part, double seconds) {
    return os::dispatch::waitUntil([&] { return textOf(file).find(part) != std::string::npos; },
                                   seconds);
  }
  // Each accepted bundle by its index, with how often it reached the
  // service.
  std::map<int64_t, int> acceptedBundles() const { return acceptedBundlesAt(*service_); }
  static std::map<int64_t, int> acceptedBundlesAt(const services::MeasurementService& service) {
    std::map<int64_t, int> bundles;
    for (const auto& batch : service.batches()) {
      for (const auto* bundle : batch.messages("bundles"))
        ++bundles[bundle->intValue("bundle_index")];
    }
    return bundles;
  }

  // Every file and folder under the crash reporter's folder of the data
  // folder, by path.
  std::vector<std::string> crashFiles() const {
    std::vector<std::string> out;
    const fs::path root = fs::path(data()) / "Library" / "Caches" / "com.morvi.crash.data";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // How many uploaded events have each name; error events count under
  // "_err:" and the name they stand for.
  std::map<std::string, int> uploadedEvents() const {
    return app::testing::uploadedEventsByName(*service_);
  }

  // What python3's sqlite3 finds in the measurement store: its raw events
  // and queued bundles.
  std::string storedRows() const { return storedRowsIn(data()); }
  static std::string storedRowsIn(const std::string& folder) {
    return morvi_test::runPython(
               "import os, sqlite3, sys\n"
               "path = os.path.join(sys.argv[1], 'Library', 'Application Support', 'Rarivu',\n"
               "                    'Measurement', 'rarivu-rer-ozeridazadu.sql')\n"
               "db = sqlite3.connect(path)\n"
               "print('raw', db.execute('SELECT count(*) FROM raw_events').fetchone()[0],\n"
               "      'queued', db.execute('SELECT count(*) FROM queue').fetchone()[0])\n",
               {folder})
        .output;
  }

  morvi_test::ScopedTempDir dir_{"morvi second copy"};
  app::testing::LoopbackMeasurement measurement_;
  services::MeasurementService* service_ = nullptr;
};

TEST_F(SecondCopyTest, ASecondCopyIsRefusedAndAKilledCopyLetsTheNextStart) {
  // The first copy: opens the editor and goes back, says it has started,
  // then waits until it is killed. What it prints goes to a file.
  const fs::path started = dir_.path() / "started.png";
  const fs::path firstScript = dir_.path() / "first.morvi";
  std::ofstream(firstScript) << "wait 1\ntap add\nexpect title Alarm\ntap back\npng \""
                             << started.string() << "\"\npause 600\n";
  const fs::path firstOutput = dir_.path() / "first.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, firstOutput.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> words{MORVI_PROGRAM, "--headless", "--script", firstScript.string()};
  words.insert(words.end(), {"--container", data()});
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Its pause lets its virtual clock follow the real one, so on a slow
  // machine its upload falls due before it is killed. It goes to a host
  // that never resolves: what it stored reaches the service only through
  // the next copy, never in an answer the kill cut off (which the next copy
  // would rightly send again).
  std::vector<std::string> settings;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string(*entry).rfind("MORVI_MEASUREMENT_UPLOAD_URL=", 0) != 0) {
      settings.push_back(*entry);
    }
  }
  settings.push_back("MORVI_MEASUREMENT_UPLOAD_URL=https://upload.measurement.invalid/a");
  std::vector<char*> envp;
  for (auto& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  pid_t firstPid = -1;
  ASSERT_EQ(posix_spawn(&firstPid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  const bool up = os::dispatch::waitUntil([&] { return fs::exists(started); }, 240);
  const std::vector<std::string> before = crashFiles();

  // The second copy runs under strace, which records every file it opens
  // and every lock it asks for.
  const fs::path trace = dir_.path() / "second.trace";
  const fs::path secondScript = dir_.path() / "second.morvi";
  std::ofstream(secondScript) << "wait 1\n";
  const auto second =
      morvi_test::runTool({"strace", "-f", "-qq", "-e", "trace=openat,fcntl", "-o", trace.string(),
                           "env", "ASAN_OPTIONS=detect_leaks=0", MORVI_PROGRAM, "--headless",
                           "--script", secondScript.string(), "--container", data()});
  const std::vector<std::string> after = crashFiles();
  kill(firstPid, SIGKILL);
  int status = 0;
  while (waitpid(firstPid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream firstSaid(firstOutput);
  const std::string firstText((std::istreambuf_iterator<char>(firstSaid)),
                              std::istreambuf_iterator<char>());
  ASSERT_TRUE(up) << firstText;
  EXPECT_TRUE(WIFSIGNALED(status)) << firstText;

  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_EQ(second.output, "morvi: the data folder " + data() +
                               " is in use by another copy of the app (pid " +
                               std::to_string(firstPid) + "); one copy at a time may use it\n");
  // It opened nothing in the data folder but the lock file (reached from
  // the data folder, itself opened to reach it), and that one not to be
  // handed to programs it starts; its lock was refused.
  auto traced = morvi_test::runPython(R"PY(
import codecs, re, sys
data = sys.argv[2] + '/'
lock = None
folders = {}
for line in open(sys.argv[1], errors='surrogateescape'):
    opened = re.search(r'openat\((AT_FDCWD|\d+), "((?:[^"\\]|\\.)*)", ([A-Z_|]+)(?:, \d+)?\) = (-?\d+)', line)
    if opened:
        base, name, flags, fd = opened.groups()
        # strace writes a byte it does not print as an escape (\303\251).
        name = codecs.escape_decode(name.encode('utf-8', 'surrogateescape'))[0].decode('utf-8', 'surrogateescape')
        full = name if base == 'AT_FDCWD' or name.startswith('/') else folders.get(base, '?') + '/' + name
        if 'O_DIRECTORY' in flags.split('|'):
            if int(fd) >= 0: folders[fd] = full.rstrip('/')
            continue
    if opened and full.startswith(data):
        print('opened', full[len(data):], 'O_CLOEXEC' in flags.split('|'))
        lock = fd
    asked = re.search(r'fcntl\((\d+), (F_SETLK|F_GETLK), \{l_type=(F_\w+)[^}]*\}\) = (-?\d+)', line)
    if asked and asked.group(1) == lock:
        print(asked.group(2), asked.group(3), asked.group(4))
)PY",
                                      {trace.string(), data()});
  EXPECT_EQ(traced.output, "opened morvi.lock True\nF_SETLK F_WRLCK -1\nF_GETLK F_WRLCK 0\n");

  // The running copy's report was left alone.
  EXPECT_EQ(after, before);
  EXPECT_EQ(std::count_if(before.begin(), before.end(),
                          [](const std::string& path) {
                            return path.rfind("net.morvi.alarm/v3/active/", 0) == 0 &&
                                   path.size() > 40 && path.find('/', 26) == std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(before);

  // The next copy starts on the folder the killed one held, and its run
  // uploads what the first stored along with its own events. It lets an
  // hour pass: a failed upload of the first copy puts the next attempt off
  // by the retry time, and one that succeeded puts it off by the upload
  // interval (both within the hour). Then it lets a further 20 s pass: an
  // upload falls due 15 s after the newest stored event, and on a loaded
  // machine a run's own events may be stored only once the hour has passed.
  // The run ends once the upload has been answered; should one still leave
  // something, the next run sends it, at most twice.
  int launches = 1;
  std::string stored;
  std::string runs;  // what each run said, and what it left, for a failure
  for (int run = 0; run < 3 && stored != "raw 0 queued 0\n"; ++run) {
    const auto next = morvi("next.morvi", "wait 1\nwait 3600\npause 3\nwait 20\npause 3\n");
    ++launches;
    EXPECT_EQ(next.exitCode(), 0) << next.output;
    stored = storedRows();
    runs += "launch " + std::to_string(launches) + " said:\n" + next.output + "and left " + stored +
            "(" + std::to_string(service_->batches().size()) + " batches so far)\n";
  }
  EXPECT_EQ(stored, "raw 0 queued 0\n") << runs;
  const auto events = uploadedEvents();
  EXPECT_EQ(events.count("_f") ? events.at("_f") : 0, 1) << "the first copy's first open\n" << runs;
  EXPECT_EQ(events.count("_err:App Open") ? events.at("_err:App Open") : 0, launches)
      << "one for each launch, the first copy's included\n"
      << runs;
}

TEST_F(SecondCopyTest, AnOrderlyEndWithAnUploadInFlightSendsNoBundleTwice) {
  // The service counts the first upload at once and holds its answer until
  // a while after the first run's script has ended (its last line writes
  // `ended`): the run ends in order with the upload in flight, and says it
  // waits for its answer. The script lets 20 s pass on its clock four
  // times, each followed by real time: an upload falls due 15 s after the
  // newest stored event, and on a loaded machine the first events may be
  // stored only after the first or a later round, so the upload begins in
  // the round after that. Its request may reach the service only after the
  // script's end; the answer is held either way.
  const fs::path ended = dir_.path() / "ended.png";
  struct Seen {
    std::atomic<int> uploads{0};
  };
  auto seen = std::make_shared<Seen>();
  service_->setUploadObserver([seen, ended](const services::MeasurementService::Upload&) {
    if (seen->uploads.fetch_add(1) != 0) return;
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(ended) && std::chrono::steady_clock::now() < cap) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  std::string script = "wait 1\n";
  for (int round = 0; round < 4; ++round) script += "wait 20\npause 3\n";
  const auto first = morvi("first.morvi", script + "png \"" + ended.string() + "\"\n");
  EXPECT_EQ(first.exitCode(), 0) << first.output;
  ASSERT_NE(first.output.find("the answer to the measurement upload in flight\n"),
            std::string::npos)
      << "the first run's script ended with no upload in flight:\n"
      << first.output;
  EXPECT_GE(seen->uploads.load(), 1) << first.output;

  // The next launches send what is left, until the store is empty.
  std::string stored = storedRows();
  for (int run = 0; run < 3 && stored != "raw 0 queued 0\n"; ++run) {
    const auto next = morvi("next.morvi", "wait 1\nwait 20\npause 3\n");
    EXPECT_EQ(next.exitCode(), 0) << next.output;
    stored = storedRows();
  }
  EXPECT_EQ(stored, "raw 0 queued 0\n");

  // Every bundle the service accepted, by its index, once.
  std::map<int64_t, int> bundles;
  for (const auto& batch : service_->batches()) {
    for (const auto* bundle : batch.messages("bundles"))
      ++bundles[bundle->intValue("bundle_index")];
  }
  EXPECT_FALSE(bundles.empty());
  for (const auto& [index, count] : bundles) {
    EXPECT_EQ(count, 1) << "bundle " << index << " reached the service " << count << " times";
  }
  const auto events = uploadedEvents();
  EXPECT_EQ(events.count("_f") ? events.at("_f") : 0, 1) << "the first open, once";
}

// A run whose upload falls due before its script ends: each round lets 20 s
// pass on its clock (an upload falls due 15 s after the newest stored
// event), then real time (the clock following) for its worker to store
// what came; on a loaded machine the first round's events may be stored
// only once it has passed.
constexpr const char* kUploadingScript =
    "wait 1\nwait 20\npause 3\nwait 20\npause 3\nwait 20\npause 3\nwait 20\npause 3\n";

// The service holds its answer to the first upload until the test lets it
// go (or two minutes have passed).
struct HeldAnswer {
  std::atomic<int> uploads{0};
  std::atomic<bool> go{false};
  // The bundles of the held upload (how many the client made for its first
  // upload depends on how far it got by then).
  std::atomic<size_t> heldBundles{0};
  void install(services::MeasurementService& service, const std::shared_ptr<HeldAnswer>& self) {
    service.setUploadObserver([self](const services::MeasurementService::Upload& upload) {
      if (self->uploads.fetch_add(1) != 0) return;
      if (upload.batch) self->heldBundles = upload.batch->messages("bundles").size();
      os::dispatch::waitUntil([&] { return self->go.load(); }, 120);
    });
  }
};

TEST_F(SecondCopyTest, AnEndThatWaitsForAnUnansweredUploadSaysSoInOneLine) {
  auto held = std::make_shared<HeldAnswer>();
  held->install(*service_, held);
  const fs::path output = dir_.path() / "run.out";
  const pid_t pid = startMorvi("run.morvi", kUploadingScript, output);
  const std::string waits =
      "morvi: the end of the run waits at most 75 s for the answer to the measurement upload in "
      "flight\n";
  const bool said = waitForText(output, waits, 120);
  held->go = true;
  const int status = waitForExit(pid);
  const std::string text = textOf(output);
  EXPECT_TRUE(said) << text;
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(held->uploads.load(), 1) << text;
  // Said once, before the end waited for the answer.
  EXPECT_EQ(text.find(waits), text.rfind(waits)) << text;
}

// The service takes the store (python's sqlite3, another process) when the
// first upload reaches it, then answers: the upload's deletion meets the
// file held.
struct LockOnFirstUpload {
  std::mutex mutex;
  std::optional<morvi_test::SqliteLock> lock;
  std::optional<std::chrono::steady_clock::time_point> lockedAt;
  std::atomic<int> uploads{0};
  void install(services::MeasurementService& service, const std::string& path,
               const std::shared_ptr<LockOnFirstUpload>& self) {
    service.setUploadObserver([self, path](const services::MeasurementService::Upload&) {
      if (self->uploads.fetch_add(1) != 0) return;
      std::lock_guard guard(self->mutex);
      self->lock.emplace(path);
      self->lockedAt = std::chrono::steady_clock::now();
    });
  }
  // When the lock was taken, if it was.
  std::optional<std::chrono::steady_clock::time_point> since() {
    std::lock_guard guard(mutex);
    return lockedAt;
  }
  bool held() {
    std::lock_guard guard(mutex);
    return lock && lock->held();
  }
  void release() {
    std::lock_guard guard(mutex);
    lock.reset();
  }
};

TEST_F(SecondCopyTest, AnOrderlyEndWaitsForTheHeldDeletionOfAnAnsweredUpload) {
  auto lock = std::make_shared<LockOnFirstUpload>();
  lock->install(*service_, storePath(), lock);
  const fs::path output = dir_.path() / "first.out";
  const pid_t pid = startMorvi("first.morvi", kUploadingScript, output);
  // The run has ended its script and waits for the deletion: the store is
  // let go then, and the next try deletes the bundles.
  // (It may have begun to wait for the upload's answer: the line for the
  // deletion gives the time left of the bound.)
  const std::string waits =
      " s for the deletion of uploaded measurement bundles, once the event store is free\n";
  const bool said = waitForText(output, waits, 120);
  const bool wasHeld = lock->held();
  lock->release();
  const int status = waitForExit(pid);
  const std::string first = textOf(output);
  ASSERT_TRUE(wasHeld) << first;
  EXPECT_TRUE(said) << first;
  EXPECT_EQ(status, 0) << first;
  EXPECT_EQ(first.find("may be sent again"), std::string::npos) << first;
  EXPECT_EQ(first.find("are lost"), std::string::npos) << first;
  const size_t acceptedFirst = service_->batches().size();
  EXPECT_EQ(acceptedFirst, 1u) << first;

  // The next launches send what is left, until the store is empty: every
  // bundle the service accepted reached it once.
  std::string stored = storedRows();
  std::string runs;
  for (int run = 0; run < 3 && stored != "raw 0 queued 0\n"; ++run) {
    const auto next = morvi("next.morvi", "wait 1\nwait 20\npause 3\n");
    EXPECT_EQ(next.exitCode(), 0) << next.output;
    stored = storedRows();
    runs += next.output;
  }
  EXPECT_EQ(stored, "raw 0 queued 0\n") << runs;
  const auto bundles = acceptedBundles();
  EXPECT_FALSE(bundles.empty());
  for (const auto& [index, count] : bundles) {
    EXPECT_EQ(count, 1) << "bundle " << index << " reached the service " << count << " times\n"
                        << first << runs;
  }
  const auto events = uploadedEvents();
  EXPECT_EQ(events.count("_f") ? events.at("_f") : 0, 1) << "the first open, once";
}

// The same, the store held until the run has been ended (SIGTERM while the
// end waits, as a bound that runs out would end it): one line says that the
// bundle the service has may be sent again.
TEST_F(SecondCopyTest, ARunEndedWhileTheDeletionIsHeldSaysTheBundleMayGoAgain) {
  auto lock = std::make_shared<LockOnFirstUpload>();
  lock->install(*service_, storePath(), lock);
  const fs::path output = dir_.path() / "first.out";
  const pid_t pid = startMorvi("first.morvi", kUploadingScript, output);
  const bool said = waitForText(output, " s for the deletion of uploaded measurement bundles", 120);
  kill(pid, SIGTERM);
  const int status = waitForExit(pid);
  const std::string text = textOf(output);
  ASSERT_TRUE(lock->held()) << text;
  lock->release();
  EXPECT_TRUE(said) << text;
  EXPECT_EQ(status, 143) << text;
  const std::string again =
      "measurement: the run ends before the event store " + storePath() + " could be used again; ";
  // "N uploaded bundle(s) the service has taken is/are still in it ...".
  const auto at = text.find(again);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find(" uploaded bundle"), std::string::npos) << text;
  EXPECT_TRUE(line.ends_with(" still in it and may be sent again at the next launch")) << text;
  size_t lines = 0;
  for (auto p = text.find("may be sent again"); p != std::string::npos;
       p = text.find("may be sent again", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
}

// An answered upload's deletion meets the store held by another process for
// 70 s and for 40 s from the moment the service took the upload (both let
// go before the end's 75 s bound runs out; the two runs go side by side,
// each with a data folder and a loopback service of its own): the end
// follows the release within about a second, no line says the store was
// still held, and the next launches send no bundle twice.
TEST_F(SecondCopyTest, AStoreLetGoBeforeTheBoundEndsTheWaitAndSendsNoBundleTwice) {
  using Clock = std::chrono::steady_clock;
  struct Run {
    double hold = 0;
    std::string folder;
    app::testing::LoopbackMeasurement second;  // unless it uses the fixture's
    services::MeasurementService* service = nullptr;
    std::vector<std::string> settings;
    std::shared_ptr<LockOnFirstUpload> lock = std::make_shared<LockOnFirstUpload>();
    fs::path output;
    pid_t pid = -1;
    bool wasHeld = false;
    std::optional<Clock::time_point> released;
    std::optional<Clock::time_point> usedAgain;  // when it said the store is free
    std::optional<Clock::time_point> ended;
    int status = -1;
  };
  // The service's settings for the program, as start() set them.
  auto settingsNow = [](const fs::path& hosts) {
    std::vector<std::string> settings{"MORVI_HOSTS_FILE=" + hosts.string()};
    for (const char* name :
         {"MORVI_EXTRA_CA_FILE", "MORVI_MEASUREMENT_UPLOAD_URL", "MORVI_MEASUREMENT_CONFIG_HOST"}) {
      settings.push_back(std::string(name) + "=" + getenv(name));
    }
    return settings;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const double hold : {70.0, 40.0}) {
    auto run = std::make_unique<Run>();
    run->hold = hold;
    const fs::path own = dir_.path() / ("held " + std::to_string(static_cast<int>(hold)));
    fs::create_directories(own);
    run->folder = (own / "data").string();
    if (runs.empty()) {
      run->service = service_;
      run->settings = settingsNow(dir_.path() / "hosts");
    } else {
      ASSERT_TRUE(run->second.start(own.string(), (own / "hosts").string()));
      run->service = run->second.service.get();
      run->settings = settingsNow(own / "hosts");
    }
    run->lock->install(*run->service,
                       run->folder +
                           "/Library/Application Support/Rarivu/Measurement/"
                           "rarivu-rer-ozeridazadu.sql",
                       run->lock);
    run->output = own / "first.out";
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) {
    run->pid = startMorvi("held.morvi", kUploadingScript, run->output, run->settings, run->folder);
  }
  // Each holder lets go `hold` s after it took the store; each end is
  // timed from there.
  const auto cap = Clock::now() + std::chrono::seconds(240);
  auto allEnded = [&] {
    return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->ended; });
  };
  while (!allEnded() && Clock::now() < cap) {
    for (auto& run : runs) {
      if (run->ended) continue;
      const auto since = run->lock->since();
      if (!run->released && since &&
          Clock::now() - *since >= std::chrono::duration<double>(run->hold)) {
        run->wasHeld = run->lock->held();
        run->lock->release();
        run->released = Clock::now();
      }
      if (run->released && !run->usedAgain &&
          textOf(run->output).find(" can be used again; ") != std::string::npos) {
        run->usedAgain = Clock::now();
      }
      int status = 0;
      const pid_t done = waitpid(run->pid, &status, WNOHANG);
      if (done == run->pid) {
        run->ended = Clock::now();
        // Said just before it ended: no later than that.
        if (run->released && !run->usedAgain &&
            textOf(run->output).find(" can be used again; ") != std::string::npos) {
          run->usedAgain = run->ended;
        }
        run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& run : runs) {
    if (!run->ended) {
      kill(run->pid, SIGKILL);
      run->status = waitForExit(run->pid);
    }
  }
  for (auto& run : runs) {
    SCOPED_TRACE("held " + std::to_string(run->hold) + " s");
    const std::string first = textOf(run->output);
    ASSERT_TRUE(run->released) << "the first upload never came\n" << first;
    ASSERT_TRUE(run->wasHeld) << first;
    ASSERT_TRUE(run->ended) << first;
    EXPECT_EQ(run->status, 0) << first;
    EXPECT_NE(first.find(" s for the deletion of uploaded measurement bundles, once the event "
                         "store is free\n"),
              std::string::npos)
        << first;
    // The end follows the release: a try within a second finds the store
    // free (and says so), then the program ends (under the sanitizers, on
    // a loaded machine, that takes seconds of its own).
    ASSERT_TRUE(run->usedAgain) << first;
    const double tried = std::chrono::duration<double>(*run->usedAgain - *run->released).count();
    EXPECT_LT(tried, 3.0) << first;
    const double after = std::chrono::duration<double>(*run->ended - *run->released).count();
    EXPECT_LT(after, 12.0) << first;
    EXPECT_EQ(first.find("could be used again"), std::string::npos) << first;
    EXPECT_EQ(first.find("may be sent again"), std::string::npos) << first;
    EXPECT_EQ(run->service->batches().size(), 1u) << first;

    // The next launches (one at least) send what is left, until the store
    // is empty: every bundle the service accepted reached it once.
    std::string stored = storedRowsIn(run->folder);
    std::string later;
    for (int launch = 0; launch < 3 && (launch == 0 || stored != "raw 0 queued 0\n"); ++launch) {
      std::vector<std::string> words{"env"};
      words.insert(words.end(), run->settings.begin(), run->settings.end());
      const fs::path script = dir_.path() / "next.morvi";
      // An hour on: the upload interval after the answered upload.
      std::ofstream(script) << "wait 1\nwait 3600\npause 3\nwait 20\npause 3\n";
      words.insert(words.end(), {MORVI_PROGRAM, "--headless", "--script", script.string(),
                                 "--container", run->folder});
      const auto next = morvi_test::runTool(words);
      EXPECT_EQ(next.exitCode(), 0) << next.output;
      stored = storedRowsIn(run->folder);
      later += next.output;
    }
    EXPECT_EQ(stored, "raw 0 queued 0\n") << later;
    const auto bundles = acceptedBundlesAt(*run->service);
    EXPECT_GE(run->service->batches().size(), 2u) << later;
    for (const auto& [index, count] : bundles) {
      EXPECT_EQ(count, 1) << "bundle " << index << " reached the service " << count << " times\n"
                          << first << later;
    }
    const auto events = app::testing::uploadedEventsByName(*run->service);
    EXPECT_EQ(events.count("_f") ? events.at("_f") : 0, 1) << "the first open, once";
  }
  runs.back()->service->stop();
}

// An end that gives up on an upload whose answer never came (ended while it
// waits for it, as a bound that runs out would end it): one line says the
// bundle may be sent again, and the next launch does send it again.
TEST_F(SecondCopyTest, AnEndBeforeTheUploadIsAnsweredSaysTheBundleMayGoAgain) {
  auto held = std::make_shared<HeldAnswer>();
  held->install(*service_, held);
  const fs::path output = dir_.path() / "run.out";
  const pid_t pid = startMorvi("run.morvi", kUploadingScript, output);
  const bool said =
      waitForText(output, " s for the answer to the measurement upload in flight\n", 120);
  // The program says so once it has begun the upload; its request may reach
  // the service only later on a loaded machine. It is ended once the
  // service holds the upload, so that the bundles it took are known.
  const bool reached = os::dispatch::waitUntil([&] { return held->heldBundles.load() > 0; }, 120);
  kill(pid, SIGTERM);
  const int status = waitForExit(pid);
  held->go = true;
  const std::string text = textOf(output);
  ASSERT_TRUE(said) << text;
  ASSERT_TRUE(reached) << "the upload never reached the service\n" << text;
  EXPECT_EQ(status, 143) << text;
  const size_t bundles = held->heldBundles.load();
  ASSERT_GE(bundles, 1u) << text;
  const bool one = bundles == 1;
  const std::string again = "measurement: the run ends before the upload of " +
                            std::to_string(bundles) + (one ? " bundle" : " bundles") +
                            " was answered; the service may have taken " + (one ? "it" : "them") +
                            ", and " + (one ? "it is" : "they are") + " still in the event store " +
                            storePath() + " and may be sent again at the next launch\n";
  EXPECT_NE(text.find(again), std::string::npos) << text;
  size_t lines = 0;
  for (auto p = text.find("may be sent again"); p != std::string::npos;
       p = text.find("may be sent again", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_EQ(storedRows().find("queued 0"), std::string::npos) << "the bundle is still there";

  // The next launch sends it (again, if the service took it the first
  // time): no bundle is left. (Events of its own that it stores after its
  // upload on a loaded machine may be left for the launch after it.)
  const auto next = morvi("next.morvi", "wait 1\nwait 3600\npause 3\nwait 20\npause 3\n");
  EXPECT_EQ(next.exitCode(), 0) << next.output;
  EXPECT_FALSE(acceptedBundles().empty()) << next.output;
  EXPECT_NE(storedRows().find(" queued 0\n"), std::string::npos) << next.output;
}

// A data folder whose path has 3,000 bytes: SQLite cannot open the
// measurement store there for the whole run. One line says so with the
// system's reason; none says it is tried again, and the end counts nothing
// as lost.
TEST_F(SecondCopyTest, AStorePathTooLongForSQLiteIsNamedOnceAsLasting) {
  std::string folder = (dir_.path() / "long").string();
  // Its store's path is the folder and 68 bytes.
  const std::string tail =
      "/Library/Application Support/Rarivu/Measurement/rarivu-rer-ozeridazadu.sql";
  while (folder.size() + tail.size() < 3000) {
    const size_t room = 3000 - folder.size() - tail.size();
    folder +=
        room == 1 ? std::string("f") : "/" + std::string(std::min<size_t>(200, room - 1), 'f');
  }
  ASSERT_EQ(folder.size() + tail.size(), 3000u);
  const fs::path script = dir_.path() / "long.morvi";
  std::ofstream(script) << "wait 1\ntap add\nexpect title Alarm\ntap back\nwait 20\npause 2\n";
  // (Leak checks off: the crash reporter's records under so long a folder
  // outgrow its arena, and what it takes beyond stays until the end.)
  const auto run =
      morvi_test::runTool({"env", "ASAN_OPTIONS=detect_leaks=0", MORVI_PROGRAM, "--headless",
                           "--script", script.string(), "--container", folder});
  EXPECT_EQ(run.exitCode(), 0) << run.output;
  const std::string line = "measurement: the event store " + folder + tail +
                           " cannot be opened (File name too long: the path has 3000 bytes, "
                           "SQLite takes at most ";
  size_t named = 0;
  for (auto p = run.output.find(line); p != std::string::npos; p = run.output.find(line, p + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 1u) << run.output;
  const auto at = run.output.find(line);
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string whole = run.output.substr(at, run.output.find('\n', at) - at);
  EXPECT_NE(whole.find("); measurement is off for this run"), std::string::npos) << whole;
  EXPECT_EQ(run.output.find("tried again"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("cannot be opened now"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("are lost"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("is lost"), std::string::npos) << run.output;
  EXPECT_TRUE(service_->batches().empty());
}

}  // namespace
