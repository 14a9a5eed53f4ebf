// Shared by the crash report lifecycle tests: a fresh container, bundle and
// kit state; report directories written as an earlier launch leaves them;
// the loopback report service over HTTPS under a vendor-style host name
// whose test authority the kit pins; a controller delegate whose answers a
// test sets; and a recorder standing in for the measurement engine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CLSCrashReportingController.h"
#include "crash/CLSFCRAnalytics.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "kit/CLSUserDefaults.h"
#include "kit/Dezudo.h"
#include "kit/FABNetworkClient.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "os/runtime/Runtime.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/reports/ReportsService.h"
#include "tests/support/ExternalTool.h"

namespace crashlife_test {

namespace fs = std::filesystem;

inline constexpr const char* kReportsHost = "reports.dozedudezar.example";
inline constexpr const char* kBundleIdentifier = "net.morvi.alarm";
inline constexpr const char* kAPIKey = "0123456789abcdef";
inline constexpr double kIOCap = 30;  // real seconds for I/O to happen

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry of a directory, hidden ones included, by name.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh container and bundle, the kit framework's state forgotten.
// A file manager on a disk that takes `limit` bytes of package writes and
// refuses the rest (-1, ENOSPC), and whose compressor cannot start when
// `failCompression` (as when zlib is refused its memory).
class RefusingFileManager : public CLSFileManager {
 public:
  RefusingFileManager(std::string root, std::optional<uint64_t> limit, bool failCompression)
      : CLSFileManager(std::move(root)), limit_(limit), failCompression_(failCompression) {}
  ssize_t writeBytes(int fd, const void* bytes, size_t length) override {
    if (limit_) {
      if (written_ >= *limit_) {
        errno = ENOSPC;
        return -1;
      }
      length = std::min<uint64_t>(length, *limit_ - written_);
    }
    const ssize_t n = CLSFileManager::writeBytes(fd, bytes, length);
    if (n > 0) written_ += static_cast<uint64_t>(n);
    return n;
  }
  bool beginCompression(void* stream, std::string* reason) override {
    if (!failCompression_) return CLSFileManager::beginCompression(stream, reason);
    if (reason) *reason = "the compressor cannot start: insufficient memory";
    return false;
  }

