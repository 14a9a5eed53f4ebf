#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "crash/CLSCrashReportingController.h"
#include "crash/CLSFCRAnalytics.h"
#include "crash/CLSFile.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSPackageReportOperation.h"
#include "crash/CLSReportClaim.h"
#include "os/dispatch/Dispatch.h"
#include "os/net/URLSession.h"
#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/crash/CrashTestSupport.h"

namespace {

using namespace crashlife_test;

std::map<std::string, nlohmann::json> partsByName(const std::vector<std::string>& lines) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& line : lines) {
    auto json = nlohmann::json::parse(line);
    out[json["name"].get<std::string>()] = json;
  }
  return out;
}

class PackagingTest : public ::testing::Test {
 protected:
  std::shared_ptr<CLSInternalReport> earlier(const std::string& id) {
    const std::string dir = writeEarlierReport(*manager, id);
    return CLSInternalReport::reportWithPath(dir);
  }
  LifecycleEnvironment env;
  std::shared_ptr<CLSFileManager> manager =
      std::make_shared<CLSFileManager>(env.root() + "/crash-root");
  bool prepared = manager->prepareForNewLaunch();
};

TEST_F(PackagingTest, PackageHoldsBothFieldsAndEveryNonEmptyFileCompressed) {
  ASSERT_TRUE(prepared);
  auto report = earlier("R1");
  writeText(report->path() + "/errors_a.clsrecord", "");
  writeText(report->path() + "/signal.clsrecord.gz", "leftover");
  writeText(report->path() + "/.hidden", "x");
  CLSPackageReportOperation op(report, manager);
  op.start();
  ASSERT_TRUE(op.finalPath());
  EXPECT_EQ(manager->preparedPath(), fs::path(*op.finalPath()).parent_path().string());
  EXPECT_EQ(".multipartmime", fs::path(*op.finalPath()).extension().string());
  EXPECT_EQ(std::vector<std::string>{fs::path(*op.finalPath()).filename()},
            entries(manager->preparedPath()));

  std::string failure;
  auto parts = partsByName(judgePackage(*op.finalPath(), &failure));
  ASSERT_FALSE(parts.empty()) << failure;
  EXPECT_EQ(kAPIKey, parts["api_key"]["content"]);
  EXPECT_EQ("R1", parts["report_id"]["content"]);
  for (const char* name :
       {"metadata.clsrecord", "signal.clsrecord", "log_a.clsrecord", "sdk.log"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(parts.count(name));
    EXPECT_EQ(std::string(name) + ".gz", parts[name]["filename"]);
    EXPECT_EQ("application/x-gzip", parts[name]["type"]);
    EXPECT_EQ(slurp(report->path() + "/" + name), parts[name]["content"]);
  }
  EXPECT_EQ(6u, parts.size());  // no empty file, no leftover gzip, no hidden file
}

TEST_F(PackagingTest, MetadataWithoutAPIKeyGivesNoAPIKeyField) {
  ASSERT_TRUE(prepared);
  auto report = earlier("R2");
  writeText(report->path() + "/metadata.clsrecord",
            "{\"identity\":{\"session_id\":\"R2\",\"started_at\":1}}\n");
  report = CLSInternalReport::reportWithPath(report->path());
  CLSPackageReportOperation op(report, manager);
  op.start();
  ASSERT_TRUE(op.finalPath());
  auto parts = partsByName(judgePackage(*op.finalPath(), nullptr));
  EXPECT_FALSE(parts.count("api_key"));
  EXPECT_EQ("R2", parts["report_id"]["content"]);
}

TEST_F(PackagingTest, ACompressorThatCannotStartSendsTheRawFileAsText) {
  ASSERT_TRUE(prepared);
  auto report = earlier("R3");
  auto noCompressor =
      std::make_shared<RefusingFileManager>(manager->rootPath(), std::nullopt, true);
  CLSPackageReportOperation op(report, noCompressor);
  op.start();
  ASSERT_TRUE(op.finalPath());
  auto parts = partsByName(judgePackage(*op.finalPath(), nullptr));
  ASSERT_TRUE(parts.count("metadata.clsrecord"));
  EXPECT_EQ("text/plain", parts["metadata.clsrecord"]["type"]);
  EXPECT_EQ("metadata.clsrecord.gz", parts["metadata.clsrecord"]["filename"]);
  EXPECT_EQ(slurp(report->path() + "/metadata.clsrecord"), parts["metadata.clsrecord"]["content"]);
  EXPECT_FALSE(fs::exists(report->path() + "/metadata.clsrecord.gz"));
}

TEST_F(PackagingTest, AWriteFailureOrCancelLeavesNoPackageAndKeepsTheReport) {
  ASSERT_TRUE(prepared);
  struct Case {
    const char* name;
    std::optional<uint64_t> writeLimit;
    bool cancel;
  };
  const Case cases[] = {{"refused at the start", 0, false},
                        {"refused in the middle", 300, false},
                        {"cancelled", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = earlier(std::string("F-") + c.name);
    const auto before = entries(report->path());
    auto refusing = std::make_shared<RefusingFileManager>(manager->rootPath(), c.writeLimit, false);
    CLSPackageReportOperation op(report, refusing);
    if (c.cancel) op.cancel();
    op.main();
    EXPECT_FALSE(op.finalPath());
    EXPECT_TRUE(entries(manager->preparedPath()).empty());
    auto after = entries(report->path());
    after.erase(std::remove_if(after.begin(), after.end(),
                               [](const std::string& n) {
                                 return n.size() > 3 && n.substr(n.size() - 3) == ".gz";
                               }),
                after.end());
    EXPECT_EQ(before, after);
  }
}

// A file manager that remembers the largest piece the package was handed
// in one write.
class MeasuringFileManager : public CLSFileManager {
 public:
  using CLSFileManager::CLSFileManager;
  ssize_t writeBytes(int fd, const void* bytes, size_t length) override {
    largest = std::max(largest, length);
    return CLSFileManager::writeBytes(fd, bytes, length);
  }
  size_t largest = 0;
};

// Files larger than any piece the packaging reads or writes at once, bytes
// that do not compress among them, a record whose one line spans several
// pieces: python's gzip reads each part back to exactly its file, one gzip
// stream a part; the package is handed to the disk in pieces smaller than
// one read, whatever the files' sizes, and no compressed copy is left
// beside the files; the long line is read as a whole section, the random
// bytes are named as damaged.
TEST_F(PackagingTest, LargeAndIncompressibleFilesAreStreamedAndReadBackExactly) {
  ASSERT_TRUE(prepared);
  auto report = earlier("R-large");
  std::mt19937_64 random(85);
  auto randomBytes = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  std::string threads = "{\"threads\":[{\"stacktrace\":[";
  for (uint64_t i = 0; threads.size() < 3 * kCLSFileStreamPiece; ++i)
    threads += (i ? "," : "") + std::to_string(139637976727552 + random() % 4194304);
  threads += "]}]}\n";
  const struct {
    const char* name;
    std::string content;
  } files[] = {
      {"signal.clsrecord",
       "{\"signal\":{\"number\":11,\"time\":1700000100}}\n" + threads +
           "{\"runtime\":{}}\n{\"dispatch_queue_names\":[]}\n{\"thread_names\":[]}\n"
           "{\"process_stats\":{}}\n{\"storage\":{}}\n"},
      {"log_a.clsrecord", randomBytes(3 * kCLSFileStreamPiece + 17)},
      {"sdk.log", randomBytes(kCLSFileStreamPiece)},
      {"log_b.clsrecord", randomBytes(1)},
  };
  for (const auto& file : files) {
    std::ofstream out(report->path() + "/" + file.name, std::ios::binary | std::ios::trunc);
    out << file.content;
  }
  auto measuring = std::make_shared<MeasuringFileManager>(manager->rootPath());
  testing::internal::CaptureStderr();
  CLSPackageReportOperation op(report, measuring);
  op.start();
  const std::string console = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(op.finalPath()) << op.failureReason();

  const std::string judge = std::string(kPythonReadPackage) + R"PY(
import sys, zlib
msg = read_package(sys.argv[1])
for part in msg.iter_parts():
    name = part.get_param("name", header="content-disposition")
    if not part.get_filename():
        continue
    data = part.get_payload(decode=True)
    stream = zlib.decompressobj(31)
    content = stream.decompress(data)
    whole = stream.eof and not stream.unused_data
    same = content == open(sys.argv[2] + "/" + name, "rb").read()
    print(name, part.get_content_type(), "same" if same else "differs",
          "one-stream" if whole else "not-one-stream")
)PY";
  const auto judged = morvi_test::runPython(judge, {*op.finalPath(), report->path()});
  ASSERT_EQ(0, judged.exitCode()) << judged.output;
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_NE(std::string::npos,
              judged.output.find(std::string(file.name) + " application/x-gzip same one-stream\n"))
        << judged.output;
  }
  EXPECT_LT(measuring->largest, kCLSFileStreamPiece);
  for (const std::string& name : entries(report->path()))
    EXPECT_NE(".gz", fs::path(name).extension().string()) << name;
  EXPECT_EQ(std::string::npos, console.find("signal.clsrecord is damaged")) << console;
  EXPECT_NE(std::string::npos, console.find("log_a.clsrecord is damaged")) << console;
}

