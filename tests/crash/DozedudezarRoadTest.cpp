// The crash reporter's whole road across real processes: a program started
// through the kit framework crashes; its next run hands the report to a
// delegate that answers submit, symbolicates, packages and uploads it over
// HTTPS to the loopback report service (its authority pinned), tells the
// measurement engine's stand-in and the event analytics kit. A program that
// dies before its first main-queue turn gets its report packaged before the
// next start returns. python3's email, gzip and json read what was sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/CLSConstants.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Value.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/kit/KitSettingsService.h"
#include "services/reports/ReportsService.h"
#include "tests/crash/ChildServices.h"
#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRoadSettingsHost = "settings.kit.example";
constexpr const char* kRoadReportsHost = "reports.crash.example";
constexpr const char* kRoadBundle = "net.morvi.alarm";
constexpr const char* kRoadAPIKey = "road0123456789abcdef";

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The container of the child program, the kit settings service (whose
// document turns on the crash event to the measurement engine) and the
// report service, both over HTTPS under vendor-style names from one test
// authority that the child pins. The environment the child inherits points
// it at them.
class Road : public crashlife_test::ChildServices {
 public:
  // The container is the folder `containerName` in the test's own folder.
  explicit Road(const std::string& name, const std::string& containerName = "container")
      : dir_(name) {
    if (!start(dir_.path().string(), containerName,
               {kRoadBundle, kRoadAPIKey, kRoadSettingsHost, kRoadReportsHost,
                R"({"features":{"rudivoze_dozedudezar_enabled":true}})"}))
      return;
    const std::string& hosts = hostsFile;
    setenv("MORVI_HOSTS_FILE", hosts.c_str(), 1);
    setenv("DozedudezarPinnedRootsFile", authority->certificateFile().c_str(), 1);
    setenv("SettingsEndpoint", endpoint(kRoadSettingsHost, kit->port()).c_str(), 1);
    setenv("ConfigureEndpoint", endpoint(kRoadSettingsHost, kit->port()).c_str(), 1);
    setenv("DozedudezarReportsEndpoint", endpoint(kRoadReportsHost, reports->port()).c_str(), 1);
    ok = true;
  }
  ~Road() {
    for (const char* name : {"MORVI_HOSTS_FILE", "DozedudezarPinnedRootsFile", "SettingsEndpoint",
                             "ConfigureEndpoint", "DozedudezarReportsEndpoint"})
      unsetenv(name);
  }

  morvi_test::ToolResult run(const std::string& mode, const std::string& how = "") const {
    // The child's temporary files (a download it was reading when it
    // crashed) stay inside this test's folder, removed with it.
    const std::string childTmp = dir_.path().string() + "/child tmp";
    fs::create_directories(childTmp);
    std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + childTmp, CRASH_ROAD_CHILD,
                                     container, mode};
    if (!how.empty()) argv.push_back(how);
    return morvi_test::runTool(argv);
  }
  // The crash reporter's stage folder, found under the container.
  std::string stage(const std::string& name) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(container, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == name && it->path().parent_path().filename() == "v3" &&
          it->path().string().find("com.morvi.crash.data") != std::string::npos)
        return it->path().string();
    }
    return "";
  }
  // A crashing run (a null write) and the one launch folder it left in
  // active; empty, the failure recorded, when it did not crash so.
  fs::path crashedLaunch() const {
    auto crashed = run("crash", "null-write");
    EXPECT_TRUE(WIFSIGNALED(crashed.status)) << crashed.output;
    if (!WIFSIGNALED(crashed.status)) return {};
    fs::path launch = onlyLaunch();
    EXPECT_FALSE(launch.empty()) << crashed.output;
    return launch;
  }
  // The one launch folder a crashing run left in active (empty when there
  // is not exactly one).
  fs::path onlyLaunch() const {
    const std::string active = stage("active");
    if (active.empty()) return {};
    const std::vector<fs::path> launches = entries(active);
    return launches.size() == 1 ? launches[0] : fs::path();
  }
  std::vector<fs::path> entries(const std::string& dir) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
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

// python3's reading of a package file: every part through `email`, gzip
// parts through `gzip`, every line of a record file through `json`; the key
// files folded into their final entries (compacted first, then the
// incremental lines; keys and values hex-decoded). Prints one JSON object:
// {"fields": {...}, "files": {name: {"filename", "type", "content"}},
//  "user_keys": {...}, "internal_keys": {...}}.
nlohmann::json judgePackageFile(const std::string& path, std::string* failure) {
  static const std::string script = std::string(crashlife_test::kPythonReadPackage) + R"PY(
import sys, json, gzip
msg = read_package(sys.argv[1])
assert msg.is_multipart()
fields, files = {}, {}
for part in msg.iter_parts():
    name = part.get_param("name", header="content-disposition")
    filename = part.get_filename()
    data = part.get_payload(decode=True)
    if filename is None:
        fields[name] = data.decode()
        continue
    kind = part.get_content_type()
    if kind == "application/x-gzip":
        data = gzip.decompress(data)
    text = data.decode("utf-8")
    if name.endswith(".clsrecord"):
        for line in text.splitlines():
            assert isinstance(json.loads(line), dict), (name, line)
    files[name] = {"filename": filename, "type": kind, "content": text}
def fold(prefix):
    out = {}
    for suffix in ("compacted", "incremental"):
        name = prefix + "_" + suffix + "_kv.clsrecord"
        if name not in files: continue
        for line in files[name]["content"].splitlines():
            section = json.loads(line)
            entries = section["kv"]
            for entry in entries if isinstance(entries, list) else [entries]:
                key = bytes.fromhex(entry["key"]).decode()
                value = entry.get("value")
                if value is None: out.pop(key, None)
                else: out[key] = bytes.fromhex(value).decode()
    return out
print(json.dumps({"fields": fields, "files": files, "user_keys": fold("user"),
                  "internal_keys": fold("internal")}))
)PY";
  auto result = morvi_test::runPython(script, {path});
  if (result.exitCode() != 0) {
    if (failure) *failure = result.output;
    return nullptr;
  }
  return nlohmann::json::parse(result.output, nullptr, false);
}

// python3's reading of the event analytics kit's files under `root`: the
// time (milliseconds) of every "app_crashed" line, in plain, gzip or package
// files.
std::string appCrashedTimes(const std::string& root) {
  static const std::string script = std::string(crashlife_test::kPythonReadPackage) + R"PY(
import sys, os, gzip
times = []
def lines(data):
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    for line in data.decode("utf-8", "replace").splitlines():
        cells = line.split("\t")
        if len(cells) > 1 and cells[1] == "app_crashed":
            times.append(int(cells[0]))
for folder, _, names in os.walk(sys.argv[1]):
    if "events" not in folder.split(os.sep): continue
    for name in names:
        data = open(os.path.join(folder, name), "rb").read()
        if name.endswith(".multipartmime"):
            for part in read_package(os.path.join(folder, name)).iter_parts():
                if part.get_filename(): lines(part.get_payload(decode=True))
        else:
            lines(data)
print(sorted(set(times)))
)PY";
  auto result = morvi_test::runPython(script, {root});
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

// The crash time (seconds) of a signal record text.
std::optional<int64_t> signalTime(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object() && json.contains("signal") && json["signal"].contains("time"))
      return json["signal"]["time"].get<int64_t>();
  }
  return std::nullopt;
}

// The lines of `output` that name the file `file` of the report folder `id`
// (not its compressed or symbolicated companions).
std::vector<std::string> linesNaming(const std::string& output, const std::string& id,
                                     const std::string& file) {
  const std::regex names("/" + id + "/" + std::regex_replace(file, std::regex("\\."), "\\.") +
                         "(?![.\\w])");
  std::vector<std::string> naming;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, names)) naming.push_back(line);
  return naming;
}

struct CrashCase {
  const char* how;
  int signal;                // what the child dies of
  const char* symbolicated;  // the symbolicated file that names the function
  const char* function;      // the crashing function, as named there
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.how;
}

class DozedudezarChildTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(DozedudezarChildTest, TheNextRunUploadsTheCrashOnceWithEverythingItRecorded) {
  const CrashCase& c = GetParam();
  Road road(std::string("crash-road-") + c.how);
  ASSERT_TRUE(road.ok);

  // The crashing run.
  auto crashed = road.run("crash", c.how);
  ASSERT_TRUE(WIFSIGNALED(crashed.status)) << crashed.exitCode() << " " << crashed.output;
  EXPECT_EQ(c.signal, WTERMSIG(crashed.status)) << crashed.output;
  const std::string active = road.stage("active");
  ASSERT_FALSE(active.empty());
  // The marker went with the first main-queue turn: the next run is not
  // urgent.
  EXPECT_FALSE(fs::exists(fs::path(active).parent_path() / "launchmarker"));
  auto launches = road.entries(active);
  ASSERT_EQ(1u, launches.size());
  const std::string id = launches[0].filename();
  std::map<std::string, std::string> recorded;  // every non-empty file
  for (const auto& file : road.entries(launches[0]))
    if (fs::file_size(file) > 0) recorded[file.filename()] = readWhole(file);
  for (const char* name :
       {"metadata.clsrecord", "binary_images.clsrecord", "signal.clsrecord", "log_a.clsrecord",
        "sdk.log", "internal_incremental_kv.clsrecord", "user_incremental_kv.clsrecord"})
    EXPECT_TRUE(recorded.count(name)) << name;
  const std::optional<int64_t> crashTime = signalTime(recorded["signal.clsrecord"]);
  ASSERT_TRUE(crashTime);
  const std::string crashMilliseconds = std::to_string(*crashTime * 1000);

  // The next run.
  auto next = road.run("next");
  ASSERT_EQ(0, next.exitCode()) << next.output;
  EXPECT_NE(std::string::npos, next.output.find("report " + id + " crash\n")) << next.output;
  EXPECT_NE(std::string::npos, next.output.find("stages: active 1 processing 0 prepared 0\n"))
      << next.output;
  // The measurement engine's stand-in got the crash event, once.
  std::regex eventLine("event ([^ ]+) ([^ ]+) ([^\n]+)\n");
  std::vector<std::string> events;
  for (std::sregex_iterator it(next.output.begin(), next.output.end(), eventLine), end; it != end;
       ++it)
    events.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  EXPECT_EQ(std::vector<std::string>{"clx _ae " + crashMilliseconds}, events) << next.output;
  // The event analytics kit wrote the crash with its date.
  EXPECT_EQ("[" + crashMilliseconds + "]\n", appCrashedTimes(road.container)) << next.output;

  // The service stored it once.
  auto stored = road.reports->reports();
  ASSERT_EQ(1u, stored.size()) << ::testing::PrintToString(road.reports->rejections());
  ASSERT_TRUE(stored.count(id));
  EXPECT_EQ(1u, stored[id].uploads) << next.output << road.reports->requestCount();
  EXPECT_EQ(kRoadAPIKey, stored[id].apiKey);

