// The kit's user defaults and the crash reporter's launch marker across real
// runs of a program that starts the crash reporter as the app does: what is
// not the app's own in their place (a symbolic link, a hard link, a FIFO, a
// folder holding a file; the kit's folder as a link; the platform's
// preferences the kit migrates its install id from as a link) is never read,
// followed, removed or waited on. It is moved aside whole and named in one
// line, and no outside value reaches a service: neither the settings
// requests (the install id header) nor a crash report's metadata.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/foundation/PropertyList.h"
#include "os/foundation/Value.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/kit/KitSettingsService.h"
#include "services/reports/ReportsService.h"
#include "tests/crash/ChildServices.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

// Named, so that nothing here meets the other road tests in a unity build.
namespace own_files_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHost = "settings.kit.example";
constexpr const char* kReportsHost = "reports.crash.example";
constexpr const char* kBundle = "net.morvi.alarm";
constexpr const char* kAPIKey = "own0123456789abcdef0";
constexpr const char* kInstallKey = "com.dozedudezar.install.uuid";
constexpr const char* kNeedle = "OUTSIDE-INSTALL-NEEDLE";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string needlePlist(const std::string& key) {
  const os::Data bytes =
      os::PropertyList::write(os::Value(os::Dictionary{{key, os::Value(std::string(kNeedle))}}),
                              os::PropertyListFormat::XML);
  return std::string(bytes.begin(), bytes.end());
}

// The lines of `output` that name `path` as the start of what they say of it.
std::vector<std::string> linesNaming(const std::string& output, const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find(path + " is ") != std::string::npos) out.push_back(line);
  return out;
}

// The child's container, the kit settings service and the report service
// over HTTPS under vendor-style names from one test authority the child
// pins; the child inherits the environment that points it at them.
class Road : public crashlife_test::ChildServices {
 public:
  explicit Road(const std::string& name) : dir_(name) {
    if (!start(dir_.path().string(), "container", {kBundle, kAPIKey, kHost, kReportsHost})) return;
    const std::string& hosts = hostsFile;
    setenv("MORVI_HOSTS_FILE", hosts.c_str(), 1);
    setenv("DozedudezarPinnedRootsFile", authority->certificateFile().c_str(), 1);
    setenv("SettingsEndpoint", endpoint(kHost, kit->port()).c_str(), 1);
    setenv("ConfigureEndpoint", endpoint(kHost, kit->port()).c_str(), 1);
    setenv("DozedudezarReportsEndpoint", endpoint(kReportsHost, reports->port()).c_str(), 1);
    ok = true;
  }
  ~Road() {
    for (const char* name : {"MORVI_HOSTS_FILE", "DozedudezarPinnedRootsFile", "SettingsEndpoint",
                             "ConfigureEndpoint", "DozedudezarReportsEndpoint"})
      unsetenv(name);
  }

  morvi_test::ToolResult run(const std::string& mode, const std::string& how = "") const {
    const std::string childTmp = dir_.path().string() + "/child tmp";
    fs::create_directories(childTmp);
    std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + childTmp, CRASH_ROAD_CHILD,
                                     container, mode};
    if (!how.empty()) argv.push_back(how);
    return morvi_test::runTool(argv);
  }
  // The crash reporter's v3 folder under the container ("" before a run
  // made it).
  std::string structure() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(container, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "v3" &&
          it->path().string().find("com.morvi.crash.data") != std::string::npos)
        return it->path().string();
    }
    return "";
  }
  // A folder of the test's own beside the container.
  std::string folder(const std::string& name) const {
    const std::string path = dir_.path().string() + "/" + name;
    fs::create_directories(path);
    return path;
  }

  bool ok = false;

 private:
  morvi_test::ScopedTempDir dir_;
};