 private:
  std::optional<uint64_t> limit_;
  bool failCompression_;
  uint64_t written_ = 0;
};

class LifecycleEnvironment {
 public:
  LifecycleEnvironment() {
    root_ = os::Container::useTemporaryRoot();
    const std::string bundle = root_ + "/App.app";
    fs::create_directories(bundle);
    os::Bundle::setMainBundlePath(bundle);
    os::Dictionary info{{"CFBundleIdentifier", kBundleIdentifier},
                        {"CFBundleVersion", "42"},
                        {"CFBundleShortVersionString", "1.3"},
                        {"Dezudo", os::Dictionary{{"APIKey", kAPIKey}}}};
    os::PropertyList::writeFile(os::Value(info), bundle + "/Info.plist",
                                os::PropertyListFormat::XML);
    os::Bundle::mainBundle()->setInfoDictionary(info);
    os::UserDefaults::resetAll();
    CLSUserDefaults::resetStandardUserDefaultsForTesting();
    Dezudo::resetForTesting();
    os::net::registerRuntimeClasses();
    kit::setDebugEnabled(false);
    CLSFCRAnalytics::resetForTesting();
    for (const char* name :
         {"DozedudezarPinnedRootsFile", "DozedudezarDeveloperToken", "DozedudezarReportsEndpoint",
          "DozedudezarSubmitReports", "DozedudezarPackageReports", "DozedudezarUrgentReports"})
      unsetenv(name);
  }
  ~LifecycleEnvironment() {
    os::net::Resolver::setHostsFile("");
    for (const char* name : {"DozedudezarPinnedRootsFile", "DozedudezarReportsEndpoint"})
      unsetenv(name);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string bundlePath() const { return root_ + "/App.app"; }

 private:
  std::string root_;
};

// The report service over HTTPS under kReportsHost; the kit pins its
// authority and the settings point at it.
class ReportsServer {
 public:
  explicit ReportsServer(const std::string& folder) : folder_(folder) {
    fs::create_directories(folder_);
    authority = services::TestCertificateAuthority::make(folder_);
    if (!authority) return;
    auto leaf = authority->issue({kReportsHost}, "reports-service", false);
    if (!leaf) return;
    service = std::make_unique<services::ReportsService>(
        services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    service->acceptApp(kBundleIdentifier);
    if (!service->start()) {
      service.reset();
      return;
    }
    std::ofstream(folder_ + "/hosts") << "127.0.0.1 " << kReportsHost << "\n";
    os::net::Resolver::setHostsFile(folder_ + "/hosts");
    setenv("DozedudezarPinnedRootsFile", authority->certificateFile().c_str(), 1);
    setenv("DozedudezarReportsEndpoint", endpoint().c_str(), 1);
  }
  bool ok() const { return service != nullptr; }
  std::string endpoint() const {
    return "https://" + std::string(kReportsHost) + ":" + std::to_string(service->port());
  }
  std::optional<services::TestCertificateAuthority> authority;
  std::unique_ptr<services::ReportsService> service;

 private:
  std::string folder_;
};

// For a run of the program itself: the report stand-in listening, the
// hosts file that gives it (and the kit's hosts, where nothing listens) a
// loopback address in `dir`, and in the container `data` the kit settings an
// earlier launch downloaded, so reports are collected and sent without
// asking.
inline std::unique_ptr<ReportsServer> startReportsForProgram(const fs::path& dir,
                                                             const fs::path& data) {
  fs::create_directories(data);
  auto server = std::make_unique<ReportsServer>((dir / "reports").string());
  writeText((dir / "hosts").string(),
            std::string("127.0.0.1 ") + kReportsHost + " settings.dezudo.io api.dezudo.io\n");
  writeText(
      (data / "Library" / "Caches" / "io.dezudo.sdk.ios.data" / kBundleIdentifier / "settings.json")
          .string(),
      R"({"app":{"status":"activated","update_required":false},)"
      R"("features":{"prompt_enabled":false,"collect_reports":true}})");
  return server;
}

// An earlier launch's report directory: metadata, a signal crash record at
// `crashTime` (none: no crash file), a log and the SDK log.
inline std::string writeEarlierReport(const CLSFileManager& manager, const std::string& id,
                                      std::optional<double> crashTime = 1700000100.0,
                                      bool withLog = true) {
  const std::string dir = manager.activePath() + "/" + id;
  writeText(dir + "/metadata.clsrecord",
            "{\"identity\":{\"session_id\":\"" + id + "\",\"api_key\":\"" + kAPIKey +
                "\",\"started_at\":1700000000}}\n"
                "{\"host\":{\"os_display_version\":\"6.1\",\"os_build_version\":\"B7\"}}\n"
                "{\"application\":{\"build_version\":\"42\",\"display_version\":\"1.3\"}}\n");
  if (crashTime)
    writeText(dir + "/signal.clsrecord",
              "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"name\":\"SIGSEGV\","
              "\"time\":" +
                  std::to_string(static_cast<long long>(*crashTime)) + "}}\n");
  if (withLog) writeText(dir + "/log_a.clsrecord", "{\"log\":{\"time\":1,\"msg\":\"hello\"}}\n");
  writeText(dir + "/sdk.log", "INFO  [start:1] started\n");
  return dir;
}

// The controller's delegate; each answer is a field a test may change.
class TestControllerDelegate : public CLSCrashReportingControllerDelegate {
 public:
  os::Value settingsDictionary;
  // none: the delegate need not be told; else its answer (submit or not).
  std::optional<bool> decision;
  std::mutex mu;
  std::vector<std::string> toldInternally;
  std::vector<std::string> asked;

