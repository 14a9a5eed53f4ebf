// A report's folder swapped for a symbolic link to a folder of the user's
// while the reporter works on the report: the reporter works on the folder
// it claimed, so the user's folder is never written, read or sent, and the
// report still goes once (or is named when it was swapped before its claim).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "crash/CLSCrashReportingController.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSPackageReportOperation.h"
#include "crash/CLSProcessReportOperation.h"
#include "crash/CLSReportClaim.h"
#include "crash/CLSSymbolResolver.h"
#include "os/dispatch/Dispatch.h"
#include "tests/crash/CrashLifecycleTestSupport.h"

namespace {

using namespace crashlife_test;

constexpr const char* kNeedle = "OUTSIDE-NEEDLE";

// A folder of the user's that looks like a report (records of each kind
// the reporter reads, writes beside or sends), a note and a subfolder.
struct UserFolder {
  explicit UserFolder(const std::string& at) : path(at) {
    writeText(path + "/metadata.clsrecord", std::string("{\"identity\":{\"session_id\":\"") +
                                                kNeedle + "\",\"api_key\":\"" + kAPIKey +
                                                "\",\"started_at\":1700000000}}\n");
    writeText(path + "/signal.clsrecord",
              std::string("{\"signal\":{\"number\":11,\"name\":\"") + kNeedle +
                  "\",\"time\":1700000100}}\n{\"threads\":[{\"stacktrace\":[4096,8192]}]}\n");
    writeText(path + "/binary_images.clsrecord", std::string("{\"load\":{\"path\":\"/") + kNeedle +
                                                     "\",\"base\":4096,\"size\":65536}}\n");
    writeText(path + "/log_a.clsrecord", std::string("{\"log\":{\"msg\":\"") + kNeedle + "\"}}\n");
    writeText(path + "/note.txt", std::string("the user's note ") + kNeedle + "\n");
    writeText(path + "/sub/inner.clsrecord", std::string("{\"user\":\"") + kNeedle + "\"}\n");
    ::chmod(path.c_str(), 0700);
  }
  // Every entry (the folder itself too): its name, mode, bytes and mtime.
  std::string snapshot() const {
    std::vector<std::string> all{path};
    for (const auto& e : fs::recursive_directory_iterator(path)) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    std::string out;
    for (const auto& p : all) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      out += p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + " " +
             (S_ISREG(st.st_mode) ? slurp(p) : std::string()) + "\n";
    }
    return out;
  }
  std::string path;
};

class ReportFolderSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(manager->prepareForNewLaunch());
    delegate->settingsDictionary = os::Value(
        os::Dictionary{{"features", os::Dictionary{{"rudivoze_dozedudezar_enabled", true}}}});
    controller = CLSCrashReportingController::make(manager, delegate);
  }
  void TearDown() override { controller.reset(); }
  size_t storedUploads(const std::string& id) {
    auto reports = server.service->reports();
    auto it = reports.find(id);
    return it == reports.end() ? 0 : it->second.uploads;
  }

  // What one try saw.
  struct Try {
    int number = 0;
    std::string id;
    std::string activeDir;
    std::string processingDir;
    bool fromProcessing = false;
    int64_t swapMicros = -1;
    std::string swappedAt;   // "" when the report's folder was gone already
    double workSeconds = 0;  // from the start until the work queue ran dry
    std::string outsideBefore;
    std::string outsideAfter;
  };

  // One report of an earlier launch handed to the controller (from the
  // active stage, or from processing as a later launch finds a report an
  // earlier one left there); `swapAfter` (when given) from the start, the
  // report's folder, wherever it is then, is exchanged atomically for a
  // symbolic link to a folder of the user's and moved out of the
  // reporter's folders. Answers once the controller's work queue ran dry;
  // the upload may still be under way.
  Try run(int number, bool fromProcessing, std::optional<std::chrono::microseconds> swapAfter) {
    Try t;
    t.number = number;
    t.fromProcessing = fromProcessing;
    t.swapMicros = swapAfter ? swapAfter->count() : -1;
    t.id = "SWAP-" + std::to_string(number);
    t.activeDir = writeEarlierReport(*manager, t.id);
    t.processingDir = manager->processingPath() + "/" + t.id;
    if (fromProcessing) fs::rename(t.activeDir, t.processingDir);
    UserFolder outside(env.root() + "/outside-" + std::to_string(number));
    const std::string taken = env.root() + "/taken";
    fs::create_directories(taken);
    t.outsideBefore = outside.snapshot();

    const auto start = std::chrono::steady_clock::now();
    std::thread swapper;
    if (swapAfter) {
      swapper = std::thread([&, start] {
        // Not a wait for something: the moment of the swap is the random
        // draw itself.
        std::this_thread::sleep_until(start + *swapAfter);
        for (const std::string& at : {t.activeDir, t.processingDir}) {
          const std::string link = fs::path(at).parent_path().string() + "/.swap-link";
          if (::symlink(outside.path.c_str(), link.c_str()) != 0) continue;
          if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE) == 0) {
            // The report's folder now stands at the hidden name.
            ::rename(link.c_str(), (taken + "/" + t.id).c_str());
            t.swappedAt = at;
            return;
          }
          ::unlink(link.c_str());
        }
      });
    }
    if (fromProcessing)
      controller->handleContentsInOtherReportingDirectories({t.processingDir}, {});
    else
      controller->processExistingReportPaths({t.activeDir}, false);
    if (swapper.joinable()) swapper.join();
    controller->waitForWorkQueue();
    t.workSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.outsideAfter = outside.snapshot();
    return t;
  }

  os::dispatch::VirtualTime time{1700000000.0};
  LifecycleEnvironment env;
  ReportsServer server{env.root() + "/reports-service"};
  std::shared_ptr<CLSFileManager> manager =
      std::make_shared<CLSFileManager>(env.root() + "/crash-root");
  std::shared_ptr<TestControllerDelegate> delegate = std::make_shared<TestControllerDelegate>();
  std::shared_ptr<CLSCrashReportingController> controller;
};