// A writer waiting in its open of a FIFO: were the FIFO opened for reading,
// it would wake and hand over `bytes`. Let go (the FIFO wherever it stands
// then) when the object goes.
class WaitingWriter {
 public:
  WaitingWriter(std::string path, std::string bytes) : path_(std::move(path)) {
    thread_ = std::thread([this, bytes] {
      tid_ = ::gettid();
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      woke_ = true;
      (void)!::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    });
    waiting_ = waitFor(
        [&] {
          if (tid_ == 0) return false;
          std::ifstream in("/proc/self/task/" + std::to_string(tid_.load()) + "/syscall");
          long number = -1;
          return static_cast<bool>(in >> number) && number == SYS_openat;
        },
        30);
  }
  ~WaitingWriter() { release({path_}); }
  bool waiting() const { return waiting_; }
  bool woke() const { return woke_; }
  void release(const std::vector<std::string>& places) {
    if (!thread_.joinable()) return;
    for (const std::string& p : places) {
      if (woke_) break;
      const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        waitFor([&] { return woke_.load(); }, 30);
        ::close(fd);
      }
    }
    thread_.join();
  }

 private:
  std::string path_;
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> woke_{false};
  bool waiting_ = false;
};

// Runs `run` while a watchdog lets go of a run held on a FIFO at one of
// `places` (opening it for writing, which gives a waiting reader an end of
// file), once a second after the first minute; `held` tells whether it had
// to.
template <typename Run>
auto runLettingGo(const std::vector<std::string>& places, bool* held, Run run) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  *held = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
    *held = true;
    while (!done) {
      for (const std::string& place : places) {
        const int fd = ::open(place.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return done; });
    }
  });
  auto result = run();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return result;
}

// ---- The kit's user defaults ------------------------------------------------------------

struct DefaultsCase {
  const char* name;
  // The entry made, relative to the container.
  const char* entry;
  enum Kind { Symlink, Hardlink, Fifo, FolderWithFile, FolderLink } kind;
  // The key the outside list holds the needle under.
  const char* key;
};