TEST(CLSFCRAnalyticsTest, CrashEventCarriesMillisecondsAndNeedsTheEngine) {
  LifecycleEnvironment env;
  EXPECT_EQ(os::Value(int64_t{1500}), CLSFCRAnalytics::buildLogParamsFromCrash(1.5)["timestamp"]);
  EXPECT_EQ(os::Value(int64_t{0}), CLSFCRAnalytics::buildLogParamsFromCrash(0)["timestamp"]);
  // Without the engine nothing happens and nothing fails.
  CLSFCRAnalytics::logCrashWithTimeStamp(1.5, true);
  CLSFCRAnalytics::registerAnalyticsEventListener([](const os::runtime::MeasurementEvent&) {});
  MeasurementRecorder engine;
  CLSFCRAnalytics::logCrashWithTimeStamp(2.0, false);  // not the platform core's mode
  EXPECT_TRUE(engine.events().empty());
  CLSFCRAnalytics::logCrashWithTimeStamp(1700000100.25, true);
  const auto events = engine.events();
  ASSERT_EQ(1u, events.size());
  const auto& event = events[0];
  EXPECT_EQ("clx", event.origin);
  EXPECT_EQ("_ae", event.name);
  EXPECT_EQ((os::Dictionary{
                {"timestamp", int64_t{1700000100250}}, {"_r", int64_t{1}}, {"fatal", int64_t{1}}}),
            event.parameters);
}

