// Shared by the event analytics kit's tests: a fresh container, bundle and
// kit state per test; the loopback collection service over HTTPS under a
// vendor-style host name whose authority the kit pins; judges for log,
// gzip and package files (python3); and a recorder standing in for the
// measurement engine's class.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DurudirKit/ANSDurudirController.h"
#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSFileWriter.h"
#include "DurudirKit/ANSLogger.h"
#include "DurudirKit/ANSRudivozeAnalyticsBridge.h"
#include "DurudirKit/Durudir.h"
#include "kit/CLSUserDefaults.h"
#include "kit/Dezudo.h"
#include "kit/FABNetworkClient.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Application.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/ProcessActivities.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "os/runtime/Runtime.h"
#include "services/events/EventsCollectionService.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace durudir_test {

inline constexpr const char* kEventsHost = "events.durudir.example";
inline constexpr const char* kAPIKey = "0123456789abcdef";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files of the folder with this extension, as the kit lists them; a
// listing that fails here (nothing is made to fail it) throws.
inline std::vector<std::string> filesWithExtension(const std::string& dir, const std::string& ext) {
  auto set = ANSFileUtils::filesWithExtension(ext, dir).value();
  return {set.begin(), set.end()};
}

// A fresh container and bundle; the kit framework's and this kit's shared
// state forgotten.
class DurudirEnvironment {
 public:
  DurudirEnvironment() {
    root_ = os::Container::useTemporaryRoot();
    bundle_ = root_ + "/App.app";
    std::filesystem::create_directories(bundle_);
    os::Bundle::setMainBundlePath(bundle_);
    os::Dictionary info{{"CFBundleIdentifier", "net.morvi.alarm"},
                        {"CFBundleVersion", "42"},
                        {"CFBundleShortVersionString", "1.3"},
                        {"CFBundleName", "Morvi"},
                        {"Dezudo", os::Dictionary{{"APIKey", kAPIKey}}}};
    os::PropertyList::writeFile(os::Value(info), bundle_ + "/Info.plist",
                                os::PropertyListFormat::XML);
    os::Bundle::mainBundle()->setInfoDictionary(info);
    os::UserDefaults::resetAll();
    CLSUserDefaults::resetStandardUserDefaultsForTesting();
    Dezudo::resetForTesting();
    Durudir::resetForTesting();
    os::net::registerRuntimeClasses();
    kit::setDebugEnabled(false);
    os::Application::resetSharedApplication();
    os::ProcessActivities::setLowPowerModeEnabled(false);
    for (const char* name :
         {"DozedudezarPinnedRootsFile", "DozedudezarDeveloperToken", "MORVI_EXTRA_CA_FILE"}) {
      unsetenv(name);
    }
    ANSLogger::sharedLogger()->setDebugMode(true);
  }
  ~DurudirEnvironment() {
    Durudir::resetForTesting();
    os::net::Resolver::setHostsFile("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  // The kit's root (crash metadata) and events directory in this container.
  std::string kitRoot() const { return root_ + "/kit-root"; }
  std::string eventsDirectory() const {
    return ANSDurudirController::eventDirectoryForRootDirectory(kitRoot());
  }

 private:
  std::string root_;
  std::string bundle_;
};

// The collection service over HTTPS under kEventsHost; the kit pins its
// authority.
class EventsService {
 public:
  explicit EventsService(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    authority = services::TestCertificateAuthority::make(folder_);
    if (!authority) return;
    auto leaf = authority->issue({kEventsHost}, "events-service", false);
    if (!leaf) return;
    service = std::make_unique<services::EventsCollectionService>(
        services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    if (!service->start()) {
      service.reset();
      return;
    }
    std::ofstream(folder_ + "/hosts") << "127.0.0.1 " << kEventsHost << "\n";
    os::net::Resolver::setHostsFile(folder_ + "/hosts");
    setenv("DozedudezarPinnedRootsFile", authority->certificateFile().c_str(), 1);
  }
  bool ok() const { return service != nullptr; }
  std::string url() const {
    return "https://" + std::string(kEventsHost) + ":" + std::to_string(service->port()) +
           services::EventsCollectionService::kEventsPath;
  }
  // Kit settings pointing the kit at this service, with extra analytics keys.
  os::Value settings(os::Dictionary analytics = {}, std::optional<bool> collect = {}) const {
    analytics["url"] = url();
    os::Dictionary settings{{"analytics", analytics}};
    if (collect) settings["features"] = os::Dictionary{{"collect_analytics", *collect}};
    return os::Value(settings);
  }

  std::optional<services::TestCertificateAuthority> authority;
  std::unique_ptr<services::EventsCollectionService> service;

 private:
  std::string folder_;
};

// Judges an event log's text with python3: every line four tab-separated
// fields, field 3 the UTF-8 byte count of field 4, field 4 a JSON object,
// the first line "metadata". Prints "ok <lines>" or the fault.
inline std::string judgeLogText(const std::string& text) {
  static const char* script = R"PY(
import sys, json
data = sys.stdin.buffer.read()
if not data.endswith(b"\n"):
    print("no final line feed"); sys.exit(0)
lines = data[:-1].split(b"\n")
for i, line in enumerate(lines):
    fields = line.split(b"\t", 3)
    if len(fields) != 4:
        print("line %d: %d fields" % (i, len(fields))); sys.exit(0)
    t, kind, n, payload = fields
    if not t.isdigit():
        print("line %d: time %r" % (i, t)); sys.exit(0)
    if int(n) != len(payload):
        print("line %d: count %s for %d bytes" % (i, n, len(payload))); sys.exit(0)
    obj = json.loads(payload.decode("utf-8"))
    if not isinstance(obj, dict):
        print("line %d: not an object" % i); sys.exit(0)
    if i == 0 and kind != b"metadata":
        print("first line is %r" % kind); sys.exit(0)
print("ok %d" % len(lines))
)PY";
  auto result = morvi_test::runPython(script, {}, text);
  std::string out = result.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// python3's gzip reading of a file: its text, or "" with ok false.
inline std::string gunzipWithPython(const std::string& path, bool* ok) {
  auto result = morvi_test::runPython(
      "import gzip, sys\nsys.stdout.buffer.write(gzip.open(sys.argv[1]).read())", {path});
  *ok = result.exitCode() == 0;
  return result.output;
}

// Waits (real time, at most `capSeconds`) until `done()`; meanwhile, when
// nothing happens for a while and a timer is due on the virtual clock (a
// retry after a transfer that timed out on a loaded machine), moves the
// clock to it.
inline bool waitLettingRetriesRun(os::dispatch::VirtualTime& time,
                                  const std::function<bool()>& done, double capSeconds) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= capSeconds) return false;
    if (os::dispatch::waitUntil(done, std::min(5.0, capSeconds - elapsed))) return true;
    const double next = time.nextDeadline();
    if (next >= 0) time.advance(std::max(0.0, next - os::dispatch::uptime()));
  }
  return true;
}