void PrintTo(const DefaultsCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr const char* kKitFile =
    "Library/Application Support/com.dozedudezar/CLSUserDefaults.plist";
constexpr const char* kKitFolder = "Library/Application Support/com.dozedudezar";

class DozedudezarOwnDefaultsTest : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(DozedudezarOwnDefaultsTest, NoOutsideValueIsSentAndNothingIsRemoved) {
  const DefaultsCase& c = GetParam();
  Road road(std::string("own-defaults-") + c.name);
  ASSERT_TRUE(road.ok);
  const std::string entry = road.container + "/" + c.entry;
  fs::create_directories(fs::path(entry).parent_path());

  // The outside: a property list (in a folder of its own) holding the
  // needle as the install id.
  const std::string outsideFolder = road.folder("outside");
  const std::string outside =
      outsideFolder + "/" +
      (c.kind == DefaultsCase::FolderLink ? std::string("CLSUserDefaults.plist")
                                          : fs::path(c.entry).filename().string());
  const std::string needleList = needlePlist(c.key);
  std::ofstream(outside, std::ios::binary) << needleList;
  std::unique_ptr<WaitingWriter> writer;
  switch (c.kind) {
    case DefaultsCase::Symlink:
      ASSERT_EQ(0, ::symlink(outside.c_str(), entry.c_str())) << std::strerror(errno);
      break;
    case DefaultsCase::Hardlink:
      ASSERT_EQ(0, ::link(outside.c_str(), entry.c_str())) << std::strerror(errno);
      break;
    case DefaultsCase::Fifo:
      ASSERT_EQ(0, ::mkfifo(entry.c_str(), 0600)) << std::strerror(errno);
      writer = std::make_unique<WaitingWriter>(entry, needleList);
      ASSERT_TRUE(writer->waiting()) << "the writer never waited on the FIFO";
      break;
    case DefaultsCase::FolderWithFile:
      fs::create_directories(entry);
      std::ofstream(entry + "/note", std::ios::binary) << needleList;
      break;
    case DefaultsCase::FolderLink:
      ASSERT_EQ(0, ::symlink(outsideFolder.c_str(), entry.c_str())) << std::strerror(errno);
      break;
  }

  // A crashing run (it waits for the kit's settings first), then the run
  // that sends its report.
  const std::vector<std::string> places = {entry, entry + ".moved-aside"};
  bool crashHeld = false, nextHeld = false;
  auto crashed = runLettingGo(places, &crashHeld, [&] { return road.run("crash", "null-write"); });
  const bool fifoOpened = writer && writer->woke();
  if (writer) writer->release(places);
  auto next = runLettingGo(places, &nextHeld, [&] { return road.run("next"); });
  const std::string output = crashed.output + next.output;
  EXPECT_FALSE(fifoOpened) << "the FIFO was opened";
  EXPECT_FALSE(crashHeld) << "the start was held";
  EXPECT_FALSE(nextHeld) << "the next start was held";
  ASSERT_TRUE(WIFSIGNALED(crashed.status)) << crashed.output;
  ASSERT_EQ(0, next.exitCode()) << next.output;

  // Nothing of the outside at the kit service: every install id header
  // there is one of the app's own.
  std::set<std::string> installIDs;
  size_t settingsRequests = 0;
  for (const auto& request : road.kit->requests()) {
    const std::string id = request.header("X-Dozedudezar-Installation-ID");
    if (request.path.find("/settings") != std::string::npos) {
      ++settingsRequests;
      EXPECT_FALSE(id.empty()) << request.path;
    }
    if (!id.empty()) installIDs.insert(id);
    std::string all = request.path + "?" + request.query + "\n" + request.body;
    for (const auto& [name, value] : request.headers) all += "\n" + name + ": " + value;
    for (const auto& part : request.parts) all += "\n" + part.body;
    EXPECT_EQ(std::string::npos, all.find(kNeedle)) << all;
  }
  EXPECT_GE(settingsRequests, 1u);
  EXPECT_EQ(1u, installIDs.size()) << ::testing::PrintToString(installIDs);
  // ... nor at the report service: the report's metadata names the same
  // install id.
  auto stored = road.reports->reports();
  ASSERT_EQ(1u, stored.size()) << output;
  bool metadataSeen = false;
  for (const auto& file : stored.begin()->second.files) {
    EXPECT_EQ(std::string::npos, file.content.find(kNeedle)) << file.fieldName;
    if (file.fieldName == "metadata.clsrecord" && !installIDs.empty()) {
      metadataSeen = true;
      EXPECT_NE(std::string::npos,
                file.content.find("\"install_id\":\"" + *installIDs.begin() + "\""))
          << file.content;
    }
  }
  EXPECT_TRUE(metadataSeen);
  for (const auto& [name, value] : stored.begin()->second.headers)
    EXPECT_EQ(std::string::npos, value.find(kNeedle)) << name;
  EXPECT_EQ(std::string::npos, output.find(kNeedle)) << output;

  // Nothing removed: the outside as it was, the entry whole beside its place.
  EXPECT_EQ(needleList, slurp(outside));
  const std::string aside = entry + ".moved-aside";
  struct stat st {};
  ASSERT_EQ(0, ::lstat(aside.c_str(), &st)) << aside << "\n" << output;
  switch (c.kind) {
    case DefaultsCase::Symlink:
      EXPECT_EQ(outside, fs::read_symlink(aside).string());
      break;
    case DefaultsCase::Hardlink:
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(2u, st.st_nlink);
      EXPECT_TRUE(fs::equivalent(aside, outside));
      break;
    case DefaultsCase::Fifo:
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      break;
    case DefaultsCase::FolderWithFile:
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(needleList, slurp(aside + "/note"));
      break;
    case DefaultsCase::FolderLink:
      EXPECT_EQ(outsideFolder, fs::read_symlink(aside).string());
      break;
  }
  // The outside folder holds what it held.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outsideFolder)) names.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{fs::path(outside).filename()}, names);

  // One line names the entry, as it moved aside.
  const std::vector<std::string> naming = linesNaming(output, entry);
  ASSERT_EQ(1u, naming.size()) << output;
  EXPECT_NE(std::string::npos, naming[0].find("moved aside to " + aside)) << naming[0];
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DozedudezarOwnDefaultsTest,
    ::testing::Values(DefaultsCase{"symlink", kKitFile, DefaultsCase::Symlink, kInstallKey},
                      DefaultsCase{"hardlink", kKitFile, DefaultsCase::Hardlink, kInstallKey},
                      DefaultsCase{"fifo", kKitFile, DefaultsCase::Fifo, kInstallKey},
                      DefaultsCase{"folder", kKitFile, DefaultsCase::FolderWithFile, kInstallKey},
                      DefaultsCase{"folderlink", kKitFolder, DefaultsCase::FolderLink, kInstallKey},
                      DefaultsCase{"platformpreferences",
                                   "Library/Preferences/net.morvi.alarm.plist",
                                   DefaultsCase::Symlink, kInstallKey}),
    [](const ::testing::TestParamInfo<DefaultsCase>& info) {
      return std::string(info.param.name);
    });

// ---- The crash reporter's launch marker -------------------------------------------------

struct MarkerCase {
  const char* name;
  enum Kind { FolderWithFile, Symlink, Hardlink } kind;
  // Every usual moved-aside name (".moved-aside", "-2" ... "-999") taken.
  bool namesTaken = false;
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
  *os << c.name;
}

class DozedudezarOwnLaunchMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(DozedudezarOwnLaunchMarkerTest, WhatIsNotTheReportersOwnIsNotRemoved) {
  const MarkerCase& c = GetParam();
  Road road(std::string("own-marker-") + c.name);
  ASSERT_TRUE(road.ok);
  // A first run makes the reporter's folders.
  auto first = road.run("crash", "null-write");
  ASSERT_TRUE(WIFSIGNALED(first.status)) << first.output;
  const std::string v3 = road.structure();
  ASSERT_FALSE(v3.empty()) << first.output;
  const std::string marker = v3 + "/launchmarker";
  ASSERT_FALSE(fs::exists(fs::symlink_status(marker))) << "the first run's marker stayed";

  const std::string outside = road.folder("outside") + "/kept";
  std::ofstream(outside) << "the user's own";
  switch (c.kind) {
    case MarkerCase::FolderWithFile:
      fs::create_directories(marker);
      std::ofstream(marker + "/note") << "a note of the user's";
      break;
    case MarkerCase::Symlink:
      ASSERT_EQ(0, ::symlink(outside.c_str(), marker.c_str()));
      break;
    case MarkerCase::Hardlink:
      ASSERT_EQ(0, ::link(outside.c_str(), marker.c_str()));
      break;
  }
  if (c.namesTaken) {
    std::ofstream(marker + ".moved-aside") << "taken";
    for (int n = 2; n <= 999; ++n)
      std::ofstream(marker + ".moved-aside-" + std::to_string(n)) << "taken";
  }

  // The next launch (it passes its first main-queue turn, where the marker
  // is removed, then dies).
  auto run = road.run("crash", "null-write");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;

  // The entry and what it holds are still there, beside the marker's place.
  EXPECT_EQ("the user's own", slurp(outside));
  const std::string aside = marker + (c.namesTaken ? ".moved-aside-1000" : ".moved-aside");
  struct stat st {};
  ASSERT_EQ(0, ::lstat(aside.c_str(), &st)) << run.output;
  switch (c.kind) {
    case MarkerCase::FolderWithFile:
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ("a note of the user's", slurp(aside + "/note"));
      break;
    case MarkerCase::Symlink:
      EXPECT_EQ(outside, fs::read_symlink(aside).string());
      break;
    case MarkerCase::Hardlink:
      EXPECT_EQ(2u, fs::hard_link_count(outside)) << "the outside file lost its other name";
      EXPECT_TRUE(fs::equivalent(aside, outside));
      break;
  }
  // The reporter's own marker came and went.
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker))) << run.output;

  const std::vector<std::string> naming = linesNaming(run.output, marker);
  ASSERT_EQ(1u, naming.size()) << run.output;
  EXPECT_NE(std::string::npos, naming[0].find("moved aside to " + aside)) << naming[0];
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DozedudezarOwnLaunchMarkerTest,
    ::testing::Values(MarkerCase{"folder", MarkerCase::FolderWithFile},
                      MarkerCase{"symlink", MarkerCase::Symlink},
                      MarkerCase{"hardlink", MarkerCase::Hardlink},
                      MarkerCase{"symlink_names_taken", MarkerCase::Symlink, true}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace own_files_test
