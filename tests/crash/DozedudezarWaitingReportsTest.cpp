// Many reports waiting at a start, across real processes: packages left in
// prepared go to the report service a few at a time, so a launch with
// fifteen hundred of them keeps to about the descriptors and memory it uses
// with ten, under a limit of 1024 descriptors; and a start after a launch
// that died before its first main-queue turn sends only that launch's
// report before it returns, however many wait in active and however long
// the service stays silent, the others going at the first main-queue turn.
// The children's descriptors and memory are read from /proc by this test;
// the loopback report service counts what arrives.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CLSReportClaim.h"
#include "crash/CLSReportsController.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Value.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/kit/KitSettingsService.h"
#include "services/reports/ReportsService.h"
#include "tests/crash/ChildServices.h"
#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/crash/WaitingChildSupport.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace waiting_test {
namespace {

struct WaitingOutcome {
  WatchedRun run;
  std::vector<std::string> planted;  // in the order prepared lists them
  std::vector<std::string> posted;
};

// A launch of the reporting controller alone (crash_send_child) that finds
// `count` packages in prepared, its descriptors limited to 1024.
WaitingOutcome sendWaitingPackages(size_t count) {
  WaitingOutcome outcome;
  Services services("crash-waiting-" + std::to_string(count));
  if (!services.ok) {
    ADD_FAILURE() << "the loopback services did not start";
    return outcome;
  }
  std::vector<std::string> env = services.env;
  env.push_back(Services::reportsEndpoint(services.reports->port()));
  // Built with the address sanitizer, the child keeps what it frees in a
  // quarantine of up to 256 MB, which its peak memory would show instead of
  // the reporter's: none is kept (the option means nothing to a build
  // without the sanitizer).
  const char* sanitizer = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") +
                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  // The reporter's folders, as a first start makes them.
  const WatchedRun first =
      runWatched({CRASH_SEND_CHILD, services.container}, env, 1024, std::chrono::seconds(60));
  if (!WIFEXITED(first.status) || WEXITSTATUS(first.status) != 0) {
    ADD_FAILURE() << describe(first);
    return outcome;
  }
  const std::string prepared = services.stage("prepared");
  for (size_t i = 0; i < count; ++i) {
    std::string id;
    plantPackage(prepared, i, &id);
    outcome.planted.push_back(id);
  }
  // The launch ends itself once its cap has passed, before the test would
  // kill it: fifteen hundred uploads to the service in this (sanitized,
  // busy) process take minutes beside the rest of a parallel run.
  env.push_back("CRASH_SEND_CHILD_CAP=540");
  outcome.run =
      runWatched({CRASH_SEND_CHILD, services.container}, env, 1024, std::chrono::seconds(600));
  outcome.posted = services.postedIds();
  EXPECT_TRUE(services.reports->rejections().empty())
      << ::testing::PrintToString(services.reports->rejections());
  EXPECT_EQ(0u, visibleEntries(prepared));
  return outcome;
}

// Fifteen hundred packages waiting in prepared, the process limited to 1024
// descriptors: each reaches the service once, in the order listed (a
// package is sent only once all but a few of those before it arrived); no
// line says a descriptor could not be had; and the launch's peak of open
// descriptors stays within a few of what a launch with ten waiting uses,
// its peak memory within 16 MB of it.
TEST(DozedudezarWaitingReportsTest, FifteenHundredWaitingPackagesGoAFewAtATimeWithinTheLimit) {
  const WaitingOutcome ten = sendWaitingPackages(10);
  ASSERT_FALSE(ten.planted.empty());
  ASSERT_EQ(0, WIFEXITED(ten.run.status) ? WEXITSTATUS(ten.run.status) : -1) << describe(ten.run);
  EXPECT_EQ(ten.planted.size(), ten.posted.size()) << describe(ten.run);

  const WaitingOutcome many = sendWaitingPackages(1500);
  ASSERT_EQ(1500u, many.planted.size());
  EXPECT_EQ(0, WIFEXITED(many.run.status) ? WEXITSTATUS(many.run.status) : -1)
      << describe(many.run);
  const std::vector<std::string> refused = tooManyOpenFiles(many.run.output);
  EXPECT_TRUE(refused.empty()) << refused.size() << " lines, the first: " << refused.front();

  // Each once.
  std::map<std::string, size_t> arrivals;
  for (const auto& id : many.posted) ++arrivals[id];
  size_t missing = 0, twice = 0;
  for (const auto& id : many.planted) {
    missing += arrivals[id] == 0;
    twice += arrivals[id] > 1;
  }
  EXPECT_EQ(0u, missing) << describe(many.run);
  EXPECT_EQ(0u, twice);
  EXPECT_EQ(many.planted.size(), many.posted.size());

  // In order: a package starts only once all but the few under way beside
  // it of those listed before it have ended, so fewer than that many
  // earlier ones arrive after it.
  std::vector<size_t> position(many.planted.size(), many.posted.size());
  std::map<std::string, size_t> plantedIndex;
  for (size_t i = 0; i < many.planted.size(); ++i) plantedIndex[many.planted[i]] = i;
  for (size_t k = 0; k < many.posted.size(); ++k)
    if (auto it = plantedIndex.find(many.posted[k]); it != plantedIndex.end())
      position[it->second] = std::min(position[it->second], k);
  size_t worst = 0;
  for (size_t i = 0; i < many.planted.size(); ++i) {
    size_t earlierAfter = 0;
    for (size_t j = 0; j < i; ++j) earlierAfter += position[j] > position[i];
    worst = std::max(worst, earlierAfter);
  }
  EXPECT_LT(worst, CLSReportsController::kUploadsInFlight);

  // The descriptors and memory of waiting packages do not grow with their
  // number.
  EXPECT_LE(many.run.peakDescriptors, ten.run.peakDescriptors + 4)
      << "ten waiting: " << describe(ten.run) << "\nfifteen hundred: " << describe(many.run);
  EXPECT_LE(many.run.peakDescriptors, 64u);
  EXPECT_LE(many.run.peakMemoryKB, ten.run.peakMemoryKB + 16 * 1024)
      << "ten waiting: " << ten.run.peakMemoryKB << " kB";
  RecordProperty("peak_descriptors_10", static_cast<int>(ten.run.peakDescriptors));
  RecordProperty("peak_descriptors_1500", static_cast<int>(many.run.peakDescriptors));
  RecordProperty("peak_memory_kb_10", static_cast<int>(ten.run.peakMemoryKB));
  RecordProperty("peak_memory_kb_1500", static_cast<int>(many.run.peakMemoryKB));
}

// A loopback port that takes connections and never answers: they wait in
// its queue until the test counts them.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::fcntl(fd_, F_SETFL, O_NONBLOCK) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port = ntohs(address.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The connections made to it so far (each taken off the queue and
  // closed), those whose client has gone too.
  size_t takeConnections() {
    size_t n = 0;
    for (int taken; (taken = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;
         ++n)
      ::close(taken);
    return n;
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
};

// Sixty reports wait in active and the last launch died before its first
// main-queue turn (its marker left), the report service never answering:
// the start (of the whole program, through the kit) returns within 6
// seconds, the last launch's report (the latest started) tried first and
// kept as a package, the fifty-nine others left in active; that launch dies
// early too. The next launch, the service answering, sends the report of
// the launch before it before its start returns, and the rest from its first
// main-queue turn on: each of the sixty-one reaches the service once.
TEST(DozedudezarWaitingReportsTest, AnUrgentStartWithSixtyReportsWaitingReturnsWithinItsBound) {
  Services services("crash-waiting-urgent");
  ASSERT_TRUE(services.ok);
  SilentPort silent;
  ASSERT_NE(0, silent.port);
  const std::string active = services.stage("active");
  for (const char* stage : {"active", "processing", "prepared", "pending"})
    fs::create_directories(services.stage(stage));
  std::vector<std::string> planted;
  for (int i = 0; i < 60; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "5eed0000000000000000000000%06x", 0x60 - i);
    planted.push_back(id);
    // Listed in the order of their ids, launched in the reverse: the last
    // launch's report is listed first.
    plantReport(active, id, 1700000000 + i * 60);
  }
  const std::string last = planted.back();
  // The last launch died before its first main-queue turn.
  std::ofstream(services.stage("launchmarker"));

  std::vector<std::string> silentEnv = services.env;
  silentEnv.push_back(Services::reportsEndpoint(silent.port));
  const WatchedRun early = runWatched({CRASH_ROAD_CHILD, services.container, "early"}, silentEnv,
                                      1024, std::chrono::seconds(30));
  ASSERT_FALSE(early.killedByTest) << "the start did not return: " << describe(early);
  ASSERT_TRUE(WIFSIGNALED(early.status) && WTERMSIG(early.status) == SIGSEGV) << describe(early);
  std::smatch took;
  ASSERT_TRUE(std::regex_search(early.output, took, std::regex("start took (\\d+) ms\n")))
      << describe(early);
  RecordProperty("urgent_start_ms", took[1].str());
  EXPECT_LT(std::stol(took[1].str()), 6000) << describe(early);
  // One report was tried: one connection came to the silent service.
  EXPECT_EQ(1u, silent.takeConnections()) << describe(early);
  // The last launch's report was packaged and tried; the others wait.
  std::set<std::string> waiting;
  for (const auto& e : fs::directory_iterator(active)) waiting.insert(e.path().filename());
  for (const auto& id : planted)
    EXPECT_EQ(id != last, waiting.count(id) == 1) << id << "\n" << describe(early);
  ASSERT_EQ(1u, visibleEntries(services.stage("prepared"))) << describe(early);
  for (const auto& e : fs::directory_iterator(services.stage("prepared"))) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_NE(std::string::npos, bytes.str().find(last)) << e.path();
  }
  EXPECT_EQ(0u, services.reports->requestCount());
  // The early launch's own report, beside them.
  std::string earlyLaunch;
  for (const auto& id : waiting)
    if (!std::count(planted.begin(), planted.end(), id)) earlyLaunch = id;
  ASSERT_FALSE(earlyLaunch.empty()) << describe(early);