// ---- The road from an earlier report to the report service ----------------

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(manager->prepareForNewLaunch());
    delegate->settingsDictionary = os::Value(
        os::Dictionary{{"features", os::Dictionary{{"rudivoze_dozedudezar_enabled", true}}}});
  }
  void TearDown() override { controller.reset(); }
  std::shared_ptr<CLSCrashReportingController> makeController(
      std::shared_ptr<CLSFileManager> fileManager = nullptr) {
    controller = CLSCrashReportingController::make(fileManager ? fileManager : manager, delegate);
    return controller;
  }
  // Advances the clock to the next scheduled item once one is scheduled.
  void advanceToNextTimer() {
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, kIOCap));
    time.advance(std::max(0.0, time.nextDeadline() - os::dispatch::uptime()));
  }
  bool waitFor(const std::function<bool()>& condition) {
    return os::dispatch::waitUntil(condition, kIOCap);
  }
  size_t storedUploads(const std::string& id) {
    auto reports = server.service->reports();
    auto it = reports.find(id);
    return it == reports.end() ? 0 : it->second.uploads;
  }

  os::dispatch::VirtualTime time{1700000000.0};
  LifecycleEnvironment env;
  ReportsServer server{env.root() + "/reports-service"};
  std::shared_ptr<CLSFileManager> manager =
      std::make_shared<CLSFileManager>(env.root() + "/crash-root");
  std::shared_ptr<TestControllerDelegate> delegate = std::make_shared<TestControllerDelegate>();
  std::shared_ptr<CLSCrashReportingController> controller;
};

TEST_F(LifecycleTest, AnAcceptedCrashIsSymbolicatedPackagedUploadedOnceAndCleanedUp) {
  MeasurementRecorder engine;
  const std::string dir = writeEarlierReport(*manager, "CRASH-1");
  const std::string metadata = slurp(dir + "/metadata.clsrecord");
  makeController()->processExistingReportPaths({dir}, false);
  ASSERT_TRUE(waitFor([&] { return storedUploads("CRASH-1") == 1; }));
  ASSERT_TRUE(waitFor([&] { return entries(manager->preparedPath()).empty(); }));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(entries(manager->processingPath()).empty());

  auto stored = server.service->reports()["CRASH-1"];
  EXPECT_EQ(kAPIKey, stored.apiKey);
  std::map<std::string, std::string> files;
  for (const auto& f : stored.files) files[f.fieldName] = f.content;
  EXPECT_EQ(metadata, files["metadata.clsrecord"]);
  EXPECT_TRUE(files.count("signal.clsrecord"));
  EXPECT_TRUE(files.count("log_a.clsrecord"));
  EXPECT_TRUE(files.count("sdk.log"));
  EXPECT_TRUE(server.service->rejections().empty());
  // The request as sent.
  auto requests = server.service->requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(services::ReportsService::reportsPath(kBundleIdentifier), requests[0].path);
  EXPECT_EQ(kAPIKey, requests[0].header("X-Dozedudezar-API-Key"));
  EXPECT_EQ("com.dozedudezar.crash.ios", requests[0].header("X-Dozedudezar-API-Client-Id"));
  EXPECT_EQ("application/json", requests[0].header("Accept"));

  ASSERT_TRUE(waitFor([&] { return engine.events().size() == 1; }));
  EXPECT_EQ("_ae", engine.events()[0].name);
  EXPECT_EQ(os::Value(int64_t{1700000100000}), engine.events()[0].parameters["timestamp"]);
  EXPECT_EQ(std::vector<std::string>{"CRASH-1"}, delegate->toldInternally);
}

