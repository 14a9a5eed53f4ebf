// A report's folder swapped for a symbolic link to a folder of the user's
// while the reporter works on the report: the reporter works on the folder
// it claimed, so the user's folder is never written, read or sent, and the
// report still goes once (or is named when it was swapped before its claim).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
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
#include "tests/support/StrictAtimeMount.h"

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
  // Numbered past the drawn tries (0 to kMostTries - 1): a slow core draws
  // well past a thousand, and two tries of one number share a report id.
  constexpr int kMostTries = 2000;
  for (int i = 0; i < 6; ++i) {
    tries.push_back(run(kMostTries + i, i % 2 == 1, std::nullopt));
    if (i > 0) spans.push_back(tries.back().workSeconds);
  }
  // The median span of `of`, with a fifth to spare, in microseconds.
  const auto spanOf = [](std::vector<double> of) {
    std::sort(of.begin(), of.end());
    return std::max<int64_t>(static_cast<int64_t>(of[of.size() / 2] * 1.2e6), 1);
  };
  int64_t spanMicros = spanOf(spans);

  // 200 tries at least, and until 50 of them met the folder (2,000 at
  // most): the span follows the pace of the latest tries, since on a fast
  // core the work may end well before moments drawn from the first ones,
  // and on one busy core the swapping thread often wakes too late.
  constexpr uint32_t kSeed = 20261216;
  std::mt19937 random(kSeed);
  std::vector<double> recent;
  int swappedSoFar = 0, drawn = 0;
  for (; drawn < kMostTries && (drawn < 200 || swappedSoFar < 50); ++drawn) {
    if (recent.size() == 20) {
      spanMicros = std::min(spanMicros, spanOf(recent));
      recent.clear();
    }
    std::uniform_int_distribution<int64_t> moment(0, spanMicros);
    const bool fromProcessing = random() % 3 == 0;
    tries.push_back(run(drawn, fromProcessing, std::chrono::microseconds(moment(random))));
    recent.push_back(tries.back().workSeconds);
    if (!tries.back().swappedAt.empty()) ++swappedSoFar;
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
                              std::to_string(spanMicros) + " us at the end, " +
                              std::to_string(swapped) + " of " + std::to_string(drawn) +
                              " tries swapped a folder";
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
    // Where the report's folder stands: its own name until it is
    // packaged, then the hidden name that says it is done.
    std::string at = dir;
    auto swap = [&] {
      const std::string link = manager->activePath() + "/.swap-link";
      ASSERT_EQ(0, ::symlink(outside.path.c_str(), link.c_str()));
      ASSERT_EQ(0, ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE));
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
    if (step == 3) {
      at = report->path();
      EXPECT_EQ(manager->activePath() + "/." + id + ".done." +
                    fs::path(*package.finalPath()).stem().string(),
                at);
      swap();
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(controller->reportsController()->removeReport(report));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              console.find("The report folder " + at +
                           " is no longer the folder claimed (a symbolic link stands there now, "
                           "left as it is and never entered)"))
        << console;
    EXPECT_EQ(before, outside.snapshot());
    EXPECT_TRUE(fs::is_symlink(at));
    // The report's own files went, through the folder held.
    EXPECT_EQ(std::vector<std::string>{}, entries(moved));
  }
}

}  // namespace

namespace {

using namespace crashlife_test;

// A file manager that runs a step the test gives at the first package
// write after it is armed: the moment just before the package is renamed
// into place.
class HookedFileManager : public CLSFileManager {
 public:
  using CLSFileManager::CLSFileManager;
  std::function<void()> atPackageWrite;
  std::mutex mu;
  ssize_t writeBytes(int fd, const void* bytes, size_t length) override {
    std::function<void()> step;
    {
      std::lock_guard lock(mu);
      step = std::move(atPackageWrite);
      atPackageWrite = nullptr;
    }
    if (step) step();
    return CLSFileManager::writeBytes(fd, bytes, length);
  }
};

// Every entry below `path`, the folder itself first.
std::vector<std::string> pathsBelow(const std::string& path) {
  std::vector<std::string> all{path};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec))
    all.push_back(it->path());
  std::sort(all.begin(), all.end());
  return all;
}

// Each of `all`, by name: mode, links, mtime and bytes, or only the access
// times (`atimes`: looked at without listing a folder or reading a file,
// so taking them reads nothing).
// Each is shown by its path below `root`, looked at below `now` (where
// `root` may have moved since).
std::string treeOf(const std::vector<std::string>& all, bool atimes, const std::string& root,
                   const std::string& now) {
  std::string out;
  for (const auto& shown : all) {
    const std::string p = now + shown.substr(root.size());
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    out += shown + " ";
    if (atimes) {
      out += std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + "\n";
      continue;
    }
    out += std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           (S_ISREG(st.st_mode) ? slurp(p) : std::string()) + "\n";
  }
  return out;
}

