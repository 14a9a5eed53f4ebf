// Shared by the tests that run the crash reporter's programs as children
// with many reports and packages waiting: a child run watched through /proc
// (its descriptors and peak memory), its descriptors limited before its
// exec; the loopback services with the child's environment; and reports
// and packages planted as earlier launches leave them.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/reports/ReportsService.h"
#include "tests/crash/ChildServices.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace waiting_test {

namespace fs = std::filesystem;

inline constexpr const char* kSettingsHost = "settings.kit.example";
inline constexpr const char* kReportsHost = "reports.crash.example";
inline constexpr const char* kBundle = "net.morvi.alarm";
inline constexpr const char* kAPIKey = "road0123456789abcdef";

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

inline size_t openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  size_t n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

inline uint64_t peakMemoryKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs `argv` (no shell) with the environment plus `extraEnv`, its
// descriptors limited to `descriptorLimit`, and samples its open
// descriptors and peak memory every millisecond or so until it ends; it is
// killed (SIGKILL) once `cap` has passed.
inline WatchedRun runWatched(const std::vector<std::string>& argv,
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

inline std::string describe(const WatchedRun& run) {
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

inline size_t visibleEntries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string()[0] != '.') ++n;
  return n;
}

// ---- Packages waiting in prepared -----------------------------------------

// A small package as the reporter leaves one in prepared: a multipart body
// named after its boundary, with the report's id.
inline void plantPackage(const std::string& prepared, size_t index, std::string* id) {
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

// The lines of `output` that say a descriptor could not be had.
inline std::vector<std::string> tooManyOpenFiles(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find("Too many open files") != std::string::npos) lines.push_back(line);
  return lines;
}

// ---- An urgent start with many reports in active ---------------------------

// A crash's records as a launch leaves them, its launch started at
// `startedAt`.
inline void plantReport(const std::string& active, const std::string& id, long startedAt) {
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

}  // namespace waiting_test
