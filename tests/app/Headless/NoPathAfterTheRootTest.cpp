// The program itself, headless, under strace: its main path (the list, an
// alarm with a PIN added, the about screen), a run that crashes and the
// relaunch that sends its report, and a session of the database cache
// (this executable again, as a child: the app keeps no disk cache) name no
// path inside the container by a string. Every call that reaches a file
// there is made relative to a folder held open; the container's root,
// opened by its path, is the one exception. A call that names such a path
// is listed with its flags and the path.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Rudivoze/Database/api/FIRDataSnapshot.h"
#include "os/dispatch/Dispatch.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/api/ChildClient.h"
#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/PathTrace.h"
#include "tests/support/TempDir.h"

namespace no_path_after_the_root_test {

namespace fs = std::filesystem;

// A headless run takes seconds even on two busy cores under the
// sanitizers and strace; one still going after this is held by something.
constexpr double kRunCap = 150;
constexpr const char* kCacheChildVariable = "MORVI_NO_PATH_CACHE_CHILD";
constexpr const char* kCacheSession = "no-path-session";

// The container's root reached by its path (made, opened and looked at,
// to be sure the folder held is the root named): the calls by path allowed.
constexpr const char* kRootsOpening =
    "open .\nopenat .\nstat .\nlstat .\nnewfstatat .\nstatx .\nmkdir .\n";

class NoPathAfterTheRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!morvi_test::straceAvailable()) {
      GTEST_SKIP() << "no " << morvi_test::kStrace << " here: the case needs it to see the calls";
    }
    server_ = crashlife_test::startReportsForProgram(dir_.path(), data_);
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    server_.reset();
    unsetenv("DozedudezarPinnedRootsFile");
    unsetenv("DozedudezarReportsEndpoint");
  }

  // The environment of every traced program: the leak checker does not work
  // under a tracer (it would end the run with an error of its own).
  std::vector<std::string> environment() const {
    return {"MORVI_HOSTS_FILE=" + (dir_.path() / "hosts").string(),
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
  }

  // Starts the app headless on `script` under strace, its record in a
  // trace file of its own.
  morvi_test::StartedProgram startTraced(const std::string& script) {
    const std::string n = std::to_string(++runs_);
    const fs::path file = dir_.path() / ("script-" + n + ".morvi");
    crashlife_test::writeText(file.string(), script);
    traces_.push_back((dir_.path() / ("trace-" + n)).string());
    std::vector<std::string> argv = morvi_test::straceWords(traces_.back());
    for (const std::string& word :
         {std::string(MORVI_PROGRAM), std::string("--headless"), std::string("--script"),
          file.string(), std::string("--container"), data_.string()}) {
      argv.push_back(word);
    }
    return morvi_test::startProgram(argv, dir_.path(), dir_.path() / ("output-" + n),
                                    environment());
  }

  size_t uploads() const {
    size_t n = 0;
    for (const auto& [id, report] : server_->service->reports()) n += report.uploads;
    return n;
  }

  morvi_test::ScopedTempDir dir_{"morvi no path after the root"};
  const fs::path data_ = dir_.path() / "data";
  std::unique_ptr<crashlife_test::ReportsServer> server_;
  std::vector<std::string> traces_;
  int runs_ = 0;
};