// An outside copy of a stage: report folders under the names the
// reporter's reports have, and a package, each holding the needle.
void writeOutsideStage(const std::string& at, const std::vector<std::string>& ids) {
  for (const auto& id : ids) UserFolder copy(at + "/" + id);
  writeText(at + "/0000-outside.multipartmime", std::string("--x\r\n") + kNeedle + "\r\n--x--\r\n");
  ::chmod(at.c_str(), 0700);
}

// The reporter's work from the start's listing on, as a start does it,
// against a stage swapped for a link to an outside copy (or for a folder
// on another file system) at a drawn moment or at a package's write.
class StageSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(manager->prepareForNewLaunch());
    delegate->settingsDictionary = os::Value(
        os::Dictionary{{"features", os::Dictionary{{"rudivoze_dozedudezar_enabled", true}}}});
    controller = CLSCrashReportingController::make(manager, delegate);
    outsideMount = std::make_unique<morvi_test::StrictAtimeMount>(env.root() + "/outside", "64m");
  }
  void TearDown() override {
    controller.reset();
    outsideMount.reset();
  }
  size_t storedUploads(const std::string& id) {
    auto reports = server.service->reports();
    auto it = reports.find(id);
    return it == reports.end() ? 0 : it->second.uploads;
  }
  std::string v3() const { return manager->structurePath(); }

  struct Try {
    std::string stage;
    std::vector<std::string> ids;
    bool atPackage = false;
    bool afterListing = false;
    int64_t micros = -1;
    bool swapped = false;
    double seconds = 0;
    std::string before, after, atimesBefore, atimesAfter;
  };

  // `how`: "link" (the stage exchanged for a symbolic link to an outside
  // copy) or "mount" (a tmpfs holding an outside copy moved onto the
  // stage's path).
  Try run(int number, const std::string& stage, const std::string& how,
          std::optional<int64_t> micros, bool atPackage, bool afterListing = false) {
    Try t;
    t.stage = stage;
    t.atPackage = atPackage;
    t.afterListing = afterListing;
    t.micros = micros.value_or(-1);
    const std::string tag = stage + "-" + how + "-" + std::to_string(number);
    // One report a try (each try costs an upload): from active, or (every
    // other try) from processing, where an earlier launch left it.
    const bool fromProcessing = number % 2 == 1;
    t.ids = {(fromProcessing ? "PRO-" : "ACT-") + tag};
    const std::string written = writeEarlierReport(*manager, t.ids[0]);
    if (fromProcessing) fs::rename(written, manager->processingPath() + "/" + t.ids[0]);
    const std::string stagePath = v3() + "/" + stage;
    const std::string outside = outsideMount->path().string() + "/" + tag;
    std::unique_ptr<morvi_test::StrictAtimeMount> otherFs;
    std::string otherFsAt;
    if (how == "mount") {
      otherFsAt = env.root() + "/other-fs-" + std::to_string(number);
      otherFs = std::make_unique<morvi_test::StrictAtimeMount>(otherFsAt, "4m");
      writeOutsideStage(otherFsAt, t.ids);
    } else {
      writeOutsideStage(outside, t.ids);
    }
    const std::string watched = how == "mount" ? otherFsAt : outside;
    const std::vector<std::string> paths = pathsBelow(watched);
    t.before = treeOf(paths, false, watched, watched);
    t.atimesBefore = treeOf(paths, true, watched, watched);

    std::atomic<bool> swapped{false};
    auto swap = [&, stagePath] {
      if (how == "mount") {
        swapped = ::mount(otherFsAt.c_str(), stagePath.c_str(), nullptr, MS_MOVE, nullptr) == 0;
        return;
      }
      const std::string link = v3() + "/.swap-link";
      if (::symlink(outside.c_str(), link.c_str()) != 0) return;
      swapped =
          ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, stagePath.c_str(), RENAME_EXCHANGE) == 0;
      if (!swapped) ::unlink(link.c_str());
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread swapper;
    if (atPackage) {
      std::lock_guard lock(manager->mu);
      manager->atPackageWrite = swap;
    } else if (micros && !afterListing) {
      swapper = std::thread([&, start] {
        // Not a wait for something: the moment is the draw itself.
        std::this_thread::sleep_until(start + std::chrono::microseconds(*micros));
        swap();
      });
    }
    // As the start does once the stages are listed.
    const auto earlier = manager->activePathContents();
    const auto processing = manager->processingPathContents();
    const auto prepared = manager->preparedPathContents();
    if (afterListing) swap();
    controller->processExistingReportPaths(earlier, false);
    controller->handleContentsInOtherReportingDirectories(processing, prepared);
    if (swapper.joinable()) swapper.join();
    controller->waitForWorkQueue();
    // Every package sent (or refused) and removed: the real prepared folder
    // holds none.
    const std::string realPrepared = swapped && how == "link" && stage == "prepared"
                                         ? v3() + "/.swap-link"
                                         : manager->preparedPath();
    os::dispatch::waitUntil(
        [&] {
          for (const auto& name : entries(realPrepared))
            if (name.find(".multipartmime") != std::string::npos) return false;
          return true;
        },
        kIOCap);
    controller->waitForWorkQueue();
    {
      std::lock_guard lock(manager->mu);
      manager->atPackageWrite = nullptr;
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.swapped = swapped;
    // The access times first: the bytes' reading sets them.
    // The other disk's folder is on the stage's path until it is taken
    // off below.
    const std::string now = swapped && how == "mount" ? stagePath : watched;
    t.atimesAfter = treeOf(paths, true, watched, now);
    // Anything added or gone shows in the listing after.
    std::vector<std::string> after;
    for (const auto& p : pathsBelow(now)) after.push_back(watched + p.substr(now.size()));
    t.after = treeOf(after, false, watched, now);
    if (swapped && how == "link") {
      const std::string link = v3() + "/.swap-link";
      EXPECT_EQ(0,
                ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, stagePath.c_str(), RENAME_EXCHANGE));
      ::unlink(link.c_str());
    }
    if (swapped && how == "mount") ::umount2(stagePath.c_str(), MNT_DETACH);
    otherFs.reset();
    // What was left (named) does not spill into the next try.
    for (const auto& dir : {manager->activePath(), manager->processingPath()})
      for (const auto& id : t.ids) fs::remove_all(dir + "/" + id);
    return t;
  }

  // 200 tries of `how` on `stage`; a quarter swap at a package's write, a
  // quarter just after the start's listing (before any claim), the rest
  // at a moment drawn across the span of the work.
  void runRow(const std::string& stage, const std::string& how) {
    testing::internal::CaptureStderr();
    std::vector<double> spans;
    for (int i = 0; i < 3; ++i)
      spans.push_back(run(1000 + i, stage, how, std::nullopt, false).seconds);
    std::sort(spans.begin(), spans.end());
    const auto spanMicros = std::max<int64_t>(static_cast<int64_t>(spans[1] * 1.2e6), 1);
    const uint32_t seed = 20261216u + static_cast<uint32_t>(stage.size() * 7 + how.size());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> moment(0, spanMicros);
    std::vector<Try> tries;
    for (int n = 0; n < 200; ++n) {
      const uint32_t when = random() % 4;
      const bool atPackage = when == 0;
      const int64_t at = moment(random);
      tries.push_back(run(n, stage, how, at, atPackage, when == 1));
    }
    controller->waitForWorkQueue();
    const std::string console = testing::internal::GetCapturedStderr();
    const std::string stagePath = v3() + "/" + stage;
    int swapped = 0, changed = 0, read = 0, twice = 0, lost = 0;
    std::vector<std::string> failures;
    for (const Try& t : tries) {
      if (t.swapped) ++swapped;
      std::string failure;
      if (t.before != t.after) {
        ++changed;
        failure += " the outside copy changed:\n" + t.before + "became\n" + t.after;
      }
      if (t.atimesBefore != t.atimesAfter) {
        ++read;
        failure += " the outside copy was read";
      }
      for (const auto& id : t.ids) {
        const size_t uploads = storedUploads(id);
        const bool named = console.find("/" + id) != std::string::npos ||
                           console.find(stagePath + " ") != std::string::npos;
        if (uploads > 1) {
          ++twice;
          failure += " " + id + " sent " + std::to_string(uploads) + " times;";
        }
        if (uploads == 0 && !named) {
          ++lost;
          failure += " " + id + " neither sent nor named;";
        }
      }
      if (!failure.empty() && failures.size() < 3)
        failures.push_back(t.ids[0] +
                           (t.atPackage      ? " at a package's write:"
                            : t.afterListing ? " just after the start's listing:"
                                             : " at " + std::to_string(t.micros) + " us:") +
                           failure);
    }
    std::vector<std::string> leaked;
    for (const auto& [id, report] : server.service->reports()) {
      if (id.find(kNeedle) != std::string::npos) leaked.push_back("report " + id);
      for (const auto& file : report.files)
        if (file.content.find(kNeedle) != std::string::npos)
          leaked.push_back("report " + id + " file " + file.fieldName);
    }
    for (const auto& request : server.service->requests())
      for (const auto& part : request.parts)
        if (part.body.find(kNeedle) != std::string::npos) leaked.push_back("a request part");
    const std::string summary = stage + " as " + how + ", seed " + std::to_string(seed) +
                                ", moments 0-" + std::to_string(spanMicros) + " us, " +
                                std::to_string(swapped) + " of 200 tries swapped it";
    EXPECT_EQ(0, changed) << summary;
    EXPECT_EQ(0, read) << summary;
    EXPECT_TRUE(leaked.empty()) << summary << ": " << leaked.size() << " at the service, first "
                                << (leaked.empty() ? "" : leaked[0]);
    EXPECT_EQ(0, twice) << summary;
    EXPECT_EQ(0, lost) << summary;
    for (const auto& failure : failures) ADD_FAILURE() << summary << ": " << failure;
    EXPECT_GE(swapped, 100) << summary;
  }

  os::dispatch::VirtualTime time{1700000000.0};
  LifecycleEnvironment env;
  ReportsServer server{env.root() + "/reports-service"};
  std::shared_ptr<HookedFileManager> manager =
      std::make_shared<HookedFileManager>(env.root() + "/crash-root");
  std::shared_ptr<TestControllerDelegate> delegate = std::make_shared<TestControllerDelegate>();
  std::shared_ptr<CLSCrashReportingController> controller;
  std::unique_ptr<morvi_test::StrictAtimeMount> outsideMount;
};