// The console's lines that name `path` (the report's folder, or a file in it).
std::string linesNaming(const std::string& console, const std::string& path) {
  std::string out;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);)
    if (line.find(path + "/") != std::string::npos || line.find(path + " ") != std::string::npos ||
        line.find(path + ",") != std::string::npos || line.find(path + ":") != std::string::npos)
      out += line + "\n";
  return out;
}

// 200 tries, each swapping the report's folder at a moment drawn (seeded)
// across the time the reporter's work on one report takes here: the
// claim, the reading of its metadata, the move to processing, the
// symbolication, the packaging and the removal of the folder.
TEST_F(ReportFolderSwapTest, AFolderSwappedForALinkAtAnyMomentIsNeverFollowed) {
  testing::internal::CaptureStderr();
  std::vector<Try> tries;
  // The span of the work here, from tries without a swap: the median of
  // those after the first, which also opens the way to the service.
  std::vector<double> spans;
  for (int i = 0; i < 6; ++i) {
    tries.push_back(run(1000 + i, i % 2 == 1, std::nullopt));
    if (i > 0) spans.push_back(tries.back().workSeconds);
  }
  std::sort(spans.begin(), spans.end());
  const auto spanMicros =
      std::max<int64_t>(static_cast<int64_t>(spans[spans.size() / 2] * 1.2e6), 1);

  constexpr uint32_t kSeed = 20261216;
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int64_t> moment(0, spanMicros);
  for (int n = 0; n < 200; ++n) {
    const bool fromProcessing = random() % 3 == 0;
    tries.push_back(run(n, fromProcessing, std::chrono::microseconds(moment(random))));
  }
  // Every package made is sent and gone.
  const bool settled = os::dispatch::waitUntil(
      [&] {
        for (const auto& name : entries(manager->preparedPath()))
          if (name.rfind(".multipartmime") != std::string::npos) return false;
        return true;
      },
      2 * kIOCap);
  controller->waitForWorkQueue();
  const std::string console = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settled) << entries(manager->preparedPath()).size() << " packages left";

  int changedOutside = 0, notSentNorNamed = 0, sentTwice = 0, swapped = 0;
  std::vector<std::string> firstFailures;
  for (const Try& t : tries) {
    if (!t.swappedAt.empty()) ++swapped;
    const size_t uploads = storedUploads(t.id);
    const std::string naming =
        linesNaming(console, t.activeDir) + linesNaming(console, t.processingDir);
    std::string failure;
    if (t.outsideAfter != t.outsideBefore) {
      ++changedOutside;
      failure += " the user's folder changed:\n" + t.outsideBefore + "became\n" + t.outsideAfter;
    }
    if (uploads > 1) {
      ++sentTwice;
      failure += " sent " + std::to_string(uploads) + " times;";
    }
    if (uploads == 0 && (t.swappedAt.empty() || naming.empty())) {
      ++notSentNorNamed;
      failure += " neither sent nor named;";
    }
    if (!failure.empty() && firstFailures.size() < 3)
      firstFailures.push_back("try " + std::to_string(t.number) +
                              (t.fromProcessing ? " (from processing)" : "") + " swapped at " +
                              std::to_string(t.swapMicros) + " us (" +
                              (t.swappedAt.empty() ? "nothing there" : t.swappedAt) +
                              "):" + failure + "\nits lines:\n" + naming);
  }
  // Nothing of the user's folders at the service: not a report id, not a
  // file, not a byte of any part.
  std::vector<std::string> leaked;
  for (const auto& [id, report] : server.service->reports()) {
    if (id.find(kNeedle) != std::string::npos) leaked.push_back("report " + id);
    for (const auto& file : report.files)
      if (file.content.find(kNeedle) != std::string::npos)
        leaked.push_back("report " + id + " file " + file.fieldName);
  }
  for (const auto& request : server.service->requests()) {
    if (request.body.find(kNeedle) != std::string::npos) leaked.push_back("a request body");
    for (const auto& part : request.parts)
      if (part.body.find(kNeedle) != std::string::npos) leaked.push_back("a request part");
  }
  const std::string summary = "seed " + std::to_string(kSeed) + ", moments 0-" +
                              std::to_string(spanMicros) + " us, " + std::to_string(swapped) +
                              " of 200 tries swapped a folder";
  EXPECT_EQ(0, changedOutside) << summary;
  EXPECT_TRUE(leaked.empty()) << summary << ": " << leaked.size() << " at the service, first "
                              << (leaked.empty() ? "" : leaked[0]);
  EXPECT_EQ(0, sentTwice) << summary;
  EXPECT_EQ(0, notSentNorNamed) << summary;
  for (const auto& failure : firstFailures) ADD_FAILURE() << failure;
  // The draw reached the work: a swap found the report's folder in a good
  // share of the tries (about half of them here).
  EXPECT_GE(swapped, 50) << summary;
}