  // The package as the controller made it, read by python3.
  auto captured = road.entries(road.container + "/captured");
  ASSERT_EQ(1u, captured.size());
  std::string failure;
  const nlohmann::json package = judgePackageFile(captured[0], &failure);
  ASSERT_TRUE(package.is_object()) << failure;
  EXPECT_EQ(id, package["fields"]["report_id"]);
  EXPECT_EQ(kRoadAPIKey, package["fields"]["api_key"]);
  const auto& files = package["files"];
  for (const auto& [name, content] : recorded) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(files.contains(name));
    EXPECT_EQ("application/x-gzip", files[name]["type"]);
    EXPECT_EQ(name + ".gz", files[name]["filename"]);
    // The key files took the delegate's writes; the others are as recorded.
    if (name.find("_kv.clsrecord") == std::string::npos) {
      EXPECT_EQ(content, files[name]["content"]);
    }
  }
  // What the service stored is that package.
  std::map<std::string, std::string> storedFiles;
  for (const auto& f : stored[id].files) storedFiles[f.fieldName] = f.content;
  std::map<std::string, std::string> packagedFiles;
  for (const auto& [name, file] : files.items()) packagedFiles[name] = file["content"];
  EXPECT_EQ(packagedFiles, storedFiles);

  // The symbolicated file names the crashing function.
  ASSERT_TRUE(files.contains(c.symbolicated)) << files.dump();
  const std::string symbolicated = files[c.symbolicated]["content"];
  EXPECT_NE(std::string::npos, symbolicated.find("\"symbol\":\"" + std::string(c.function) + "\""))
      << symbolicated;

  // Keys and identity: the interface's (crashing run) and the delegate's
  // report (next run); nothing of the prefetched copy.
  const std::string prefix = kCLSInternalKeyPrefix;
  EXPECT_EQ((nlohmann::json{{"alarm-state", "armed"},
                            {"alarm-count", "3"},
                            {"delegate-note", "set by the delegate"}}),
            package["user_keys"])
      << next.output;
  const auto& internal = package["internal_keys"];
  EXPECT_EQ("user-7", internal.value(prefix + "user-id", ""));
  EXPECT_EQ("Delegate Name", internal.value(prefix + "user-name", ""));
  EXPECT_EQ("owner@example.org", internal.value(prefix + "user-email", ""));
  EXPECT_TRUE(internal.contains(prefix + "kit-start-time"));
  EXPECT_TRUE(internal.contains(prefix + "first-run-loop-time"));
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, DozedudezarChildTest,
    ::testing::Values(CrashCase{"trap", SIGILL, "signal.clsrecord.symbolicated",
                                "Dozedudezar::crash()"},
                      CrashCase{"null-write", SIGSEGV, "signal.clsrecord.symbolicated",
                                "crashroad::writeThroughNull()"},
                      CrashCase{"exception", SIGABRT, "exception.clsrecord.symbolicated",
                                "crashroad::throwUncaught()"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      std::string name = info.param.how;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

// A record the crash cut short (its last line partial), or record files with
// damaged lines, are uploaded once at the next launch and accepted: the
// service reads them as the reporter does, skipping what does not parse.
TEST(DozedudezarCutRecordTest, ARecordCutAtAnyPointIsUploadedOnceAndAccepted) {
  struct Case {
    const char* what;
    const char* file;
    double cutAt;          // fraction of the file kept; 1: kept whole
    const char* appended;  // then this is appended
  } cases[] = {
      {"signal cut inside its second line", "signal.clsrecord", 0.0, nullptr},
      {"signal cut half way", "signal.clsrecord", 0.5, nullptr},
      {"signal cut near its end", "signal.clsrecord", 0.98, nullptr},
      {"garbage in the metadata", "metadata.clsrecord", 1.0, "not json at all\n{\"cut\":"},
      {"garbage in the images", "binary_images.clsrecord", 1.0, "\x01\x02\xff\n[1,2,3]\n{\"lo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Road road(std::string("crash-road-cut"));
    ASSERT_TRUE(road.ok);
    const fs::path launch = road.crashedLaunch();
    ASSERT_FALSE(launch.empty());
    const std::string id = launch.filename();
    const std::string path = (launch / c.file).string();
    std::string content = readWhole(path);
    ASSERT_FALSE(content.empty());
    if (c.cutAt < 1.0) {
      // Inside a line after the first (the signal section stays whole, so
      // the report is a crash): never right after a line feed.
      const size_t firstLine = content.find('\n');
      ASSERT_NE(std::string::npos, firstLine);
      size_t keep = std::max(firstLine + 8, static_cast<size_t>(content.size() * c.cutAt));
      while (keep > 1 && content[keep - 1] == '\n') --keep;
      content.resize(keep);
    }
    if (c.appended) content += c.appended;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;

    auto next = road.run("next");
    ASSERT_EQ(0, next.exitCode()) << next.output;
    EXPECT_NE(std::string::npos, next.output.find("stages: active 1 processing 0 prepared 0\n"))
        << next.output;
    EXPECT_TRUE(road.reports->rejections().empty())
        << ::testing::PrintToString(road.reports->rejections());
    auto stored = road.reports->reports();
    ASSERT_EQ(1u, stored.size());
    ASSERT_TRUE(stored.count(id));
    EXPECT_EQ(1u, stored[id].uploads);
    bool found = false;
    for (const auto& f : stored[id].files) {
      if (f.fieldName != c.file) continue;
      found = true;
      EXPECT_EQ(content, f.content);
      EXPECT_TRUE(f.reading.cutLastLine);
    }
    EXPECT_TRUE(found) << c.file;
    // Sent once: a later launch finds nothing left to send.
    auto later = road.run("next");
    EXPECT_EQ(1u, road.reports->reports()[id].uploads) << later.output;
  }
}

TEST(DozedudezarUrgentChildTest, ADeathBeforeTheFirstMainQueueTurnIsPackagedBeforeStartReturns) {
  Road road("crash-road-urgent");
  ASSERT_TRUE(road.ok);
  auto early = road.run("early");
  ASSERT_TRUE(WIFSIGNALED(early.status)) << early.output;
  EXPECT_EQ(SIGSEGV, WTERMSIG(early.status));
  const std::string active = road.stage("active");
  ASSERT_FALSE(active.empty());
  EXPECT_TRUE(fs::exists(fs::path(active).parent_path() / "launchmarker"));
  auto launches = road.entries(active);
  ASSERT_EQ(1u, launches.size());
  const std::string id = launches[0].filename();

  auto next = road.run("urgent-next");
  ASSERT_EQ(0, next.exitCode()) << next.output;
  // When the start returned the earlier report had left active and
  // processing: it was symbolicated and packaged on the starting thread.
  std::smatch after;
  ASSERT_TRUE(std::regex_search(next.output, after,
                                std::regex("after start: active (\\d+) processing (\\d+) "
                                           "prepared (\\d+)\n")))
      << next.output;
  EXPECT_EQ("1", after[1].str());
  EXPECT_EQ("0", after[2].str());
  EXPECT_NE(std::string::npos, next.output.find("stages: active 1 processing 0 prepared 0\n"))
      << next.output;
  auto stored = road.reports->reports();
  ASSERT_TRUE(stored.count(id)) << ::testing::PrintToString(road.reports->rejections());
  EXPECT_EQ(1u, stored[id].uploads);
  std::set<std::string> names;
  for (const auto& f : stored[id].files) names.insert(f.fieldName);
  EXPECT_TRUE(names.count("signal.clsrecord.symbolicated"));
  // This run's own marker went with its first main-queue turn.
  EXPECT_FALSE(fs::exists(fs::path(active).parent_path() / "launchmarker"));
}

// A program that dies right after every start returns, five launches in a
// row: the launch marker makes each start after the first urgent, and an
// urgent start sends the report of the launch before it synchronously, so
// every report reaches the service during the loop, once, and none is sent
// again at a later launch. When the first send is refused (503) or not
// answered within its 2-second timeout, that start is held no longer than
// the timeout, and the kept report goes once, at the first launch that
// lives to its first main-queue turn.
struct CrashLoopCase {
  const char* name;
  std::optional<services::ServiceFault> firstSend;  // the fault of the first upload
};

void PrintTo(const CrashLoopCase& c, std::ostream* os) {
  *os << c.name;
}

class DozedudezarCrashLoopTest : public ::testing::TestWithParam<CrashLoopCase> {};

TEST_P(DozedudezarCrashLoopTest, EveryReportReachesTheServiceOnceAndNoneIsSentAgain) {
  const CrashLoopCase& c = GetParam();
  Road road(std::string("crash-road-loop-") + c.name);
  ASSERT_TRUE(road.ok);
  if (c.firstSend) road.reports->injectFault(*c.firstSend);
  const std::string reportsPath = services::ReportsService::reportsPath(kRoadBundle);
  auto posts = [&] {
    size_t n = 0;
    for (const auto& request : road.reports->requests())
      n += request.method == "POST" && request.path == reportsPath;
    return n;
  };
  // Every stored report, each stored once.
  auto storedOnce = [&] {
    std::set<std::string> ids;
    for (const auto& [id, report] : road.reports->reports()) {
      ids.insert(id);
      EXPECT_EQ(1u, report.uploads) << id;
    }
    return ids;
  };

  std::vector<std::string> ids;  // each launch's report
  for (int launch = 1; launch <= 5; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    auto run = road.run("early");
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
    ASSERT_EQ(SIGSEGV, WTERMSIG(run.status)) << run.output;
    std::smatch took;
    ASSERT_TRUE(std::regex_search(run.output, took, std::regex("start took (\\d+) ms\n")))
        << run.output;
    const long milliseconds = std::stol(took[1].str());
    // The start waits for the send, and never longer than its timeout (and
    // the start's own work).
    EXPECT_LT(milliseconds, 6000) << run.output;
    if (launch == 2 && c.firstSend && c.firstSend->delaySeconds > 0) {
      EXPECT_GE(milliseconds, 1900) << run.output;
    }
    // The earlier report left active before this launch died.
    const std::string active = road.stage("active");
    ASSERT_FALSE(active.empty());
    auto launches = road.entries(active);
    ASSERT_EQ(1u, launches.size()) << run.output;
    ids.push_back(launches[0].filename());
    std::set<std::string> expected(ids.begin(), ids.end() - 1);
    if (c.firstSend) expected.erase(ids[0]);
    EXPECT_EQ(expected, storedOnce()) << run.output;
  }
  // One send for each report but the last, the refused one included.
  EXPECT_EQ(ids.size() - 1, posts());
  const size_t refused = c.firstSend ? 1 : 0;

  // A launch that lives sends the last report, and the kept one, once.
  auto later = road.run("urgent-next");
  ASSERT_EQ(0, later.exitCode()) << later.output;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), storedOnce()) << later.output;
  EXPECT_EQ(ids.size() + refused, posts());
  // Nothing is left to send: the next launch sends nothing again.
  auto again = road.run("next");
  ASSERT_EQ(0, again.exitCode()) << again.output;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), storedOnce()) << again.output;
  EXPECT_EQ(ids.size() + refused, posts());
}

INSTANTIATE_TEST_SUITE_P(
    Service, DozedudezarCrashLoopTest,
    ::testing::Values(CrashLoopCase{"answers", std::nullopt},
                      CrashLoopCase{"refuses", services::ServiceFault{503}},
                      // Holds the answer far past the timeout, then drops
                      // the connection: nothing is stored.
                      CrashLoopCase{"silent", services::ServiceFault{0, std::nullopt, 30, true}}),
    [](const ::testing::TestParamInfo<CrashLoopCase>& info) {
      return std::string(info.param.name);
    });

