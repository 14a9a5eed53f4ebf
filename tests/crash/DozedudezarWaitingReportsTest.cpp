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
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kSettingsHost = "settings.kit.example";
constexpr const char* kReportsHost = "reports.crash.example";
constexpr const char* kBundle = "net.morvi.alarm";
constexpr const char* kAPIKey = "road0123456789abcdef";

// What a child run left: its status, its output (standard output and
// error), and what /proc showed of it while it ran.
struct WatchedRun {
  int status = -1;
  bool killedByTest = false;
  std::string output;
  size_t peakDescriptors = 0;
  uint64_t peakMemoryKB = 0;  // VmHWM
  double seconds = 0;
  rusage usage{};
};

size_t openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  size_t n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

uint64_t peakMemoryKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs `argv` (no shell) with the environment plus `extraEnv`, its
// descriptors limited to `descriptorLimit`, and samples its open
// descriptors and peak memory every millisecond or so until it ends; it is
// killed (SIGKILL) once `cap` has passed.
WatchedRun runWatched(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extraEnv, rlim_t descriptorLimit,
                      std::chrono::seconds cap) {
  WatchedRun run;
  // The extra variables replace those of the same names.
  std::set<std::string> names;
  for (const auto& e : extraEnv) names.insert(e.substr(0, e.find('=')));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!names.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], exec[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(exec, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  const rlimit limit{descriptorLimit, descriptorLimit};
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (const int fd : {out[0], out[1], exec[0], exec[1]}) ::close(fd);
    return run;
  }
  if (pid == 0) {
    // Only what is safe between fork and exec.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0 ||
        ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Until its exec the child is a copy of this process, with this
  // process's descriptors and memory: it is watched only from then on (the
  // end of `exec` closes with the exec, or with the child's end).
  ::close(exec[1]);
  char none;
  while (::read(exec[0], &none, 1) < 0 && errno == EINTR) {
  }
  ::close(exec[0]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  bool ended = false;
  auto drain = [&] {
    char buffer[8192];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      run.output.append(buffer, static_cast<size_t>(n));
  };
  while (!ended) {
    run.peakDescriptors = std::max(run.peakDescriptors, openDescriptors(pid));
    run.peakMemoryKB = std::max(run.peakMemoryKB, peakMemoryKB(pid));
    pollfd watch{out[0], POLLIN, 0};
    ::poll(&watch, 1, 1);
    drain();
    ended = ::wait4(pid, &run.status, WNOHANG, &run.usage) == pid;
    if (!ended && std::chrono::steady_clock::now() - began > cap) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      run.killedByTest = true;
      ended = true;
    }
  }
  ::fcntl(out[0], F_SETFL, 0);
  drain();
  ::close(out[0]);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return run;
}

std::string describe(const WatchedRun& run) {
  std::ostringstream text;
  text << "status " << run.status << (run.killedByTest ? " (killed by the test)" : "") << ", "
       << run.seconds << " s (cpu " << run.usage.ru_utime.tv_sec + run.usage.ru_utime.tv_usec / 1e6
       << " user " << run.usage.ru_stime.tv_sec + run.usage.ru_stime.tv_usec / 1e6 << " sys), peak "
       << run.peakDescriptors << " descriptors, " << run.peakMemoryKB << " kB; output:\n"
       << run.output.substr(0, 4000);
  return text.str();
}

// A container for the child programs, the loopback report service (and the
// kit settings service the whole program asks) over HTTPS under
// vendor-style names from one test authority that the children pin.
class Services : public crashlife_test::ChildServices {
 public:
  explicit Services(const std::string& name) : dir_(name) {
    if (!start(dir_.path().string(), "container", {kBundle, kAPIKey, kSettingsHost, kReportsHost}))
      return;
    const std::string& hosts = hostsFile;
    const std::string settings =
        "https://" + std::string(kSettingsHost) + ":" + std::to_string(kit->port());
    env = {"TMPDIR=" + folder("child tmp"), "MORVI_HOSTS_FILE=" + hosts,
           "DozedudezarPinnedRootsFile=" + authority->certificateFile(),
           "SettingsEndpoint=" + settings, "ConfigureEndpoint=" + settings};
    ok = true;
  }

  std::string folder(const std::string& name) const {
    const std::string path = dir_.path().string() + "/" + name;
    fs::create_directories(path);
    return path;
  }
  // The endpoint of the report service, or of whatever listens at `port`.
  static std::string reportsEndpoint(uint16_t port) {
    return "DozedudezarReportsEndpoint=https://" + std::string(kReportsHost) + ":" +
           std::to_string(port);
  }
  std::string stage(const std::string& name) const {
    return container + "/Library/Caches/com.morvi.crash.data/" + kBundle + "/v3/" + name;
  }

  // The report ids of the POSTs the service got, in the order they came.
  std::vector<std::string> postedIds() const {
    std::vector<std::string> ids;
    const std::string path = services::ReportsService::reportsPath(kBundle);
    for (const auto& request : reports->requests()) {
      if (request.method != "POST" || request.path != path) continue;
      std::string id;
      for (const auto& part : request.parts)
        if (part.name == "report_id") id = part.body;
      ids.push_back(id);
    }
    return ids;
  }

  bool ok = false;
  std::vector<std::string> env;

 private:
  morvi_test::ScopedTempDir dir_;
};

size_t visibleEntries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string()[0] != '.') ++n;
  return n;
}