  std::vector<std::string> answeringEnv = services.env;
  answeringEnv.push_back(Services::reportsEndpoint(services.reports->port()));
  // Sixty-one uploads to the service in this process: the launch ends itself
  // once its cap has passed, before the test would kill it.
  answeringEnv.push_back("CRASH_ROAD_CHILD_CAP=540");
  const WatchedRun next = runWatched({CRASH_ROAD_CHILD, services.container, "urgent-next"},
                                     answeringEnv, 1024, std::chrono::seconds(600));
  ASSERT_EQ(0, WIFEXITED(next.status) ? WEXITSTATUS(next.status) : -1) << describe(next);
  // When its start returned, only the report of the launch before it had
  // gone: the planted ones were still in active (beside this launch's own)
  // and the tried package in prepared.
  std::smatch after;
  ASSERT_TRUE(std::regex_search(
      next.output, after,
      std::regex("after start: active (\\d+) processing (\\d+) prepared (\\d+)\n")))
      << describe(next);
  EXPECT_EQ("60", after[1].str()) << describe(next);
  EXPECT_EQ("1", after[3].str()) << describe(next);
  const std::vector<std::string> posted = services.postedIds();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(earlyLaunch, posted.front());
  std::map<std::string, size_t> arrivals;
  for (const auto& id : posted) ++arrivals[id];
  for (const auto& id : planted) EXPECT_EQ(1u, arrivals[id]) << id;
  EXPECT_EQ(1u, arrivals[earlyLaunch]);
  EXPECT_EQ(61u, posted.size());
  EXPECT_TRUE(services.reports->rejections().empty())
      << ::testing::PrintToString(services.reports->rejections());
}