// Two processes of the program share one reports folder and crash together,
// each started while the other lives, six rounds in a row; after each round
// a run sends what they left. Neither takes the other's live folder for an
// earlier launch's: every crash reaches the service once.
TEST(DozedudezarSharedFolderTest, TwoProcessesCrashingTogetherEachDeliverTheirCrashOnce) {
  Road road("crash-road-shared");
  ASSERT_TRUE(road.ok);
  auto readyRuns = [](const std::string& gate) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(gate, ec))
      n += entry.path().filename().string().rfind("ready-", 0) == 0;
    return n;
  };
  std::vector<std::string> launches;
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string gate = road.folder("gate-" + std::to_string(round));
    morvi_test::ToolResult first, second;
    std::thread firstRun([&] { first = road.run("crash-on-go", gate); });
    // The second starts once the first lives with its folder set up.
    const bool firstReady =
        os::dispatch::waitUntil([&] { return readyRuns(gate) >= 1; }, crashlife_test::kIOCap * 4);
    std::thread secondRun;
    bool bothReady = false;
    if (firstReady) {
      secondRun = std::thread([&] { second = road.run("crash-on-go", gate); });
      bothReady =
          os::dispatch::waitUntil([&] { return readyRuns(gate) >= 2; }, crashlife_test::kIOCap * 4);
    }
    std::ofstream(gate + "/go") << "go\n";
    firstRun.join();
    if (secondRun.joinable()) secondRun.join();
    ASSERT_TRUE(bothReady) << first.output << "\n----\n" << second.output;
    for (const auto* run : {&first, &second}) {
      ASSERT_TRUE(WIFSIGNALED(run->status)) << run->output;
      EXPECT_EQ(SIGSEGV, WTERMSIG(run->status)) << run->output;
      std::smatch launch;
      ASSERT_TRUE(std::regex_search(run->output, launch, std::regex("launch ([0-9a-f]+)\n")))
          << run->output;
      launches.push_back(launch[1].str());
    }
    auto next = road.run("next");
    ASSERT_EQ(0, next.exitCode()) << next.output;
  }

  const std::set<std::string> crashed(launches.begin(), launches.end());
  ASSERT_EQ(12u, crashed.size());
  auto stored = road.reports->reports();
  std::set<std::string> delivered;
  for (const auto& [id, report] : stored) {
    delivered.insert(id);
    EXPECT_EQ(1u, report.uploads) << id;
    // The crash itself arrived: the signal record with its section.
    bool signal = false;
    for (const auto& file : report.files)
      signal |= file.fieldName == "signal.clsrecord" &&
                file.content.find("\"signal\":") != std::string::npos;
    EXPECT_TRUE(signal) << id;
  }
  EXPECT_EQ(crashed, delivered) << ::testing::PrintToString(road.reports->rejections());
}

// A record cut in half, or one filled with random bytes: the next run names
// it on the console in one line that says what is wrong with it, sends it as
// it is, and the rest of the report with it, once.
TEST(DozedudezarDamagedRecordTest, ADamagedRecordIsNamedInOneLineAndTheReportGoesOnce) {
  struct Case {
    const char* what;
    const char* file;
    bool halved;       // else random bytes
    const char* says;  // what the line says is wrong
  } cases[] = {
      {"a halved crash record", "signal.clsrecord", true, "cut short"},
      {"a crash record of random bytes", "signal.clsrecord", false, "nothing in it reads"},
      {"a log record of random bytes", "log_a.clsrecord", false, "nothing in it reads"},
  };
  std::mt19937 noise(20231);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Road road("crash-road-damaged");
    ASSERT_TRUE(road.ok);
    const fs::path launch = road.crashedLaunch();
    ASSERT_FALSE(launch.empty());
    const std::string id = launch.filename();
    const std::string path = (launch / c.file).string();
    std::string content = readWhole(path);
    ASSERT_GT(content.size(), 16u);
    if (c.halved) {
      // Never right after a line feed: the cut leaves a part of a line.
      size_t keep = content.size() / 2;
      while (keep > 1 && content[keep - 1] == '\n') --keep;
      content.resize(keep);
    } else {
      content.resize(700);
      for (char& byte : content) byte = static_cast<char>(noise() & 0xff);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;

    auto next = road.run("next");
    ASSERT_EQ(0, next.exitCode()) << next.output;
    const std::vector<std::string> naming = linesNaming(next.output, id, c.file);
    ASSERT_EQ(1u, naming.size()) << next.output;
    EXPECT_NE(std::string::npos, naming[0].find("damaged")) << naming[0];
    EXPECT_NE(std::string::npos, naming[0].find(c.says)) << naming[0];

    auto stored = road.reports->reports();
    ASSERT_EQ(1u, stored.size()) << ::testing::PrintToString(road.reports->rejections());
    ASSERT_TRUE(stored.count(id));
    EXPECT_EQ(1u, stored[id].uploads);
    std::map<std::string, std::string> files;
    for (const auto& f : stored[id].files) files[f.fieldName] = f.content;
    ASSERT_TRUE(files.count(c.file)) << next.output;
    EXPECT_EQ(content, files[c.file]);
    for (const char* name : {"metadata.clsrecord", "binary_images.clsrecord", "sdk.log",
                             "user_incremental_kv.clsrecord"})
      EXPECT_TRUE(files.count(name)) << name;
    if (std::string(c.file) != "signal.clsrecord") {
      EXPECT_TRUE(files.count("signal.clsrecord"));
      EXPECT_TRUE(files.count("signal.clsrecord.symbolicated"));
    }
    auto later = road.run("next");
    EXPECT_EQ(1u, road.reports->reports()[id].uploads) << later.output;
  }
}

// A data folder whose name holds bytes that are not UTF-8 (\xff\xfe): every
// line the crash reporter says, in the crashing run and in the next one with
// damaged records to name, is strict UTF-8, the folder's stray bytes shown
// as \xNN. python3 judges the lines; the crash
// still reaches the service.
TEST(DozedudezarDataFolderBytesTest, TheCrashReportersLinesAreStrictUTF8) {
  Road road("crash-road-bytes", "data\xff\xfe");
  ASSERT_TRUE(road.ok);
  auto crashed = road.run("crash", "null-write");
  ASSERT_TRUE(WIFSIGNALED(crashed.status)) << crashed.output;
  const fs::path launch = road.onlyLaunch();
  ASSERT_FALSE(launch.empty());
  const std::string id = launch.filename();
  // Records to name: a halved crash record, images of random bytes.
  const std::string signal = (launch / "signal.clsrecord").string();
  std::string content = readWhole(signal);
  size_t keep = content.size() / 2;
  while (keep > 1 && content[keep - 1] == '\n') --keep;
  content.resize(keep);
  std::ofstream(signal, std::ios::binary | std::ios::trunc) << content;
  std::ofstream(launch / "binary_images.clsrecord", std::ios::binary | std::ios::trunc)
      << std::string("\xff\xfe\x01{\n\x80", 7);
  auto next = road.run("next");
  ASSERT_EQ(0, next.exitCode()) << next.output;

  static const std::string judge = R"PY(
import sys
prefixes = (b"[Dozedudezar", b"[FileManager]", b"[Client]", b"[Zodirovide")
lines, escaped, bad = 0, 0, []
for line in sys.stdin.buffer.read().split(b"\n"):
    if not line.startswith(prefixes): continue
    lines += 1
    try:
        text = line.decode("utf-8", "strict")
    except UnicodeDecodeError as e:
        bad.append(repr(line))
        continue
    if "data\\xff\\xfe" in text: escaped += 1
print(lines, escaped)
for b in bad: print(b)
)PY";
  for (const auto* run : {&crashed, &next}) {
    auto judged = morvi_test::runPython(judge, {}, run->output);
    ASSERT_EQ(0, judged.exitCode()) << judged.output;
    std::istringstream in(judged.output);
    size_t lines = 0, escaped = 0;
    in >> lines >> escaped;
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("\n", rest) << "lines that are not UTF-8:" << rest;
    if (run == &next) {
      EXPECT_GT(lines, 0u) << run->output;
      // The damaged records' lines name the folder.
      EXPECT_GE(escaped, 2u) << run->output;
    }
  }
  auto stored = road.reports->reports();
  ASSERT_TRUE(stored.count(id)) << ::testing::PrintToString(road.reports->rejections());
  EXPECT_EQ(1u, stored[id].uploads);
}