// The same swap at each step of the work in turn, without a race: the
// folder claimed, then its path exchanged for a link to the user's folder
// before the report is read, symbolicated, packaged or removed. Each time
// the package holds the report's own records (the symbolicated one among
// them) and nothing of the user's folder, which stays as it was; the link
// is named and left, and the report's files go through the folder held.
TEST_F(ReportFolderSwapTest, AFolderSwappedBeforeEachStepIsNeverFollowed) {
  const char* steps[] = {"read", "symbolicate", "package", "remove"};
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(steps[step]);
    const std::string id = std::string("STEP-") + steps[step];
    const std::string dir = writeEarlierReport(*manager, id);
    // A crash record with a thread, and the images it ran in, so that a
    // symbolicated record is written.
    writeText(dir + "/signal.clsrecord",
              "{\"signal\":{\"number\":11,\"time\":1700000100}}\n"
              "{\"threads\":[{\"stacktrace\":[4096,8192]}]}\n");
    writeText(dir + "/binary_images.clsrecord",
              "{\"load\":{\"path\":\"/app\",\"base\":4096,\"size\":65536}}\n");
    UserFolder outside(env.root() + "/outside-" + steps[step]);
    const std::string before = outside.snapshot();
    const std::string moved = env.root() + "/taken-" + steps[step];
    auto swap = [&] {
      const std::string link = manager->activePath() + "/.swap-link";
      ASSERT_EQ(0, ::symlink(outside.path.c_str(), link.c_str()));
      ASSERT_EQ(0, ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE));
      ASSERT_EQ(0, ::rename(link.c_str(), moved.c_str()));
    };

    auto taken = CLSReportClaim::takeFolder(dir);
    ASSERT_TRUE(taken.claim);
    if (step == 0) swap();
    auto report = CLSInternalReport::reportWithClaim(dir, taken.claim);
    ASSERT_TRUE(report);
    EXPECT_EQ(id, report->identifier());
    EXPECT_TRUE(report->needsToBeSubmitted());
    if (step == 1) swap();
    CLSProcessReportOperation(report, std::make_shared<CLSSymbolResolver>()).start();
    if (step == 2) swap();
    CLSPackageReportOperation package(report, manager);
    package.start();
    ASSERT_TRUE(package.finalPath()) << package.failureReason();
    std::string failure;
    const auto parts = judgePackage(*package.finalPath(), &failure);
    ASSERT_FALSE(parts.empty()) << failure;
    std::set<std::string> names;
    for (const auto& line : parts) {
      EXPECT_EQ(std::string::npos, line.find(kNeedle)) << line;
      auto json = nlohmann::json::parse(line);
      names.insert(json["name"].get<std::string>());
      if (json["name"] == "report_id") {
        EXPECT_EQ(id, json["content"]);
      }
    }
    EXPECT_EQ((std::set<std::string>{"api_key", "report_id", "binary_images.clsrecord",
                                     "log_a.clsrecord", "metadata.clsrecord", "sdk.log",
                                     "signal.clsrecord", "signal.clsrecord.symbolicated"}),
              names);
    if (step == 3) swap();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(controller->reportsController()->removeReport(report));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              console.find("The report folder " + dir +
                           " is no longer the folder claimed (a symbolic link stands there now, "
                           "left as it is and never entered)"))
        << console;
    EXPECT_EQ(before, outside.snapshot());
    EXPECT_TRUE(fs::is_symlink(dir));
    // The report's own files went, through the folder held.
    EXPECT_EQ(std::vector<std::string>{}, entries(moved));
  }
}

}  // namespace