// Which report of those in active is the last launch's, the one an urgent
// start sends before it returns: the one whose launch started last, as its
// metadata says in whole seconds; of launches that started within the same
// second, the one whose folder changed last (a launch's crash record is the
// last entry it makes); one whose metadata gives no start only when none
// does; one another process holds is passed over.
TEST(DozedudezarWaitingReportsTest, TheLastLaunchIsTheLatestStartedThenTheLatestChanged) {
  struct Folder {
    const char* id;
    std::optional<long> startedAt;
    long changedAt;  // the folder's modification time, in seconds
    bool heldElsewhere = false;
  };
  struct Case {
    const char* name;
    std::vector<Folder> folders;  // listed in the order of their ids
    std::optional<std::string> last;
  };
  const long t = 1700000000;
  const std::vector<Case> cases = {
      {"a later start over a later change",
       {{"a", t + 120, t + 500}, {"b", t + 180, t + 181}, {"c", t + 60, t + 900}},
       "b"},
      {"within one second, the later change",
       {{"a", t, t + 5}, {"b", t, t + 1}, {"c", t, t + 3}},
       "a"},
      {"a start said over none", {{"a", std::nullopt, t + 900}, {"b", t, t + 1}}, "b"},
      {"none said: the later change",
       {{"a", std::nullopt, t + 2}, {"b", std::nullopt, t + 1}},
       "a"},
      {"one held elsewhere is passed over",
       {{"a", t + 60, t + 61, true}, {"b", t, t + 1}, {"c", t + 30, t + 31}},
       "c"},
      {"all held elsewhere: none", {{"a", t, t + 1, true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crashlife_test::LifecycleEnvironment env;
    auto manager = std::make_shared<CLSFileManager>(env.root() + "/crash-root");
    ASSERT_TRUE(manager->prepareForNewLaunch());
    std::vector<std::string> paths;
    std::vector<std::shared_ptr<CLSReportClaim>> held;
    for (const auto& folder : c.folders) {
      const std::string path = manager->activePath() + "/" + folder.id;
      fs::create_directories(path);
      std::ofstream(path + "/metadata.clsrecord")
          << "{\"identity\":{\"session_id\":\"" << folder.id << "\""
          << (folder.startedAt ? ",\"started_at\":" + std::to_string(*folder.startedAt) : "")
          << "}}\n";
      const timespec times[2] = {{folder.changedAt, 0}, {folder.changedAt, 0}};
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
      if (folder.heldElsewhere) {
        auto taken = CLSReportClaim::takeFolder(path);
        ASSERT_TRUE(taken.claim);
        held.push_back(taken.claim);
      }
      paths.push_back(path);
    }
    auto controller = CLSCrashReportingController::make(manager, {});
    const std::optional<std::string> last = controller->lastLaunchReportPath(paths);
    EXPECT_EQ(
        c.last ? std::optional<std::string>(manager->activePath() + "/" + *c.last) : std::nullopt,
        last);
    // Looked at, not kept: the folders are free again.
    held.clear();
    for (const auto& path : paths) EXPECT_TRUE(CLSReportClaim::takeFolder(path).claim) << path;
  }
}

}  // namespace
}  // namespace waiting_test