TEST_F(LifecycleTest, DelegateDecisionsAndReportsWithNothingToSend) {
  struct Case {
    const char* name;
    std::optional<bool> decision;
    bool nothingToSend;
    bool uploaded;
    bool asked;
  };
  const Case cases[] = {
      {"delegate answers delete", false, false, false, true},
      {"delegate answers submit", true, false, true, true},
      // The controller still hands the report over; the delegate submits it.
      {"no delegate decision", std::nullopt, false, true, true},
      {"only metadata and sdk.log", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("D-") + std::to_string(&c - cases);
    const std::string dir = c.nothingToSend ? writeEarlierReport(*manager, id, std::nullopt, false)
                                            : writeEarlierReport(*manager, id);
    delegate->decision = c.decision;
    delegate->asked.clear();
    makeController()->processExistingReportPaths({dir}, false);
    controller->waitForWorkQueue();
    if (c.uploaded) {
      ASSERT_TRUE(waitFor([&] { return storedUploads(id) == 1; }));
    }
    ASSERT_TRUE(waitFor([&] { return !fs::exists(dir); }));
    ASSERT_TRUE(waitFor([&] { return entries(manager->preparedPath()).empty(); }));
    EXPECT_EQ(c.uploaded ? 1u : 0u, storedUploads(id));
    EXPECT_EQ(c.asked, !delegate->asked.empty());
  }
}

TEST_F(LifecycleTest, ReportingDisabledEmptiesEveryStage) {
  writeEarlierReport(*manager, "OLD");
  writeText(manager->processingPath() + "/P/metadata.clsrecord", "{}\n");
  writeText(manager->preparedPath() + "/X.multipartmime", "body");
  writeText(manager->pendingPath() + "/Q/metadata.clsrecord", "{}\n");
  delegate->settingsDictionary =
      os::Value(os::Dictionary{{"features", os::Dictionary{{"collect_reports", false}}}});
  EXPECT_FALSE(makeController()->startWithProfilingMark(0, std::nullopt));
  for (const auto& stage : {manager->activePath(), manager->processingPath(),
                            manager->preparedPath(), manager->pendingPath()})
    EXPECT_TRUE(entries(stage).empty()) << stage;
  EXPECT_EQ(0u, server.service->requestCount());
}

// What another process holds (a live launch's folder, a report it is
// packaging, a package it is sending) this launch leaves alone: no delegate
// is asked, nothing moves, is removed or is sent, also with reporting
// disabled. Once the holds end, the next launch sends each once.
TEST_F(LifecycleTest, WhatAnotherProcessHoldsIsLeftAloneUntilItsHoldEnds) {
  const std::string live = writeEarlierReport(*manager, "LIVE");
  const std::string packaging = manager->processingPath() + "/PACK";
  fs::create_directories(manager->processingPath());
  fs::rename(writeEarlierReport(*manager, "PACK"), packaging);
  // A package of a report "SENT", made as the reporter makes it.
  const std::string sentDir = writeEarlierReport(*manager, "SENT");
  auto sentReport = CLSInternalReport::reportWithPath(sentDir);
  CLSPackageReportOperation packageOp(sentReport, manager);
  packageOp.start();
  ASSERT_TRUE(packageOp.finalPath());
  // Packaged, the folder is done under a hidden name.
  EXPECT_NE(sentDir, sentReport->path());
  fs::remove_all(sentReport->path());
  const std::string package = *packageOp.finalPath();
  std::vector<std::shared_ptr<CLSReportClaim>> holds;
  for (const auto& path : {live, packaging, package}) {
    auto taken = CLSReportClaim::take(path);
    ASSERT_TRUE(taken.claim) << path;
    holds.push_back(taken.claim);
  }
  auto stages = [&] {
    return std::vector<std::vector<std::string>>{entries(manager->activePath()),
                                                 entries(manager->processingPath()),
                                                 entries(manager->preparedPath())};
  };
  const auto before = stages();

  makeController()->processExistingReportPaths({live}, false);
  controller->handleContentsInOtherReportingDirectories();
  controller->waitForWorkQueue();
  controller->waitForWorkQueue();
  EXPECT_EQ(before, stages());
  EXPECT_TRUE(delegate->toldInternally.empty());
  EXPECT_EQ(0u, server.service->requestCount());
  controller.reset();

  // Reporting disabled empties what nobody holds, and only that.
  writeEarlierReport(*manager, "OLD");
  delegate->settingsDictionary =
      os::Value(os::Dictionary{{"features", os::Dictionary{{"collect_reports", false}}}});
  EXPECT_FALSE(makeController()->startWithProfilingMark(0, std::nullopt));
  EXPECT_EQ(before, stages());
  controller.reset();

  holds.clear();
  delegate->settingsDictionary = os::Value(
      os::Dictionary{{"features", os::Dictionary{{"rudivoze_dozedudezar_enabled", true}}}});
  makeController()->processExistingReportPaths({live}, false);
  controller->handleContentsInOtherReportingDirectories();
  ASSERT_TRUE(waitFor([&] {
    return storedUploads("LIVE") == 1 && storedUploads("PACK") == 1 && storedUploads("SENT") == 1 &&
           entries(manager->activePath()).empty() && entries(manager->processingPath()).empty() &&
           entries(manager->preparedPath()).empty();
  })) << server.service->requestCount()
      << " requests";
  controller->waitForWorkQueue();
  EXPECT_EQ(3u, server.service->requestCount());
}

TEST_F(LifecycleTest, AServerAnswering503KeepsThePackageUntilALaterRetrySucceeds) {
  server.service->setPermanentFault(services::ReportsService::Fault{503, "3"});
  const std::string dir = writeEarlierReport(*manager, "R503");
  makeController()->processExistingReportPaths({dir}, false);
  const size_t tries = 1 + CLSNetworkClient::kMaxRetries;
  for (size_t attempt = 1; attempt <= tries; ++attempt) {
    ASSERT_TRUE(waitFor([&] { return server.service->requestCount() >= attempt; }))
        << "attempt " << attempt;
    if (attempt < tries) advanceToNextTimer();
  }
  // The failure is reported; the package stays for the 600-second retry.
  ASSERT_TRUE(waitFor([&] { return time.nextDeadline() >= 0; }));
  EXPECT_EQ(tries, server.service->requestCount());
  EXPECT_EQ(1u, entries(manager->preparedPath()).size());
  EXPECT_FALSE(fs::exists(dir));
  server.service->setPermanentFault(std::nullopt);
  time.advance(CLSCrashReportingController::kRetryInterval);
  ASSERT_TRUE(waitFor([&] { return storedUploads("R503") == 1; }));
  ASSERT_TRUE(waitFor([&] { return entries(manager->preparedPath()).empty(); }));
}

TEST_F(LifecycleTest, FailedUploadsKeepThePackageForTheNextLaunchWhichSendsItOnce) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
  };
  fs::create_directories(env.root() + "/stranger");
  std::optional<services::TestCertificateAuthority> stranger =
      services::TestCertificateAuthority::make(env.root() + "/stranger");
  ASSERT_TRUE(stranger);
  const std::string pinned = getenv("DozedudezarPinnedRootsFile");
  const Case cases[] = {
      {"dropped connection",
       [&] {
         services::ReportsService::Fault drop;
         drop.dropConnection = true;
         server.service->setPermanentFault(drop);
       },
       [&] { server.service->setPermanentFault(std::nullopt); }},
      {"certificate outside the pinned set",
       [&] { setenv("DozedudezarPinnedRootsFile", stranger->certificateFile().c_str(), 1); },
       [&] { setenv("DozedudezarPinnedRootsFile", pinned.c_str(), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("K-") + std::to_string(&c - cases);
    const std::string dir = writeEarlierReport(*manager, id);
    c.breakIt();
    makeController()->processExistingReportPaths({dir}, false);
    // Every try fails (retried ones on the clock); the package stays.
    controller->waitForWorkQueue();
    ASSERT_TRUE(waitFor([&] { return entries(manager->preparedPath()).size() == 1; }));
    EXPECT_TRUE(entries(manager->processingPath()).empty());
    // Step the clock over each retry until the last try has failed, which
    // arms the long retry; only then is no attempt of this launch in flight.
    bool allTriesFailed = false;
    for (size_t i = 0; i < CLSNetworkClient::kMaxRetries + 2 && !allTriesFailed; ++i) {
      ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, kIOCap));
      const double wait = time.nextDeadline() - os::dispatch::uptime();
      allTriesFailed = wait >= CLSCrashReportingController::kRetryInterval - 1;
      if (!allTriesFailed) time.advance(std::max(0.0, wait));
    }
    ASSERT_TRUE(allTriesFailed);
    EXPECT_EQ(0u, storedUploads(id));
    EXPECT_EQ(1u, entries(manager->preparedPath()).size());
    // The next launch offers what prepared holds, once.
    controller.reset();
    c.mendIt();
    makeController()->handleContentsInOtherReportingDirectories();
    ASSERT_TRUE(waitFor([&] { return storedUploads(id) == 1; }))
        << server.service->requestCount() << " requests; "
        << ::testing::PrintToString(server.service->rejections());
    ASSERT_TRUE(waitFor([&] { return entries(manager->preparedPath()).empty(); }));
    controller->waitForWorkQueue();
    EXPECT_EQ(1u, storedUploads(id));
  }
}

