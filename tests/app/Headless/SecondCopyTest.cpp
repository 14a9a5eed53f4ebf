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
//    no bundle reaches the service twice across the next launches.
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
#include <string>
#include <thread>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "tests/app/MeasurementServiceSupport.h"
#include "tests/support/ExternalTool.h"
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
    std::map<std::string, int> seen;
    for (const auto& batch : service_->batches()) {
      for (const auto* bundle : batch.messages("bundles")) {
        for (const auto* event : bundle->messages("events")) {
          std::string name = event->stringValue("name");
          for (const auto* param : event->messages("params")) {
            if (name == "_err" && param->stringValue("name") == "_ev") {
              name += ":" + param->stringValue("string_value");
            }
          }
          ++seen[name];
        }
      }
    }
    return seen;
  }

  // What python3's sqlite3 finds in the measurement store: its raw events
  // and queued bundles.
  std::string storedRows() const {
    return morvi_test::runPython(
               "import os, sqlite3, sys\n"
               "path = os.path.join(sys.argv[1], 'Library', 'Application Support', 'Rarivu',\n"
               "                    'Measurement', 'rarivu-rer-ozeridazadu.sql')\n"
               "db = sqlite3.connect(path)\n"
               "print('raw', db.execute('SELECT count(*) FROM raw_events').fetchone()[0],\n"
               "      'queued', db.execute('SELECT count(*) FROM queue').fetchone()[0])\n",
               {data()})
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
  // It opened nothing in the data folder but the lock file, and that one
  // not to be handed to programs it starts; its lock was refused.
  auto traced = morvi_test::runPython(R"PY(
import re, sys
data = sys.argv[2] + '/'
lock = None
for line in open(sys.argv[1]):
    opened = re.search(r'openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]+)(?:, \d+)?\) = (-?\d+)', line)
    if opened and opened.group(1).startswith(data):
        print('opened', opened.group(1)[len(data):], 'O_CLOEXEC' in opened.group(2).split('|'))
        lock = opened.group(3)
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
  // `ended`): the run ends in order with the upload in flight.
  const fs::path ended = dir_.path() / "ended.png";
  struct Seen {
    std::atomic<int> uploads{0};
    std::atomic<bool> firstBeforeTheEnd{false};
  };
  auto seen = std::make_shared<Seen>();
  service_->setUploadObserver([seen, ended](const services::MeasurementService::Upload&) {
    if (seen->uploads.fetch_add(1) != 0) return;
    seen->firstBeforeTheEnd = !fs::exists(ended);
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(ended) && std::chrono::steady_clock::now() < cap) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  const auto first =
      morvi("first.morvi", "wait 1\nwait 20\npause 10\npng \"" + ended.string() + "\"\n");
  EXPECT_EQ(first.exitCode(), 0) << first.output;
  ASSERT_TRUE(seen->firstBeforeTheEnd)
      << "the upload did not reach the service before the first run's script ended";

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
    for (const auto* bundle : batch.messages("bundles")) ++bundles[bundle->intValue("bundle_index")];
  }
  EXPECT_FALSE(bundles.empty());
  for (const auto& [index, count] : bundles) {
    EXPECT_EQ(count, 1) << "bundle " << index << " reached the service " << count << " times";
  }
  const auto events = uploadedEvents();
  EXPECT_EQ(events.count("_f") ? events.at("_f") : 0, 1) << "the first open, once";
}

}  // namespace