TEST_F(NoPathAfterTheRootTest, TheMainPathACrashItsRelaunchAndACacheSessionNameNoPathInside) {
  // The main path: the list, an alarm with its timers and a PIN, saved;
  // the about screen.
  {
    const auto run = morvi_test::finishProgram(startTraced(R"(wait 1
expect title "My Alarms"
tap add
expect title Alarm
type nameTextField Bike
tap timersView
expect title Timers
slide armSlider 1
slide disarmSlider 3
tap okButton
expect title Alarm
tap movementView
expect title Movement
slide customSlider 4
tap okButton
tap actionView
expect title Actions
tap selectionButton#0
tap okButton
expect title Alarm
pick picker1 4
pick picker2 2
pick picker3 7
tap okButton
expect title "My Alarms"
expect text nameLabel Bike
tap info
expect title About
pause 2
)"),
                                               kRunCap);
    ASSERT_TRUE(run.ended) << "held past its usual time:\n" << run.output;
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }

  // A run that crashes at a moment once its list shows. The crash reporter
  // sets up no handler in a process traced from its start (it takes the
  // tracer for a debugger), so strace takes this one up once it runs.
  {
    const std::string n = std::to_string(++runs_);
    const fs::path file = dir_.path() / ("script-" + n + ".morvi");
    crashlife_test::writeText(
        file.string(),
        "wait 1\nexpect title \"My Alarms\"\nexpect text nameLabel Bike\npng shown.png\n"
        "pause 600\n");
    // The crash reporter hands a signal on to the handler that was there
    // before its own once it has recorded it. On a busy machine that was
    // at times the address sanitizer's deadly-signal handler, which takes
    // the signal this case sends for a fault and ends the process with its
    // own status 1: that handler is left out, as in the app's own builds.
    std::vector<std::string> env = environment();
    for (std::string& word : env)
      if (word.rfind("ASAN_OPTIONS=", 0) == 0) word += ":handle_segv=0";
    const auto app = morvi_test::startProgram(
        {MORVI_PROGRAM, "--headless", "--script", file.string(), "--container", data_.string()},
        dir_.path(), dir_.path() / ("output-" + n), env);
    ASSERT_GT(app.pid, 0);
    const bool shown = os::dispatch::waitUntil(
        [&] { return fs::exists(dir_.path() / "shown.png") || morvi_test::programEnded(app); },
        kRunCap);
    ASSERT_TRUE(shown && !morvi_test::programEnded(app))
        << morvi_test::finishProgram(app, 0).output;
    traces_.push_back((dir_.path() / ("trace-" + n)).string());
    const auto tracer = morvi_test::startProgram(
        {morvi_test::kStrace, "-f", "-qq", "-xx", "-e", "trace=%file,statfs,fstatfs", "-o",
         traces_.back(), "-p", std::to_string(app.pid)},
        dir_.path(), dir_.path() / ("strace-output-" + n));
    ASSERT_GT(tracer.pid, 0);
    // Its threads come and go; once every one was seen traced, strace
    // takes up each new one as it starts.
    bool tracerEnded = false;
    const bool attached = os::dispatch::waitUntil(
        [&] {
          tracerEnded = morvi_test::programEnded(tracer);
          return tracerEnded || morvi_test::tracedThroughout(app.pid);
        },
        kRunCap);
    ASSERT_TRUE(attached && !tracerEnded) << morvi_test::finishProgram(tracer, 0).output;
    std::mt19937 random(std::random_device{}());
    const double after = std::uniform_real_distribution<double>(0, 0.5)(random);
    os::dispatch::waitUntil([] { return false; }, after);
    ASSERT_EQ(::kill(app.pid, SIGSEGV), 0);
    const auto run = morvi_test::finishProgram(app, kRunCap);
    const auto traced = morvi_test::finishProgram(tracer, kRunCap);
    ASSERT_TRUE(run.ended) << "held past its usual time:\n" << run.output;
    EXPECT_EQ(run.exitCode, 128 + SIGSEGV) << run.output;
    EXPECT_TRUE(traced.ended) << traced.output;
  }

  // Its relaunch sends the crash's report (run again, at most twice more,
  // where a busy machine did not let the upload finish).
  std::string relaunched;
  for (int run = 0; run < 3 && uploads() == 0; ++run) {
    const auto relaunch = morvi_test::finishProgram(startTraced("wait 1\npause 10\n"), kRunCap);
    ASSERT_TRUE(relaunch.ended) << "held past its usual time:\n" << relaunch.output;
    ASSERT_EQ(relaunch.exitCode, 0) << relaunch.output;
    relaunched += relaunch.output;
    os::dispatch::waitUntil([this] { return uploads() > 0; }, 5);
  }
  EXPECT_GT(uploads(), 0u) << "the crash's report never reached the service ("
                           << server_->service->requestCount() << " requests, refused: "
                           << ::testing::PrintToString(server_->service->rejections()) << "):\n"
                           << relaunched;

  // A session of the database cache in the same container.
  {
    morvi_test::LoopbackDatabase db;
    db.start();
    const std::string n = std::to_string(++runs_);
    traces_.push_back((dir_.path() / ("trace-" + n)).string());
    std::vector<std::string> argv = morvi_test::straceWords(traces_.back());
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=NoPathAfterTheRootChild.ACacheSession");
    std::vector<std::string> env = environment();
    for (const std::string& setting :
         morvi_test::childSetting(kCacheChildVariable, data_.string(), db, db.host())) {
      env.push_back(setting);
    }
    const auto run = morvi_test::finishProgram(
        morvi_test::startProgram(argv, dir_.path(), dir_.path() / ("output-" + n), env), kRunCap);
    ASSERT_TRUE(run.ended) << "held past its usual time:\n" << run.output;
    ASSERT_NE(run.output.find("@closed\n"), std::string::npos) << run.output;
  }

  const auto judged =
      morvi_test::judgePathsInside(data_.string(), dir_.path().string(), kRootsOpening, traces_);
  EXPECT_EQ(judged.exitCode(), 0) << "calls that name a path inside the container ("
                                  << data_.string() << "):\n"
                                  << judged.output;
}

// The cache session of the case above, in a child process started under
// strace: writes, reads them back through the server, and closes its cache.
TEST(NoPathAfterTheRootChild, ACacheSession) {
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kCacheChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the no-path case's child";
  os::dispatch::VirtualTime vt;
  std::shared_ptr<FIRDatabaseConfig> config;
  auto database = morvi_test::openPersistentDatabase(parent->host, kCacheSession, &config);
  auto acknowledged = std::make_shared<std::atomic<int>>(0);
  constexpr int kWrites = 5;
  for (int i = 0; i < kWrites; ++i) {
    database->reference()
        .child("whole")
        .child("n" + std::to_string(i))
        .setValue(os::Value(static_cast<int64_t>(i)),
                  [acknowledged](const os::ErrorPtr& error, const FIRDatabaseReference&) {
                    if (!error) acknowledged->fetch_add(1);
                  });
  }
  auto seen = std::make_shared<morvi_test::SeenValues>();
  database->reference().child("whole").observeEventType(
      FIRDataEventTypeValue, [seen](const FIRDataSnapshot& s) { seen->add(s.value()); });
  auto done = [&] { return acknowledged->load() == kWrites && seen->size() > 0; };
  // Real waits for the server; virtual time for the back-off.
  for (int i = 0; i < 2400 && !done(); ++i) {
    if (!os::dispatch::waitUntil(done, 0.05)) vt.advance(0.5);
  }
  const bool finished = done();
  database.reset();
  FRepoManager::disposeRepos(config);
  for (int i = 0; i < 20; ++i) {
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    if (os::dispatch::drainMain() == 0) break;
  }
  morvi_test::say(finished ? "closed" : "stalled");
}

}  // namespace no_path_after_the_root_test