// A class "RIRUzuvededu" answering the engine's operation, recording calls.
struct RecordedEngineCall {
  std::string origin;
  std::string name;
  os::Dictionary parameters;
};

class EngineRecorder {
 public:
  EngineRecorder() {
    auto calls = calls_;
    os::runtime::registerClass(os::runtime::ClassInfo(kRIRUzuvededuClassName, "NSObject")
                                   .classMethod<RIRUzuvededuLogInternalEvent>(
                                       kLogInternalEventSelector,
                                       [calls](const std::string& origin, const std::string& name,
                                               const os::Dictionary& parameters) {
                                         std::lock_guard lock(calls->mu);
                                         calls->list.push_back({origin, name, parameters});
                                       }));
  }
  ~EngineRecorder() { os::runtime::unregisterClass(kRIRUzuvededuClassName); }
  std::vector<RecordedEngineCall> calls() const {
    std::lock_guard lock(calls_->mu);
    return calls_->list;
  }

 private:
  struct Calls {
    std::mutex mu;
    std::vector<RecordedEngineCall> list;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

// A disk that is full for the stages `full` names: their writes fail as
// write(2) does then (-1, ENOSPC), the compressed file's as gzwrite() does
// (0). `full` may change its answer between writes.
class FullDiskWriter : public ANSFileWriter {
 public:
  explicit FullDiskWriter(std::function<bool(std::string_view stage)> full)
      : full_(std::move(full)) {}
  ssize_t write(std::string_view stage, int fd, const void* bytes, size_t count) override {
    if (full_(stage)) {
      errno = ENOSPC;
      return -1;
    }
    return ANSFileWriter::write(stage, fd, bytes, count);
  }
  int gzWrite(void* file, const void* bytes, unsigned count) override {
    return full_("gz") ? 0 : ANSFileWriter::gzWrite(file, bytes, count);
  }

 private:
  std::function<bool(std::string_view)> full_;
};

// A writer whose disk is full for one stage.
inline std::shared_ptr<ANSFileWriter> fullFor(std::string stage) {
  return std::make_shared<FullDiskWriter>(
      [stage = std::move(stage)](std::string_view s) { return s == stage; });
}

// Collects the kit's console lines while alive: what the process writes to
// standard error, captured in a folder of its own.
class LogCapture {
 public:
  std::vector<std::string> lines() const { return capture_.lines(); }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  // Captures nest, each in a folder of its own.
  static std::string folderName() {
    static std::atomic<int> made{0};
    return "morvi-durudir-log-" + std::to_string(++made);
  }
  morvi_test::ScopedTempDir dir_{folderName()};
  morvi_test::StderrCapture capture_{dir_.path() / "stderr"};
};

}  // namespace durudir_test