// ---- Packages waiting in prepared -----------------------------------------

// A small package as the reporter leaves one in prepared: a multipart body
// named after its boundary, with the report's id.
void plantPackage(const std::string& prepared, size_t index, std::string* id) {
  char boundary[64];
  std::snprintf(boundary, sizeof boundary, "5EED0000-0000-4000-8000-%012zX", index);
  char text[32];
  std::snprintf(text, sizeof text, "WAITING-%05zu", index);
  *id = text;
  std::ofstream(prepared + "/" + boundary + ".multipartmime", std::ios::binary)
      << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"report_id\"\r\n\r\n"
      << *id << "\r\n--" << boundary
      << "\r\nContent-Disposition: form-data; name=\"api_key\"\r\n\r\n"
      << kAPIKey << "\r\n--" << boundary << "--\r\n";
}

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
  outcome.run =
      runWatched({CRASH_SEND_CHILD, services.container}, env, 1024, std::chrono::seconds(600));
  outcome.posted = services.postedIds();
  EXPECT_TRUE(services.reports->rejections().empty())
      << ::testing::PrintToString(services.reports->rejections());
  EXPECT_EQ(0u, visibleEntries(prepared));
  return outcome;
}

// The lines of `output` that say a descriptor could not be had.
std::vector<std::string> tooManyOpenFiles(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find("Too many open files") != std::string::npos) lines.push_back(line);
  return lines;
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

// ---- An urgent start with many reports in active ---------------------------

// A crash's records as a launch leaves them, its launch started at
// `startedAt`.
void plantReport(const std::string& active, const std::string& id, long startedAt) {
  const fs::path folder = fs::path(active) / id;
  fs::create_directories(folder);
  const std::map<std::string, std::string> records = {
      {"metadata.clsrecord", "{\"identity\":{\"session_id\":\"" + id + "\",\"api_key\":\"" +
                                 kAPIKey + "\",\"started_at\":" + std::to_string(startedAt) +
                                 "}}\n{\"application\":{\"build_version\":\"42\"}}\n"},
      {"binary_images.clsrecord", "{\"load\":{\"path\":\"/app\",\"base\":4096,\"size\":65536}}\n"},
      {"signal.clsrecord",
       "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"name\":\"SIGSEGV\",\"time\":" +
           std::to_string(startedAt + 1) + "}}\n{\"threads\":[{\"stacktrace\":[4096,8192]}]}\n"},
      {"log_a.clsrecord", "{\"log\":{\"time\":1,\"msg\":\"hello\"}}\n"},
      {"sdk.log", "INFO  [start:1] started\n"}};
  for (const auto& [file, text] : records) std::ofstream(folder / file) << text;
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
  const WatchedRun next = runWatched({CRASH_ROAD_CHILD, services.container, "urgent-next"},
                                     answeringEnv, 1024, std::chrono::seconds(150));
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