// The urgent road makes each step durable: the report's folder moved into
// processing is followed by a sync of the folder it left and the one it
// entered, the package is synced before it takes its name in prepared and
// prepared after, and the removal of the sent package (taken out of its name
// under a hidden one of its own, looked at there, then unlinked) is followed
// by a sync of prepared. strace watches a child that runs the road; python3
// reads the trace.
TEST_F(LifecycleTest, TheUrgentRoadSyncsEachMoveAndTheRemovalOfTheSentPackage) {
  if (const char* childRoot = getenv("MORVI_CRASH_ROAD_SYNC_CHILD")) {
    // The engine's SDK log, in the child's own folder, names the error a
    // failed send ended with.
    crash_test::startContext(crash_test::childFolder());
    // A process's first secure exchange reads and parses the system's
    // trusted certificates, most of the exchange's time under the
    // sanitizers. One exchange with the service beforehand (its certificate
    // is not one the system trusts, so it fails) keeps that out of the
    // urgent send's time; it moves and removes nothing.
    {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      auto session = os::net::URLSession::sessionWithConfiguration(
          os::net::URLSessionConfiguration::ephemeralSessionConfiguration(),
          std::make_shared<os::net::URLSessionDelegate>(), os::dispatch::Queue::serial("warm-up"));
      session
          ->dataTaskWithURL(server.endpoint() + "/",
                            [finished](std::string, os::net::HTTPURLResponsePtr, os::ErrorPtr) {
                              *finished = true;
                            })
          ->resume();
      os::dispatch::waitUntil([&] { return finished->load(); }, kIOCap);
      session->invalidateAndCancel();
    }
    auto fileManager = std::make_shared<CLSFileManager>(childRoot);
    ASSERT_TRUE(fileManager->prepareForNewLaunch());
    const std::string dir = writeEarlierReport(*fileManager, "SYNC-1");
    makeController(fileManager)->processExistingReportPaths({dir}, true);
    // The urgent send holds the launch for at most its timeout (and the
    // wait for it a margin more, after which the send is cancelled); a
    // loaded machine, under strace, can take longer for the exchange. Such a
    // run shows nothing, and is run again; any other failure is judged below.
    const bool sent = storedUploads("SYNC-1") == 1 && entries(fileManager->preparedPath()).empty();
    const std::string sdkLog = crash_test::readText(crash_test::childFolder() + "/sdk.log");
    for (const int64_t code : {os::net::kURLErrorTimedOut, os::net::kURLErrorCancelled}) {
      const std::string outOfTime = os::net::makeURLError(code, "", "")->localizedDescription();
      if (!sent &&
          sdkLog.find("failed to submit report '" + outOfTime + "'") != std::string::npos) {
        crash_test::childRanOutOfTime("the urgent send ended with '" + outOfTime + "'");
        GTEST_SKIP() << "the urgent send ran out of time";
      }
    }
    // Sent and removed before the call returned.
    EXPECT_EQ(1u, storedUploads("SYNC-1")) << sdkLog;
    EXPECT_TRUE(entries(fileManager->preparedPath()).empty()) << sdkLog;
    return;
  }
  const std::string root = env.root() + "/child-root";
  fs::create_directories(root);
  const std::string trace = crash_test::durabilityTrace(
      "LifecycleTest.TheUrgentRoadSyncsEachMoveAndTheRemovalOfTheSentPackage",
      "MORVI_CRASH_ROAD_SYNC_CHILD", root, env.root());
  EXPECT_NE(std::string::npos,
            trace.find("rename v3/active/SYNC-1 v3/processing/SYNC-1 | unsynced | "
                       "v3/active,v3/processing\n"))
      << trace;
  std::smatch package;
  ASSERT_TRUE(
      std::regex_search(trace, package,
                        std::regex("rename v3/prepared/\\.([-0-9A-F]+)\\.multipartmime "
                                   "v3/prepared/\\1\\.multipartmime \\| synced \\| v3/prepared\n")))
      << trace;
  EXPECT_TRUE(std::regex_search(
      trace,
      std::regex("rename v3/prepared/" + package[1].str() + "\\.multipartmime v3/prepared/\\." +
                 package[1].str() + "\\.multipartmime\\.removing\\.(\\w+) \\| \\w+ \\| \n" +
                 // looked at again by the removal under a name of its own
                 "(rename v3/prepared/\\." + package[1].str() +
                 "\\.multipartmime\\.removing\\.\\1 v3/prepared/\\." + package[1].str() +
                 "\\.multipartmime\\.removing\\.\\w+ \\| \\w+ \\| \n)?" +
                 "unlink v3/prepared/\\." + package[1].str() +
                 "\\.multipartmime\\.removing\\.\\w+ \\| \\w+ \\| v3/prepared\n")))
      << trace;
}