// Something other than a regular file in a record's place after the crash:
// a symbolic link to a file outside the reports folder (which holds a
// secret that reads as a record), a FIFO no one writes to, a folder. The
// next run names it in one line that says what it is, reads nothing
// through it and writes nothing through it (the delegate writes its keys
// into the user key record, which is made anew in the link's place), never
// opens the FIFO for reading (a watcher
// that finds a reader on it lets the reader go and tells), and sends the
// rest of the report once without it.
TEST(DozedudezarNotAFileRecordTest, ALinkAFIFOOrAFolderInARecordsPlaceIsNamedNotReadNorSent) {
  struct Case {
    const char* what;
    const char* file;
    const char* kind;  // what the line says it is
  } cases[] = {
      {"the signal record a link outside", "signal.clsrecord", "a symbolic link"},
      {"the metadata a link outside", "metadata.clsrecord", "a symbolic link"},
      {"the user keys a link outside", "user_incremental_kv.clsrecord", "a symbolic link"},
      {"the signal record a FIFO", "signal.clsrecord", "a FIFO"},
      {"the metadata a FIFO", "metadata.clsrecord", "a FIFO"},
      {"the binary images a folder", "binary_images.clsrecord", "a folder"},
  };
  const std::string secret =
      "{\"secret\":{\"text\":\"OUTSIDE-SECRET-5d1c\"}}\n"
      "{\"identity\":{\"session_id\":\"OUTSIDE-SECRET-5d1c\"}}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Road road("crash-road-not-a-file");
    ASSERT_TRUE(road.ok);
    const fs::path launch = road.crashedLaunch();
    ASSERT_FALSE(launch.empty());
    const std::string id = launch.filename();
    const std::string outside = road.folder("outside") + "/secret.clsrecord";
    std::ofstream(outside, std::ios::binary) << secret;
    const std::string path = (launch / c.file).string();
    std::error_code ec;
    fs::remove(path, ec);
    const std::string kind = c.kind;
    if (kind == "a symbolic link") {
      fs::create_symlink(outside, path, ec);
    } else if (kind == "a FIFO") {
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)) << std::strerror(errno);
    } else {
      fs::create_directories(path + "/inside", ec);
    }
    ASSERT_FALSE(ec) << ec.message();

    // The watcher: a write end opens without waiting only while a reader
    // has the FIFO open; it is closed at once, so a waiting reader reads
    // the end and goes on.
    std::atomic<bool> stop{false}, openedForReading{false};
    std::thread watcher([&] {
      if (kind != "a FIFO") return;
      while (!stop.load()) {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
          openedForReading.store(true);
          ::close(writer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto next = road.run("next");
    stop.store(true);
    watcher.join();
    ASSERT_EQ(0, next.exitCode()) << next.output;
    EXPECT_FALSE(openedForReading.load()) << next.output;

    const std::vector<std::string> naming = linesNaming(next.output, id, c.file);
    EXPECT_EQ(1u, naming.size()) << next.output;
    for (const std::string& line : naming)
      EXPECT_NE(std::string::npos, line.find(kind + ", not a regular file")) << line;
    EXPECT_EQ(std::string::npos, next.output.find("OUTSIDE-SECRET")) << next.output;

    // The service got the report once, without the file in the record's
    // place and without a byte of the secret.
    auto stored = road.reports->reports();
    EXPECT_EQ(1u, stored.size()) << ::testing::PrintToString(road.reports->rejections());
    EXPECT_TRUE(stored.count(id)) << next.output;
    EXPECT_EQ(1u, stored[id].uploads);
    std::set<std::string> names;
    for (const auto& f : stored[id].files) {
      names.insert(f.fieldName);
      EXPECT_EQ(std::string::npos, f.content.find("OUTSIDE-SECRET")) << f.fieldName;
    }
    // The user key record the delegate writes into is made anew in the
    // link's place; any other is left out.
    EXPECT_EQ(c.file == std::string("user_incremental_kv.clsrecord"), names.count(c.file) == 1)
        << next.output;
    for (const char* name : {"metadata.clsrecord", "binary_images.clsrecord", "signal.clsrecord",
                             "sdk.log", "log_a.clsrecord"})
      if (name != std::string(c.file)) {
        EXPECT_TRUE(names.count(name)) << name;
      }
    // The package as the controller made it holds no byte of it either.
    for (const auto& package : road.entries(road.container + "/captured")) {
      std::string failure;
      const nlohmann::json judged = judgePackageFile(package, &failure);
      EXPECT_TRUE(judged.is_object()) << failure;
      EXPECT_EQ(std::string::npos, judged.dump().find("OUTSIDE-SECRET"));
    }
    // Nothing was written through the link.
    EXPECT_EQ(secret, readWhole(outside));

    auto later = road.run("next");
    ASSERT_EQ(0, later.exitCode()) << later.output;
    EXPECT_EQ(1u, road.reports->reports()[id].uploads) << later.output;
  }
}

// The signal record cut after each of its lines, at the line feed, so that
// every line left reads: the next run names each in one line that lists the
// sections it lacks (those the crash wrote after the cut, as json reads the
// whole record), sends it as it is with its report, and sends each report
// once. One crash gives each cut its own copy of the launch's folder.
TEST(DozedudezarCutRecordTest, ASignalRecordCutAfterEachOfItsLinesIsNamedWithTheSectionsItLacks) {
  Road road("crash-road-cut-lines");
  ASSERT_TRUE(road.ok);
  const fs::path launch = road.crashedLaunch();
  ASSERT_FALSE(launch.empty());
  const std::string id = launch.filename();
  const std::string record = readWhole((launch / "signal.clsrecord").string());
  std::vector<std::string> lines, sections;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(json.is_object() && json.size() == 1) << line;
    lines.push_back(line + "\n");
    sections.push_back(json.items().begin().key());
  }
  ASSERT_EQ(record, std::accumulate(lines.begin(), lines.end(), std::string()));
  ASSERT_EQ(7u, lines.size()) << record;
  ASSERT_EQ("signal", sections[0]);

  // Copy k keeps the first k lines, under an identifier of its own.
  const std::string metadata = readWhole((launch / "metadata.clsrecord").string());
  ASSERT_NE(std::string::npos, metadata.find(id));
  std::map<size_t, std::string> copies;  // lines kept -> identifier
  // The second last character differs from the identifier's, so no copy
  // can take the identifier itself (a random one may end in "c1").
  const char other = id[id.size() - 2] == 'c' ? 'd' : 'c';
  for (size_t kept = 1; kept < lines.size(); ++kept) {
    const std::string copy = id.substr(0, id.size() - 2) + other + std::to_string(kept);
    const fs::path folder = launch.parent_path() / copy;
    fs::copy(launch, folder, fs::copy_options::recursive);
    std::ofstream(folder / "metadata.clsrecord", std::ios::binary | std::ios::trunc)
        << std::regex_replace(metadata, std::regex(id), copy);
    std::ofstream(folder / "signal.clsrecord", std::ios::binary | std::ios::trunc)
        << std::accumulate(lines.begin(), lines.begin() + kept, std::string());
    copies[kept] = copy;
  }
  fs::remove_all(launch);

  auto next = road.run("next");
  ASSERT_EQ(0, next.exitCode()) << next.output;
  auto stored = road.reports->reports();
  EXPECT_EQ(copies.size(), stored.size()) << ::testing::PrintToString(road.reports->rejections());
  const std::regex lacks("lacks the sections? (.+) that a crash writes into it");
  for (const auto& [kept, copy] : copies) {
    SCOPED_TRACE("cut after line " + std::to_string(kept));
    const std::vector<std::string> naming = linesNaming(next.output, copy, "signal.clsrecord");
    EXPECT_EQ(1u, naming.size()) << next.output;
    std::smatch said;
    if (naming.empty()) continue;
    ASSERT_TRUE(std::regex_search(naming[0], said, lacks)) << naming[0];
    std::vector<std::string> listed;
    const std::string list = std::regex_replace(said[1].str(), std::regex(" and "), ", ");
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(", ", at), list.size());
      listed.push_back(list.substr(at, comma - at));
      at = comma + 2;
    }
    EXPECT_EQ(std::vector<std::string>(sections.begin() + kept, sections.end()), listed)
        << naming[0];
    ASSERT_TRUE(stored.count(copy));
    EXPECT_EQ(1u, stored[copy].uploads);
    bool sent = false;
    for (const auto& f : stored[copy].files) {
      if (f.fieldName != "signal.clsrecord") continue;
      sent = true;
      EXPECT_EQ(std::accumulate(lines.begin(), lines.begin() + kept, std::string()), f.content);
    }
    EXPECT_TRUE(sent);
  }
  // Sent once: a later launch finds nothing left to send.
  auto later = road.run("next");
  ASSERT_EQ(0, later.exitCode()) << later.output;
  for (const auto& [reportId, report] : road.reports->reports())
    EXPECT_EQ(1u, report.uploads) << reportId;
}