  std::optional<std::string> APIKeyForCrashReportingController() override { return kAPIKey; }
  std::string installIDForCrashReportingController() override { return "INSTALL"; }
  bool isFirstInstallForCrashReportingController() override { return false; }
  CLSSettings settingsForCrashReportingController() override {
    return CLSSettings(settingsDictionary);
  }
  bool reportingControllerCanUseBackgroundSessions() override { return true; }
  bool reportingControllerMustInformDelegateOfReports() override { return decision.has_value(); }
  void reportingControllerDidDetectReportForLastExecution(
      const std::shared_ptr<CLSInternalReport>& report,
      std::function<void(bool submit)> completionHandler) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(report->identifier());
    }
    completionHandler(decision.value_or(true));
  }
  void reportingControllerInternalDidDetectReportForLastExecution(
      const std::shared_ptr<CLSInternalReport>& report) override {
    std::lock_guard lock(mu);
    toldInternally.push_back(report->identifier());
  }
  bool reportingControllerEnsureDeliveryOfUnixSignal(int) override { return false; }
  bool shouldInstallCrashCallback() override { return false; }
  void detectedCrash() override {}
};

// A class "RIRUzuvededu" answering the measurement engine's two class
// operations, recording the events it is sent.
struct RecordedMeasurementEvent {
  std::string origin;
  std::string name;
  os::Dictionary parameters;
};

class MeasurementRecorder {
 public:
  MeasurementRecorder() {
    auto calls = calls_;
    os::runtime::registerClass(os::runtime::ClassInfo(CLSFCRAnalytics::kClassName, "NSObject")
                                   .classMethod<CLSMeasurementLogInternalEvent>(
                                       CLSFCRAnalytics::kLogInternalEventSelector,
                                       [calls](const std::string& origin, const std::string& name,
                                               const os::Dictionary& parameters) {
                                         std::lock_guard lock(calls->mu);
                                         calls->list.push_back({origin, name, parameters});
                                       })
                                   .classMethod<CLSMeasurementAddLogEventListener>(
                                       CLSFCRAnalytics::kAddLogEventListenerSelector,
                                       [calls](CLSMeasurementEventListener) {
                                         std::lock_guard lock(calls->mu);
                                         ++calls->listeners;
                                       }));
    CLSFCRAnalytics::resetForTesting();
  }
  ~MeasurementRecorder() {
    os::runtime::unregisterClass(CLSFCRAnalytics::kClassName);
    CLSFCRAnalytics::resetForTesting();
  }
  std::vector<RecordedMeasurementEvent> events() const {
    std::lock_guard lock(calls_->mu);
    return calls_->list;
  }
  int listeners() const {
    std::lock_guard lock(calls_->mu);
    return calls_->listeners;
  }

 private:
  struct Calls {
    std::mutex mu;
    std::vector<RecordedMeasurementEvent> list;
    int listeners = 0;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

// A python3 function for the judges' scripts: read_package(path) reads a
// package file (a multipart body named <boundary>.multipartmime) with
// `email` and answers the message, checked free of defects.
inline constexpr const char* kPythonReadPackage = R"PY(
import email, email.policy
def read_package(path):
    raw = open(path, "rb").read()
    boundary = path.rsplit("/", 1)[1].rsplit(".", 1)[0]
    head = (b"Content-Type: multipart/form-data; boundary=" + boundary.encode() +
            b"\r\nMIME-Version: 1.0\r\n\r\n")
    msg = email.message_from_bytes(head + raw, policy=email.policy.HTTP)
    assert not msg.defects, msg.defects
    return msg
)PY";

// python3's reading of a package: with `email`, every part as one JSON line
// {"name","filename","type","content"} (file contents gunzipped with `gzip`
// when sent as gzip, as latin-1 text).
inline std::vector<std::string> judgePackage(const std::string& path, std::string* failure) {
  static const std::string script = std::string(kPythonReadPackage) + R"PY(
import sys, json, gzip
msg = read_package(sys.argv[1])
if not msg.is_multipart():
    print("not multipart"); sys.exit(1)
for part in msg.iter_parts():
    name = part.get_param("name", header="content-disposition")
    filename = part.get_filename()
    data = part.get_payload(decode=True)
    kind = part.get_content_type()
    if kind == "application/x-gzip":
        data = gzip.decompress(data)
    print(json.dumps({"name": name, "filename": filename, "type": kind if filename else "",
                      "content": data.decode("latin-1")}))
)PY";
  auto result = morvi_test::runPython(script, {path});
  if (result.exitCode() != 0) {
    if (failure) *failure = result.output;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace crashlife_test