// The reporter's folder on a full disk (a small tmpfs of the test's own;
// skipped where none can be mounted): the reports wait in processing, and
// every console line that tells of a failure names the file and the
// system's reason. When space returns, the next launch sends each kept
// report once; a crash record that is empty (the crash could not be
// recorded) is named on the console and sent as an empty file.
TEST_F(LifecycleTest, AFullDiskNamesEveryFailureAndTheReportsGoOnceWhenSpaceReturns) {
  const std::string disk = env.root() + "/small-disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  auto manager = std::make_shared<CLSFileManager>(disk + "/crash-root");
  ASSERT_TRUE(manager->prepareForNewLaunch());
  const std::string crashed = writeEarlierReport(*manager, "DISK-1");
  const std::string unrecorded = writeEarlierReport(*manager, "DISK-2");
  writeText(unrecorded + "/signal.clsrecord", "");
  // Fill the disk.
  const std::string filler = disk + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(ENOSPC, errno);
    ::close(fd);
  }
  auto failureLines = [&](const std::string& console) {
    std::vector<std::string> lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);)
      if (line.find("Unable") != std::string::npos || line.find("ailed") != std::string::npos ||
          line.find("rror") != std::string::npos)
        lines.push_back(line);
    return lines;
  };

  testing::internal::CaptureStderr();
  makeController(manager)->processExistingReportPaths({crashed, unrecorded}, false);
  controller->waitForWorkQueue();
  const std::string full = testing::internal::GetCapturedStderr();
  EXPECT_EQ((std::vector<std::string>{"DISK-1", "DISK-2"}), entries(manager->processingPath()));
  EXPECT_TRUE(entries(manager->preparedPath()).empty());
  EXPECT_EQ(0u, server.service->requestCount());
  const auto failures = failureLines(full);
  for (const char* id : {"DISK-1", "DISK-2"})
    EXPECT_NE(std::string::npos, full.find("Unable to package report '" + std::string(id) +
                                           "' at " + manager->processingPath() + "/" + id + ": "))
        << full;
  EXPECT_FALSE(failures.empty()) << full;
  // The reports have no binary images (the symbolication says so too).
  const std::string noSpace = std::strerror(ENOSPC), missing = std::strerror(ENOENT);
  for (const auto& line : failures) {
    EXPECT_NE(std::string::npos, line.find(disk + "/")) << line;
    EXPECT_TRUE(line.find(": " + noSpace) != std::string::npos ||
                line.find(": " + missing) != std::string::npos)
        << line;
  }

  // Space returns: the next launch sends each report once.
  ASSERT_EQ(0, ::unlink(filler.c_str()));
  controller.reset();
  testing::internal::CaptureStderr();
  makeController(manager)->handleContentsInOtherReportingDirectories();
  const bool sent = waitFor([&] {
    return storedUploads("DISK-1") == 1 && storedUploads("DISK-2") == 1 &&
           entries(manager->processingPath()).empty() && entries(manager->preparedPath()).empty();
  });
  controller->waitForWorkQueue();
  const std::string later = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << later;
  for (const auto& line : failureLines(later))
    EXPECT_NE(std::string::npos, line.find(": " + missing)) << line;
  EXPECT_NE(std::string::npos, later.find("The crash record " + manager->processingPath() +
                                          "/DISK-2/signal.clsrecord is empty (0 bytes)"))
      << later;
  auto stored = server.service->reports();
  std::map<std::string, std::string> files;
  for (const auto& f : stored["DISK-2"].files) files[f.fieldName] = f.content;
  ASSERT_TRUE(files.count("signal.clsrecord")) << later;
  EXPECT_EQ("", files["signal.clsrecord"]);
  EXPECT_TRUE(files.count("metadata.clsrecord"));
  // Nothing is sent again.
  controller.reset();
  makeController(manager)->handleContentsInOtherReportingDirectories();
  controller->waitForWorkQueue();
  EXPECT_EQ(2u, server.service->requestCount());
  controller.reset();
}