// The hidden files of a folder, by name.
std::vector<std::string> hiddenIn(const std::string& dir) {
  std::vector<std::string> hidden;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string()[0] == '.') hidden.push_back(e.path().filename());
  return hidden;
}

// Six reports, and six processes each killed (SIGKILL) while it writes a
// package of one of them: each start removes the hidden package file that
// the killed one before it left (and only that: the one a live process
// writes is held), and a launch that lives sends every report once.
TEST(DozedudezarKilledPackageTest,
     SixKillsWhileAPackageIsWrittenLeaveNothingHiddenAndSendEachOnce) {
  Road road("crash-road-killed-package");
  ASSERT_TRUE(road.ok);
  const fs::path launch = road.crashedLaunch();
  ASSERT_FALSE(launch.empty());
  const std::string id = launch.filename();
  const std::string metadata = readWhole((launch / "metadata.clsrecord").string());
  ASSERT_NE(std::string::npos, metadata.find(id));
  // Five more reports of the same crash, each under an identifier of its own.
  std::set<std::string> ids = {id};
  for (int copy = 1; copy <= 5; ++copy) {
    const std::string other = id.substr(0, id.size() - 2) + "k" + std::to_string(copy);
    const fs::path folder = launch.parent_path() / other;
    fs::copy(launch, folder, fs::copy_options::recursive);
    std::ofstream(folder / "metadata.clsrecord", std::ios::binary | std::ios::trunc)
        << std::regex_replace(metadata, std::regex(id), other);
    ids.insert(other);
  }
  const std::string prepared = road.stage("prepared");
  ASSERT_FALSE(prepared.empty());

  for (int kill = 1; kill <= 6; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto killed = road.run("package-killed");
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.output;
    ASSERT_EQ(SIGKILL, WTERMSIG(killed.status)) << killed.output;
    // Its own unfinished package, and none of the kills before.
    const std::vector<std::string> hidden = hiddenIn(prepared);
    ASSERT_EQ(1u, hidden.size()) << ::testing::PrintToString(hidden) << killed.output;
    EXPECT_EQ(".multipartmime", fs::path(hidden[0]).extension().string());
  }
  EXPECT_EQ(0u, road.reports->requestCount());

  auto next = road.run("next");
  ASSERT_EQ(0, next.exitCode()) << next.output;
  EXPECT_TRUE(hiddenIn(prepared).empty()) << next.output;
  EXPECT_TRUE(hiddenIn(road.stage("processing")).empty()) << next.output;
  auto stored = road.reports->reports();
  std::set<std::string> sent;
  for (const auto& [reportId, report] : stored) {
    sent.insert(reportId);
    EXPECT_EQ(1u, report.uploads) << reportId;
  }
  EXPECT_EQ(ids, sent) << ::testing::PrintToString(road.reports->rejections()) << next.output;
}

// A signal record grown to 2 GiB (sparse) after the crash: the next start
// reads none of it past its first line, the run stays small in memory, one
// line names the record with its size, and the report goes once without it.
TEST(DozedudezarHugeRecordTest, A2GiBSignalRecordIsNamedLeftOutAndNeverRead) {
  // The same start first with a record of the usual size: the huge one may
  // cost neither memory nor time beyond it (a record read whole would add
  // 2 GiB and a minute). The sanitizer build's program alone peaks above
  // 100 MB, so the bound is on what the record adds.
  const auto peakOf = [](const std::string& output) -> long {
    std::smatch peak;
    if (!std::regex_search(output, peak, std::regex("peak memory (\\d+) kB\n"))) return -1;
    return std::stol(peak[1].str());
  };
  long usualPeak = -1;
  std::chrono::steady_clock::duration usualTook{};
  {
    // Each road points the reporter at its own service: one at a time.
    Road usual("crash-road-usual-record");
    ASSERT_TRUE(usual.ok);
    ASSERT_FALSE(usual.crashedLaunch().empty());
    const auto usualStarted = std::chrono::steady_clock::now();
    auto usualNext = usual.run("next");
    usualTook = std::chrono::steady_clock::now() - usualStarted;
    ASSERT_EQ(0, usualNext.exitCode()) << usualNext.output;
    usualPeak = peakOf(usualNext.output);
    ASSERT_GT(usualPeak, 0) << usualNext.output;
  }

  Road road("crash-road-huge-record");
  ASSERT_TRUE(road.ok);
  const fs::path launch = road.crashedLaunch();
  ASSERT_FALSE(launch.empty());
  const std::string id = launch.filename();
  const std::string record = (launch / "signal.clsrecord").string();
  ASSERT_EQ(0, ::truncate(record.c_str(), off_t{2} << 30)) << std::strerror(errno);

  const auto started = std::chrono::steady_clock::now();
  auto next = road.run("next");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(0, next.exitCode()) << next.output;
  const long hugePeak = peakOf(next.output);
  ASSERT_GT(hugePeak, 0) << next.output;
  EXPECT_LT(hugePeak, usualPeak + 32 * 1024) << "usual " << usualPeak << " kB\n" << next.output;
  EXPECT_LT(took, usualTook * 3 + std::chrono::seconds(5));
  const std::vector<std::string> naming = linesNaming(next.output, id, "signal.clsrecord");
  ASSERT_EQ(1u, naming.size()) << next.output;
  EXPECT_NE(std::string::npos, naming[0].find("a file of 2147483648 bytes")) << naming[0];
  // Still a crash, of the time its first line gives.
  EXPECT_NE(std::string::npos, next.output.find("report " + id + " crash\n")) << next.output;

  auto stored = road.reports->reports();
  ASSERT_EQ(1u, stored.size()) << ::testing::PrintToString(road.reports->rejections());
  ASSERT_TRUE(stored.count(id));
  EXPECT_EQ(1u, stored[id].uploads);
  std::set<std::string> names;
  for (const auto& f : stored[id].files) names.insert(f.fieldName);
  EXPECT_FALSE(names.count("signal.clsrecord"));
  for (const char* name : {"metadata.clsrecord", "binary_images.clsrecord", "sdk.log"})
    EXPECT_TRUE(names.count(name)) << name;
}

}  // namespace