TEST_F(StageSwapTest, ActiveSwappedForALinkIsNeverFollowed) {
  if (!outsideMount->mounted()) GTEST_SKIP() << "no strictatime mount: " << outsideMount->why();
  runRow("active", "link");
}

TEST_F(StageSwapTest, ProcessingSwappedForALinkIsNeverFollowed) {
  if (!outsideMount->mounted()) GTEST_SKIP() << "no strictatime mount: " << outsideMount->why();
  runRow("processing", "link");
}

TEST_F(StageSwapTest, PreparedSwappedForALinkIsNeverFollowed) {
  if (!outsideMount->mounted()) GTEST_SKIP() << "no strictatime mount: " << outsideMount->why();
  runRow("prepared", "link");
}

TEST_F(StageSwapTest, ProcessingSwappedForAFolderOnAnotherFileSystemIsNeverUsed) {
  if (::geteuid() != 0 || !outsideMount->mounted())
    GTEST_SKIP() << "mounting a tmpfs on the stage needs the right to mount: "
                 << (outsideMount->mounted() ? "not root" : outsideMount->why());
  runRow("processing", "mount");
}

}  // namespace

namespace {

using namespace crashlife_test;

// Two of the reporter's own report folders exchanged (renameat2
// RENAME_EXCHANGE on their paths, wherever they stand then) at a drawn
// moment of a start's work; then the next start's pass over what is left.
// No report goes twice, none without its records, none is lost unnamed.
TEST_F(StageSwapTest, TwoReportFoldersExchangedAtAnyMomentAreEachSentOnceWithTheirRecords) {
  testing::internal::CaptureStderr();
  auto where = [&](const std::string& id) {
    for (const auto& dir : {manager->activePath(), manager->processingPath()})
      if (fs::exists(dir + "/" + id)) return dir + "/" + id;
    return std::string();
  };
  auto pass = [&](const std::function<void()>& afterListing = nullptr) {
    const auto earlier = manager->activePathContents();
    const auto processing = manager->processingPathContents();
    const auto prepared = manager->preparedPathContents();
    if (afterListing) afterListing();
    controller->processExistingReportPaths(earlier, false);
    controller->handleContentsInOtherReportingDirectories(processing, prepared);
    controller->waitForWorkQueue();
  };
  auto settle = [&] {
    os::dispatch::waitUntil(
        [&] {
          for (const auto& name : entries(manager->preparedPath()))
            if (name.find(".multipartmime") != std::string::npos) return false;
          return true;
        },
        kIOCap);
    controller->waitForWorkQueue();
  };
  struct Exchange {
    std::vector<std::string> ids;
    int64_t micros;
    bool exchanged = false;
    bool secondInProcessing = false;
  };
  // The span of one start's work on two reports (while their folders are
  // there), from tries without an exchange.
  std::vector<double> spans;
  for (int i = 0; i < 3; ++i) {
    writeEarlierReport(*manager, "PLAIN-A-" + std::to_string(i));
    writeEarlierReport(*manager, "PLAIN-B-" + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    pass();
    spans.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    settle();
  }
  std::sort(spans.begin(), spans.end());
  const auto spanMicros = std::max<int64_t>(static_cast<int64_t>(spans[1] * 1.2e6), 1);
  constexpr uint32_t kSeed = 20261217;
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int64_t> moment(0, spanMicros);
  std::vector<Exchange> tries;
  for (int n = 0; n < 200; ++n) {
    Exchange e;
    e.ids = {"EXA-" + std::to_string(n), "EXB-" + std::to_string(n)};
    e.micros = moment(random);
    e.secondInProcessing = random() % 2 == 0;
    // A third of the tries exchange the folders just after the start's
    // listing, before any claim; the rest at the drawn moment.
    const bool afterListing = random() % 3 == 0;
    writeEarlierReport(*manager, e.ids[0]);
    const std::string second = writeEarlierReport(*manager, e.ids[1]);
    if (e.secondInProcessing) fs::rename(second, manager->processingPath() + "/" + e.ids[1]);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> exchanged{false};
    auto exchange = [&] {
      const std::string a = where(e.ids[0]), b = where(e.ids[1]);
      if (!a.empty() && !b.empty())
        exchanged = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    };
    std::thread swapper([&, start] {
      if (afterListing) return;
      // Not a wait for something: the moment is the draw itself.
      std::this_thread::sleep_until(start + std::chrono::microseconds(e.micros));
      exchange();
    });
    pass(afterListing ? std::function<void()>(exchange) : nullptr);
    swapper.join();
    settle();
    // The next start, over what this one left.
    pass();
    settle();
    e.exchanged = exchanged;
    tries.push_back(e);
    // Anything left (named) does not spill into the next try.
    for (const auto& dir : {manager->activePath(), manager->processingPath()})
      for (const auto& name : entries(dir)) fs::remove_all(dir + "/" + name);
  }
  const std::string console = testing::internal::GetCapturedStderr();

  // Each upload of the service, by the report id it carried: its parts.
  std::map<std::string, std::vector<std::set<std::string>>> uploads;
  for (const auto& request : server.service->requests()) {
    std::string id;
    std::set<std::string> parts;
    for (const auto& part : request.parts) {
      if (part.name == "report_id") id = part.body;
      parts.insert(part.name);
    }
    if (!id.empty()) uploads[id].push_back(parts);
  }
  int exchangedCount = 0, twice = 0, withoutRecords = 0, lost = 0;
  std::vector<std::string> failures;
  for (const auto& e : tries) {
    if (e.exchanged) ++exchangedCount;
    for (const auto& id : e.ids) {
      const auto& sent = uploads[id];
      std::string failure;
      if (sent.size() > 1) {
        ++twice;
        failure += " sent " + std::to_string(sent.size()) + " times;";
      }
      for (const auto& parts : sent)
        if (!parts.count("metadata.clsrecord") || !parts.count("signal.clsrecord") ||
            !parts.count("log_a.clsrecord")) {
          ++withoutRecords;
          failure += " sent without its records (" + std::to_string(parts.size()) + " parts);";
        }
      if (sent.empty() && console.find("/" + id) == std::string::npos) {
        ++lost;
        failure += " neither sent nor named;";
      }
      if (!failure.empty() && failures.size() < 3)
        failures.push_back(id + (e.secondInProcessing ? " (second in processing)" : "") +
                           " exchanged at " + std::to_string(e.micros) + " us:" + failure);
    }
  }
  // Nothing but the reports written here reached the service.
  for (const auto& [id, sent] : uploads)
    EXPECT_TRUE(id.rfind("EXA-", 0) == 0 || id.rfind("EXB-", 0) == 0 || id.rfind("PLAIN-", 0) == 0)
        << "an upload for " << id;
  const std::string summary = "seed " + std::to_string(kSeed) + ", moments 0-" +
                              std::to_string(spanMicros) + " us, " +
                              std::to_string(exchangedCount) + " of 200 tries exchanged";
  EXPECT_EQ(0, twice) << summary;
  EXPECT_EQ(0, withoutRecords) << summary;
  EXPECT_EQ(0, lost) << summary;
  for (const auto& failure : failures) ADD_FAILURE() << summary << ": " << failure;
  // The draw reached the work: an exchange found both folders in a good
  // share of the tries (every one just after the listing, about a third,
  // and some of the others).
  EXPECT_GE(exchangedCount, 50) << summary;
}

}  // namespace