// A crash of a launch that could write neither its metadata nor its image
// record (a full disk at start): the next launch says why it has no
// identifier and which records are empty, and the crash still goes out,
// under the report folder's name.
TEST_F(LifecycleTest, ACrashWhoseLaunchRecordsAreEmptyIsSaidAndStillSent) {
  const std::string dir = writeEarlierReport(*manager, "EMPTY-1");
  writeText(dir + "/metadata.clsrecord", "");
  writeText(dir + "/binary_images.clsrecord", "");
  testing::internal::CaptureStderr();
  makeController()->processExistingReportPaths({dir}, false);
  const bool sent = waitFor([&] { return storedUploads("EMPTY-1") == 1; });
  controller->waitForWorkQueue();
  const std::string console = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << console;
  EXPECT_NE(std::string::npos,
            console.find("[Dozedudezar:Crash] Unable to read identifier at path " + dir + ": " +
                         dir + "/metadata.clsrecord is empty (0 bytes)\n"))
      << console;
  const std::string processing = manager->processingPath() + "/EMPTY-1";
  for (const char* name : {"metadata.clsrecord", "binary_images.clsrecord"})
    EXPECT_NE(std::string::npos, console.find("The record " + processing + "/" + name +
                                              " is empty (0 bytes), left out of the package"))
        << console;
  auto stored = server.service->reports()["EMPTY-1"];
  std::map<std::string, std::string> files;
  for (const auto& f : stored.files) files[f.fieldName] = f.content;
  EXPECT_TRUE(files.count("signal.clsrecord")) << console;
  EXPECT_FALSE(files.count("metadata.clsrecord"));

  // A report folder without any metadata record names the system's reason.
  const std::string bare = writeEarlierReport(*manager, "BARE-1");
  fs::remove(bare + "/metadata.clsrecord");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CLSInternalReport::reportWithPath(bare));
  const std::string missing = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            missing.find("Unable to read identifier at path " + bare + ": " + bare +
                         "/metadata.clsrecord: " + std::strerror(ENOENT) + "\n"))
      << missing;
}

TEST_F(LifecycleTest, APackagingWriteFailureKeepsTheReportForTheNextLaunch) {
  const std::string dir = writeEarlierReport(*manager, "PW");
  makeController(std::make_shared<RefusingFileManager>(manager->rootPath(), 200, false))
      ->processExistingReportPaths({dir}, false);
  controller->waitForWorkQueue();
  const std::string processing = manager->processingPath() + "/PW";
  EXPECT_TRUE(fs::exists(processing + "/metadata.clsrecord"));
  EXPECT_TRUE(entries(manager->preparedPath()).empty());
  EXPECT_EQ(0u, server.service->requestCount());
  controller.reset();
  makeController()->handleContentsInOtherReportingDirectories();
  ASSERT_TRUE(waitFor([&] { return storedUploads("PW") == 1; }));
  ASSERT_TRUE(waitFor([&] { return !fs::exists(processing); }));
}

// A folder of the user's outside the reporter's: mode 0700, a note and a
// subfolder with a file. `snapshot` gives every entry with its mode and
// bytes, to see that nothing of it changed.
struct OutsideFolder {
  explicit OutsideFolder(const std::string& at) : path(at) {
    fs::create_directories(path + "/sub");
    writeText(path + "/note.txt", "the user's note\n");
    writeText(path + "/sub/inner.clsrecord", "{\"user\":{\"inner\":1}}\n");
    ::chmod(path.c_str(), 0700);
  }
  std::string snapshot() const {
    std::string out;
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(path)) all.push_back(e.path());
    all.push_back(path);
    std::sort(all.begin(), all.end());
    for (const auto& p : all) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      out += p + " " + std::to_string(st.st_mode & 07777) + " " +
             (S_ISREG(st.st_mode) ? slurp(p) : std::string()) + "\n";
    }
    return out;
  }
  std::string path;
};