namespace {

// How a run of the child ended: killed by the test (SIGKILL) at the moment
// it was given, or on its own.
struct TimedRun {
  int status = -1;
  bool killedByTest = false;
  std::string output;
  double seconds = 0;
};

// Runs `argv` (no shell), its standard output and error collected, and
// kills it (SIGKILL) once `killAfter` has passed since its start, unless it
// ended before; without `killAfter` it is given `cap` to end.
TimedRun runKilledAfter(const std::vector<std::string>& argv,
                        std::optional<std::chrono::microseconds> killAfter,
                        std::chrono::seconds cap = std::chrono::seconds(120)) {
  TimedRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return run;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = began + (killAfter ? *killAfter : std::chrono::microseconds(cap));
  bool ended = false, outputOpen = true;
  while (!ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const int wait =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {outputOpen ? out[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0 && errno != EINTR) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char chunk[4096];
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n > 0)
        run.output.append(chunk, static_cast<size_t>(n));
      else
        outputOpen = false;
    }
    if (fds[0].revents & POLLIN) ended = true;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    run.killedByTest = true;
  }
  ::waitpid(pid, &run.status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // What it wrote before it ended.
  for (char chunk[4096];;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    run.output.append(chunk, static_cast<size_t>(n));
  }
  if (pidfd >= 0) ::close(pidfd);
  ::close(out[0]);
  // Ended on its own just as the kill came: not a kill of the test's.
  if (run.killedByTest && !(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL))
    run.killedByTest = false;
  return run;
}

// One container of reports for a child that sends them
// (crash_send_child): crashes' records under identifiers of their own, kept
// topped up in active. Several lanes share the road's services, each in a
// container of its own.
class ReportLane {
 public:
  ReportLane(const Road& road, int lane) : lane_(lane) {
    if (!road.ok) return;
    container_ = lane == 0 ? road.container : road.folder("container " + std::to_string(lane));
    if (lane != 0)
      fs::copy(road.container + "/App.app", container_ + "/App.app", fs::copy_options::recursive);
    childTmp_ = road.folder("child tmp " + std::to_string(lane));
    // The reporter's folders as a first start makes them.
    const TimedRun first = send();
    if (!WIFEXITED(first.status) || WEXITSTATUS(first.status) != 0) {
      ADD_FAILURE() << first.output;
      return;
    }
    const fs::path v3 =
        fs::path(container_) / "Library" / "Caches" / "com.morvi.crash.data" / kRoadBundle / "v3";
    structure = v3.string();
    active = (v3 / "active").string();
    processing = (v3 / "processing").string();
    prepared = (v3 / "prepared").string();
    ok = fs::is_directory(active) && fs::is_directory(processing) && fs::is_directory(prepared);
  }

  // Active and processing hold `count` of the planted reports (the
  // launches of the runs are reports there too, with nothing to send).
  void topUp(size_t count) {
    while (waiting() < count) {
      char id[40];
      std::snprintf(id, sizeof id, "5eed%02x00000000000000000000%06x", lane_, ++made_);
      const fs::path folder = fs::path(active) / id;
      fs::create_directories(folder);
      for (const auto& [file, text] : records(id)) std::ofstream(folder / file) << text;
      planted.insert(id);
    }
  }

  // A crash's records as a launch leaves them, each a few lines.
  static std::map<std::string, std::string> records(const std::string& id) {
    return {{"metadata.clsrecord", "{\"identity\":{\"session_id\":\"" + id + "\",\"api_key\":\"" +
                                       kRoadAPIKey +
                                       "\",\"started_at\":1700000000}}\n"
                                       "{\"application\":{\"build_version\":\"42\"}}\n"},
            {"binary_images.clsrecord",
             "{\"load\":{\"path\":\"/app\",\"base\":4096,\"size\":65536}}\n"},
            {"signal.clsrecord",
             "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"name\":\"SIGSEGV\","
             "\"time\":1700000100}}\n{\"threads\":[{\"stacktrace\":[4096,8192]}]}\n"},
            {"log_a.clsrecord", "{\"log\":{\"time\":1,\"msg\":\"hello\"}}\n"},
            {"internal_incremental_kv.clsrecord", "{\"kv\":{\"key\":\"6b\",\"value\":\"76\"}}\n"},
            {"sdk.log", "INFO  [start:1] started\n"}};
  }

  size_t waiting() const {
    size_t n = 0;
    for (const std::string& dir : {active, processing}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) n += planted.count(e.path().filename());
    }
    return n;
  }

  // A run of the child, with MORVI_TEST_KILL_AT when `killAt` is not empty,
  // killed by the test after `killAfter` when given.
  TimedRun send(const std::string& killAt = "",
                std::optional<std::chrono::microseconds> killAfter = std::nullopt) const {
    std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + childTmp_};
    if (!killAt.empty()) argv.push_back("MORVI_TEST_KILL_AT=" + killAt);
    argv.insert(argv.end(), {CRASH_SEND_CHILD, container_});
    if (unlinkDelay > 0) argv.push_back(std::to_string(unlinkDelay));
    return runKilledAfter(argv, killAfter);
  }

  static size_t visible(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string()[0] != '.') ++n;
    return n;
  }

  // Every entry of v3 and its stages with a hidden name.
  std::vector<std::string> hiddenNames() const {
    std::vector<std::string> hidden;
    for (const std::string& dir : {structure, active, processing, prepared}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string()[0] == '.') hidden.push_back(e.path().string());
    }
    return hidden;
  }

  bool ok = false;
  std::set<std::string> planted;
  std::string structure, active, processing, prepared;
  // How long (microseconds) the child waits before each unlink.
  long unlinkDelay = 0;

 private:
  int lane_;
  std::string container_, childTmp_;
  unsigned made_ = 0;
};

// What reached the service, each failure in a line: a planted report that
// never arrived, an upload (a whole request) that lacks one of the report's
// records, an id that was never planted. `twice` counts the reports that
// arrived more than once (whole).
std::vector<std::string> judgeService(const services::ReportsService& service,
                                      const std::set<std::string>& planted, size_t* twice) {
  std::map<std::string, std::vector<std::set<std::string>>> uploads;
  for (const auto& request : service.requests()) {
    if (!request.multipart || !request.multipartIntact) continue;  // cut by a kill
    std::string id;
    std::set<std::string> names;
    for (const auto& part : request.parts) {
      if (part.name == "report_id") id = part.body;
      if (!part.fileName.empty()) names.insert(part.name);
    }
    uploads[id].push_back(names);
  }
  std::vector<std::string> failures;
  *twice = 0;
  for (const std::string& id : planted) {
    auto it = uploads.find(id);
    if (it == uploads.end()) {
      failures.push_back("report " + id + " never reached the service");
      continue;
    }
    if (it->second.size() > 1) ++*twice;
    for (size_t i = 0; i < it->second.size(); ++i) {
      std::string missing;
      for (const auto& [record, text] : ReportLane::records(id))
        if (!it->second[i].count(record)) missing += " " + record;
      if (!missing.empty())
        failures.push_back("upload " + std::to_string(i + 1) + " of " +
                           std::to_string(it->second.size()) + " of report " + id + " lacks" +
                           missing);
    }
  }
  for (const auto& [id, sent] : uploads)
    if (!planted.count(id)) failures.push_back("report " + id + " was never planted");
  return failures;
}

std::string firstLines(const std::vector<std::string>& lines, size_t count = 5) {
  std::string text;
  for (size_t i = 0; i < lines.size() && i < count; ++i) text += "\n  " + lines[i];
  if (lines.size() > count) text += "\n  ... " + std::to_string(lines.size() - count) + " more";
  return text;
}

// Lanes of kills run side by side (a thread each): `round(lane, number)`
// runs one child of the lane, five reports waiting, and answers whether a
// kill ended it; each lane runs until it counted `kills` or twice as many
// runs. Then a run of each lane that is not killed, which sends what is
// left. Answers the failures, each in a line.
std::vector<std::string> runLanes(
    std::vector<std::unique_ptr<ReportLane>>& lanes, int kills,
    const std::function<bool(ReportLane&, int lane, int number, std::string* failure)>& round) {
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < lanes.size(); ++i)
    threads.emplace_back([&, i] {
      ReportLane& lane = *lanes[i];
      int killed = 0, runs = 0;
      std::string failure;
      for (; killed < kills && runs < 2 * kills && failure.empty(); ++runs) {
        lane.topUp(5);
        if (round(lane, static_cast<int>(i), runs, &failure)) ++killed;
      }
      if (failure.empty() && killed < kills)
        failure = std::to_string(killed) + " kills in " + std::to_string(runs) + " runs";
      if (failure.empty()) {
        // The next start sends what is left and takes away what the kills
        // left.
        const TimedRun last = lane.send();
        if (!WIFEXITED(last.status) || WEXITSTATUS(last.status) != 0)
          failure = "the run after the kills did not end well:\n" + last.output;
        else if (const auto hidden = lane.hiddenNames(); !hidden.empty())
          failure =
              "hidden names left after the next start:" + firstLines(hidden) + "\n" + last.output;
      }
      std::lock_guard lock(mu);
      if (!failure.empty()) failures.push_back("lane " + std::to_string(i) + ": " + failure);
    });
  for (auto& thread : threads) thread.join();
  return failures;
}

