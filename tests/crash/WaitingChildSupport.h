// Shared by the tests that run the crash reporter's programs as children
// with many reports and packages waiting: a child run watched through /proc
// (its descriptors and peak memory), its descriptors limited before its
// exec; the loopback services with the child's environment; and reports
// and packages planted as earlier launches leave them.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include "tests/support/WatchedChild.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace waiting_test {

namespace fs = std::filesystem;

inline constexpr const char* kSettingsHost = "settings.kit.example";
inline constexpr const char* kReportsHost = "reports.crash.example";
inline constexpr const char* kBundle = "net.morvi.alarm";
inline constexpr const char* kAPIKey = "road0123456789abcdef";

using watched_child::describe;
using watched_child::openDescriptors;
using watched_child::peakMemoryKB;
using watched_child::runWatched;
using watched_child::WatchedRun;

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

// A loopback service, a container and the environment of the reporter's
// children, its stages made by a first run of the reporting controller
// (crash_send_child), which is given `firstCap` to end.
struct ReporterLaunches {
  ReporterLaunches(const std::string& name, std::chrono::seconds firstCap) : services(name) {
    if (!services.ok) return;
    env = services.env;
    env.push_back(Services::reportsEndpoint(services.reports->port()));
    const WatchedRun first = runWatched({CRASH_SEND_CHILD, services.container}, env, 1024, firstCap);
    ready = WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0;
    if (!ready) ADD_FAILURE() << "the first run: " << describe(first);
  }

  Services services;
  std::vector<std::string> env;
  bool ready = false;
};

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

// The lines of `output` that hold every one of `words`.
inline std::vector<std::string> linesWith(const std::string& output,
                                          const std::vector<std::string>& words) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& word : words) all = all && line.find(word) != std::string::npos;
    if (all) lines.push_back(line);
  }
  return lines;
}

// ---- An urgent start with many reports in active ---------------------------

// A report's id as a launch names its folder.
inline std::string reportId(const char* kind, size_t index) {
  char id[40];
  std::snprintf(id, sizeof id, "%s%026zx", kind, index);
  return id;
}

// The records plantReport() makes, each sent as a part of its own.
inline const std::vector<std::string>& recordNames() {
  static const auto* names =
      new std::vector<std::string>{"binary_images.clsrecord", "log_a.clsrecord",
                                   "metadata.clsrecord", "sdk.log", "signal.clsrecord"};
  return *names;
}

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