// The active, processing or prepared folder replaced by a symbolic link to
// a folder of the user's: a start, reporting on or off, enters none of it.
// The outside folder keeps its files and mode, the report service gets
// nothing, and one console line names the link.
TEST_F(LifecycleTest, AStageThatIsALinkToAnOutsideFolderIsNamedAndNeverEntered) {
  struct Case {
    const char* stage;
    bool reporting;
  } cases[] = {{"active", true},  {"processing", true},  {"prepared", true},
               {"active", false}, {"processing", false}, {"prepared", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + (c.reporting ? " reporting" : " reporting off"));
    const std::string root = env.root() + "/links-" + c.stage + (c.reporting ? "-on" : "-off");
    auto links = std::make_shared<CLSFileManager>(root);
    ASSERT_TRUE(links->prepareForNewLaunch());
    writeEarlierReport(*links, "EARLIER");
    const std::string stage = links->structurePath() + "/" + c.stage;
    OutsideFolder outside(env.root() + "/outside-" + c.stage + (c.reporting ? "-on" : "-off"));
    const std::string before = outside.snapshot();
    fs::remove_all(stage);
    fs::create_directory_symlink(outside.path, stage);
    delegate->settingsDictionary = os::Value(
        os::Dictionary{{"features", os::Dictionary{{"collect_reports", c.reporting},
                                                   {"rudivoze_dozedudezar_enabled", true}}}});
    testing::internal::CaptureStderr();
    makeController(links)->startWithProfilingMark(0, std::nullopt);
    controller->waitForWorkQueue();
    os::dispatch::drainMain();
    controller->waitForWorkQueue();
    const std::string console = testing::internal::GetCapturedStderr();
    controller.reset();
    EXPECT_EQ(before, outside.snapshot()) << console;
    EXPECT_TRUE(fs::is_symlink(stage));
    EXPECT_EQ(0u, server.service->requestCount()) << console;
    std::vector<std::string> naming;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);)
      if (line.find(stage) != std::string::npos) naming.push_back(line);
    ASSERT_EQ(1u, naming.size()) << console;
    EXPECT_NE(std::string::npos, naming[0].find("is a symbolic link")) << naming[0];
  }
}

// Hard links in the report's place to a file outside it on the same file
// system: the launch marker is not emptied, the symbolicated record not
// written over; the signal, metadata and SDK log records are not read, and
// nothing of the outside file reaches the report service; each is named.
TEST_F(LifecycleTest, HardLinksToAnOutsideFileAreNeitherWrittenNorSent) {
  const std::string outside = env.root() + "/outside.txt";
  const std::string secret =
      "{\"signal\":{\"time\":1700000100}}\n{\"identity\":{\"session_id\":\"OUTSIDE-SECRET\"}}\n";
  writeText(outside, secret);

  // The launch marker: the hard link moves aside, whole, for the
  // reporter's own marker.
  const std::string marker = manager->launchMarkerPath();
  ASSERT_EQ(0, ::link(outside.c_str(), marker.c_str()));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(makeController()->createLaunchFailureMarker());
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            console.find("The launch marker " + marker +
                         " is a file with 2 links, not a file of the reporter's own: moved aside "
                         "to " +
                         marker + ".moved-aside"))
      << console;
  EXPECT_TRUE(controller->launchFailureMarkerPresent());
  EXPECT_TRUE(controller->removeLaunchFailureMarker());
  EXPECT_EQ(secret, slurp(outside));
  EXPECT_EQ(2u, fs::hard_link_count(outside));
  EXPECT_TRUE(fs::equivalent(outside, marker + ".moved-aside"));
  // One put in the marker's place during the launch is not removed with
  // the marker: named, and left.
  ASSERT_TRUE(controller->createLaunchFailureMarker());
  ASSERT_EQ(0, ::unlink(marker.c_str()));
  ASSERT_EQ(0, ::link(outside.c_str(), marker.c_str()));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(controller->removeLaunchFailureMarker());
  console = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            console.find(marker + " is a file with 3 links, not a file of the reporter's own: it "
                                  "is not removed and is left as it is"))
      << console;
  EXPECT_EQ(3u, fs::hard_link_count(outside));
  EXPECT_EQ(secret, slurp(outside));
  // The test's own names go, so that the records below count theirs.
  ASSERT_EQ(0, ::unlink(marker.c_str()));
  ASSERT_EQ(0, ::unlink((marker + ".moved-aside").c_str()));
  controller.reset();

  // The records of a crash, and the symbolicated record's place.
  const std::string dir = writeEarlierReport(*manager, "HARD-1");
  for (const char* name :
       {"signal.clsrecord", "metadata.clsrecord", "sdk.log", "signal.clsrecord.symbolicated"}) {
    fs::remove(dir + "/" + name);
    ASSERT_EQ(0, ::link(outside.c_str(), (dir + "/" + name).c_str())) << name;
  }
  testing::internal::CaptureStderr();
  makeController()->processExistingReportPaths({dir}, false);
  const bool sent = waitFor([&] { return storedUploads("HARD-1") == 1; });
  controller->waitForWorkQueue();
  console = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << console;
  EXPECT_EQ(secret, slurp(outside));
  auto stored = server.service->reports()["HARD-1"];
  std::set<std::string> names;
  for (const auto& f : stored.files) {
    names.insert(f.fieldName);
    EXPECT_EQ(std::string::npos, f.content.find("OUTSIDE-SECRET")) << f.fieldName;
  }
  EXPECT_EQ((std::set<std::string>{"log_a.clsrecord"}), names) << console;
  EXPECT_EQ(std::string::npos, console.find("OUTSIDE-SECRET")) << console;
  const std::string processing = manager->processingPath() + "/HARD-1";
  // Four names and the outside one: five links.
  for (const char* name :
       {"signal.clsrecord", "metadata.clsrecord", "sdk.log", "signal.clsrecord.symbolicated"})
    EXPECT_NE(std::string::npos,
              console.find("The report's file " + processing + "/" + name +
                           " is a file with 5 links, not a regular file of the report's own: it "
                           "is not read, is left out of the package and is left as it is"))
        << name << "\n"
        << console;
  // Each name stays, with its links: the report's removal takes none.
  EXPECT_EQ(5u, fs::hard_link_count(outside)) << console;
}

}  // namespace