std::vector<std::unique_ptr<ReportLane>> makeLanes(const Road& road, int count) {
  std::vector<std::unique_ptr<ReportLane>> lanes;
  for (int i = 0; i < count; ++i) {
    lanes.push_back(std::make_unique<ReportLane>(road, i));
    if (!lanes.back()->ok) return {};
  }
  return lanes;
}

std::set<std::string> plantedIn(const std::vector<std::unique_ptr<ReportLane>>& lanes) {
  std::set<std::string> planted;
  for (const auto& lane : lanes) planted.insert(lane->planted.begin(), lane->planted.end());
  return planted;
}

// Two hundred launches that package, send and remove reports, each killed
// (SIGKILL) at a random moment of its run, five reports waiting at each
// start (four containers side by side, fifty kills each), every unlink
// slowed as on a slow disk. Every report
// reaches the service; no request of one lacks any of its records (one
// that arrives twice arrives whole both times: the kill came after the
// service's answer, before the package went); and the launch after the
// last kill leaves no hidden name in the reporter's folders.
TEST(DozedudezarReportKillTest,
     TwoHundredKillsAtRandomMomentsLoseNoReportAndSendNoneWithoutItsRecords) {
  Road road("crash-report-kills");
  ASSERT_TRUE(road.ok);
  auto lanes = makeLanes(road, 4);
  ASSERT_EQ(4u, lanes.size());
  // Each unlink waits 2 ms, as on a disk slow to remove: a removal's
  // windows (a record renamed to its hidden name, not yet unlinked; a
  // folder half emptied) take a share of the run a random moment finds.
  for (auto& lane : lanes) lane->unlinkDelay = 2000;
  // How long a whole run takes here, now: the moments are drawn within it.
  lanes[0]->topUp(5);
  const TimedRun whole = lanes[0]->send();
  ASSERT_EQ(0, WIFEXITED(whole.status) ? WEXITSTATUS(whole.status) : -1) << whole.output;
  const int64_t span = static_cast<int64_t>(whole.seconds * 1e6);
  const unsigned seed = std::random_device()();
  std::vector<std::mt19937> draws;
  for (unsigned i = 0; i < lanes.size(); ++i) draws.emplace_back(seed + i);
  const auto failures =
      runLanes(lanes, 50, [&](ReportLane& lane, int i, int, std::string* failure) {
        const auto moment = std::uniform_int_distribution<int64_t>(0, span)(draws[i]);
        const TimedRun run = lane.send("", std::chrono::microseconds(moment));
        if (run.killedByTest) return true;
        if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
          *failure = "a run ended unkilled, not well:\n" + run.output;
        return false;
      });
  const std::string summary =
      "seed " + std::to_string(seed) + ", moments 0-" + std::to_string(span) + " us";
  EXPECT_TRUE(failures.empty()) << summary << firstLines(failures);
  size_t twice = 0;
  const std::set<std::string> planted = plantedIn(lanes);
  const std::vector<std::string> sent = judgeService(*road.reports, planted, &twice);
  EXPECT_TRUE(sent.empty()) << summary << ", " << planted.size() << " reports, " << sent.size()
                            << " failures:" << firstLines(sent);
  RecordProperty("sent_twice_whole", static_cast<int>(twice));
}

// A kill placed by a test seam in each window of a report's end, thirty
// times each (two containers side by side, fifteen each), five reports
// waiting at each start: between the folder's mark (its hidden name that
// says it is done) and the package's rename into prepared; between that
// rename and the folder's removal; inside the removal of one of the
// folder's records (after its rename to a hidden name, before its unlink);
// inside the removal of the package after the service's answer; inside
// the removal of the launch marker in v3. Each kill
// leaves what its window leaves; every report reaches the service, none
// without its records, none twice but for a kill after the answer; the
// launch after the last kill leaves no hidden name.
struct KillWindow {
  const char* name;
  const char* seam;  // MORVI_TEST_KILL_AT without its count
  int acts;          // the count is drawn in 1..acts
  // What a kill there leaves, seen in the lane's hidden names and packages.
  bool (*left)(const std::vector<std::string>& hidden, size_t packages);
  bool afterAnswer;  // the kill comes after the service's answer
};

void PrintTo(const KillWindow& w, std::ostream* os) {
  *os << w.name;
}

bool holding(const std::vector<std::string>& hidden, const std::string& part) {
  return std::any_of(hidden.begin(), hidden.end(),
                     [&](const std::string& h) { return h.find(part) != std::string::npos; });
}

class DozedudezarReportSeamTest : public ::testing::TestWithParam<KillWindow> {};

TEST_P(DozedudezarReportSeamTest, ThirtyKillsInTheWindowLoseNoReportAndLeaveNoHiddenName) {
  const KillWindow& w = GetParam();
  Road road(std::string("crash-report-seam-") + w.name);
  ASSERT_TRUE(road.ok);
  auto lanes = makeLanes(road, 2);
  ASSERT_EQ(2u, lanes.size());
  std::vector<std::mt19937> draws = {std::mt19937(7), std::mt19937(8)};
  const auto failures =
      runLanes(lanes, 15, [&](ReportLane& lane, int i, int number, std::string* failure) {
        const int nth = std::uniform_int_distribution<int>(1, w.acts)(draws[i]);
        const TimedRun run = lane.send(std::string(w.seam) + ":" + std::to_string(nth));
        if (!(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)) {
          if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
            *failure = "a run ended unkilled, not well:\n" + run.output;
          return false;
        }
        const std::vector<std::string> hidden = lane.hiddenNames();
        if (!w.left(hidden, ReportLane::visible(lane.prepared)))
          *failure = "kill " + std::to_string(number) + " (" + w.seam + ":" + std::to_string(nth) +
                     ") left no trace of its window:" + firstLines(hidden);
        return true;
      });
  EXPECT_TRUE(failures.empty()) << firstLines(failures);
  size_t twice = 0;
  const std::set<std::string> planted = plantedIn(lanes);
  const std::vector<std::string> sent = judgeService(*road.reports, planted, &twice);
  EXPECT_TRUE(sent.empty()) << planted.size() << " reports, " << sent.size()
                            << " failures:" << firstLines(sent);
  if (!w.afterAnswer) EXPECT_EQ(0u, twice);
}

INSTANTIATE_TEST_SUITE_P(Windows, DozedudezarReportSeamTest,
                         ::testing::Values(
                             // The folder done and its package whole, both still hidden.
                             KillWindow{"folder-done", "report-done:", 3,
                                        [](const std::vector<std::string>& hidden, size_t) {
                                          return holding(hidden, ".done.") &&
                                                 holding(hidden, ".multipartmime");
                                        },
                                        false},
                             // The package named, its folder done and whole.
                             KillWindow{
                                 "package-named", "report-packaged:", 3,
                                 [](const std::vector<std::string>& hidden, size_t packages) {
                                   return holding(hidden, ".done.") && packages > 0;
                                 },
                                 false},
                             // A record of a done folder half removed (inside the folder).
                             KillWindow{"record-removal", "removal:.clsrecord", 20,
                                        [](const std::vector<std::string>& hidden, size_t) {
                                          return holding(hidden, ".done.");
                                        },
                                        false},
                             // The launch marker's removal at the first main-queue turn, in v3.
                             KillWindow{"marker-removal", "removal:launchmarker", 2,
                                        [](const std::vector<std::string>& hidden, size_t) {
                                          return holding(hidden, ".launchmarker.removing.");
                                        },
                                        false},
                             KillWindow{"package-removal", "removal:.multipartmime", 3,
                                        [](const std::vector<std::string>& hidden, size_t) {
                                          return holding(hidden, ".multipartmime.removing.");
                                        },
                                        true}),
                         [](const ::testing::TestParamInfo<KillWindow>& info) {
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
