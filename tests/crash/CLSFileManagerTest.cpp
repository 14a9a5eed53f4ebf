#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CLSFile.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSNetworkClient.h"
#include "crash/CLSReportClaim.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/net/URLSession.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

class CLSFileManagerTest : public ::testing::Test {
 protected:
  morvi_test::ScopedTempDir dir_{"crash-file-manager"};
  CLSFileManager manager_{(dir_.path() / "root").string()};
};

TEST_F(CLSFileManagerTest, LayoutUnderTheCachesFolderOfTheContainer) {
  const std::string root = os::Container::useTemporaryRoot();
  os::Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "net.morvi/alarm");
  EXPECT_EQ("net.morvi_alarm", CLSFileManager::pathNamespace());
  CLSFileManager manager;
  const std::string expected = os::Container::caches() + "/com.morvi.crash.data/net.morvi_alarm";
  EXPECT_EQ(expected, manager.rootPath());
  EXPECT_EQ(expected + "/v3/active", manager.activePath());
  EXPECT_EQ(expected + "/v3/pending", manager.pendingPath());
  EXPECT_EQ(expected + "/v3/processing", manager.processingPath());
  EXPECT_EQ(expected + "/v3/prepared", manager.preparedPath());
  EXPECT_EQ(std::string::npos, CLSFileManager::pathNamespace().find('/'));
  ASSERT_TRUE(manager.prepareForNewLaunch());
  auto launch = manager.setupNewPathForExecutionIdentifier("ABC-123");
  ASSERT_TRUE(launch);
  EXPECT_EQ(expected + "/v3/active/ABC-123", *launch);
  struct stat st;
  ASSERT_EQ(0, stat(launch->c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_FALSE(fs::exists(manager.pendingPath()));
  fs::remove_all(root);
}

TEST_F(CLSFileManagerTest, WalksSkipHiddenEntriesAndReportEveryFailure) {
  const fs::path stage = dir_.path() / "stage";
  const fs::path target = dir_.path() / "target";
  struct Case {
    const char* name;
    std::vector<std::string> entries;   // created in `stage` ("d:" a directory)
    std::vector<std::string> blockers;  // already in `target`
    bool moveResult;
    std::vector<std::string> movedNames, leftNames;
  };
  const std::vector<Case> cases = {
      {"only hidden entries count as empty",
       {".a", ".user_compacted_kv.clsrecord"},
       {},
       true,
       {},
       {".a", ".user_compacted_kv.clsrecord"}},
      {"every entry moves",
       {"a.multipartmime", "d:b", "c"},
       {},
       true,
       {"a.multipartmime", "b", "c"},
       {}},
      {"the second of three fails: the third is not tried",
       {"a", "b", "c"},
       {"b"},
       false,
       {"a"},
       {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(stage);
    fs::remove_all(target);
    fs::create_directories(target);
    for (const auto& e : c.entries) {
      if (e.rfind("d:", 0) == 0) {
        writeFile(stage / e.substr(2) / "inside", "x");
      } else {
        writeFile(stage / e, "x");
      }
    }
    for (const auto& b : c.blockers) writeFile(target / b, "old");
    std::vector<std::string> visible;
    for (const auto& e : c.entries) {
      std::string n = e.rfind("d:", 0) == 0 ? e.substr(2) : e;
      if (n[0] != '.') visible.push_back(n);
    }
    EXPECT_EQ(visible, names(manager_.contentsOfDirectory(stage.string())));
    std::vector<std::string> extensions;
    manager_.enumerateFilesInDirectory(
        stage.string(),
        [&](const std::string&, const std::string& extension) { extensions.push_back(extension); });
    EXPECT_EQ(visible.size(), extensions.size());
    EXPECT_EQ(c.moveResult, manager_.moveItemsFromDirectory(stage.string(), target.string()));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(stage)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(c.leftNames, left);
    for (const auto& moved : c.movedNames) EXPECT_TRUE(fs::exists(target / moved)) << moved;
    // Emptying leaves only what the walks skip.
    EXPECT_TRUE(manager_.removeContentsOfDirectoryAtPath(stage.string()));
    for (const auto& e : fs::directory_iterator(stage)) {
      EXPECT_EQ('.', e.path().filename().string()[0]);
    }
  }
  EXPECT_TRUE(manager_.removeContentsOfDirectoryAtPath((dir_.path() / "missing").string()));
  EXPECT_FALSE(manager_.moveItemAtPath(std::nullopt, target.string()));
  EXPECT_FALSE(manager_.moveItemAtPath((stage / "x").string(), std::nullopt));
  EXPECT_FALSE(manager_.fileSizeAtPath((dir_.path() / "missing").string()));
  writeFile(dir_.path() / "sized", "12345");
  EXPECT_EQ(5u, manager_.fileSizeAtPath((dir_.path() / "sized").string()));
  EXPECT_FALSE(manager_.removeItemAtPath((dir_.path() / "missing").string()));
  // A stage that cannot be created stops the preparation there.
  writeFile(fs::path(manager_.structurePath()) / "processing", "a file in the way");
  EXPECT_FALSE(manager_.prepareForNewLaunch());
  EXPECT_TRUE(fs::is_directory(manager_.activePath()));
  EXPECT_FALSE(fs::exists(manager_.preparedPath()));
}

// A reporter folder that cannot be made: the console line names the folder
// and the system's reason. The read-only disk is a tmpfs mounted read-only
// over a folder of the test's own, which needs root; without it that case
// is skipped, and says why.
TEST_F(CLSFileManagerTest, AFolderThatCannotBeMadeIsNamedWithTheReason) {
  const fs::path readOnly = dir_.path() / "read-only";
  fs::create_directories(readOnly);
  const bool mounted =
      ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0755") == 0;
  const std::string whyNot = mounted ? "" : std::strerror(errno);
  struct Unmount {
    fs::path path;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{readOnly, mounted};
  writeFile(dir_.path() / "a-file", "in the way");
  struct Case {
    const char* name;
    fs::path root;
    int reason;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"a file where a parent folder should be", dir_.path() / "a-file" / "root", ENOTDIR, true},
      {"a read-only disk", readOnly / "root", EROFS, mounted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) {
      std::cout << "[  SKIPPED ] " << c.name
                << ": no read-only tmpfs can be mounted here: " << whyNot << "\n";
      continue;
    }
    CLSFileManager manager(c.root.string());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(manager.prepareForNewLaunch());
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ("[FileManager] Unable to create directory " + manager.activePath() + ": " +
                  std::strerror(c.reason) + "\n",
              console);
  }
}

TEST_F(CLSFileManagerTest, StagesEmptyAndMoveAsTheLifecycleNeeds) {
  ASSERT_TRUE(manager_.prepareForNewLaunch());
  ASSERT_TRUE(manager_.createDirectoryAtPath(manager_.pendingPath()));
  writeFile(fs::path(manager_.pendingPath()) / "r1" / "metadata.clsrecord", "");
  writeFile(fs::path(manager_.processingPath()) / "r2" / "signal.clsrecord", "");
  ASSERT_TRUE(manager_.movePendingToProcessing());
  EXPECT_EQ((std::vector<std::string>{"r1", "r2"}), names(manager_.processingPathContents()));
  ASSERT_TRUE(manager_.moveProcessingContentsToPrepared());
  EXPECT_EQ((std::vector<std::string>{"r1", "r2"}), names(manager_.preparedPathContents()));
  writeFile(fs::path(manager_.activePath()) / "r3" / "log_a.clsrecord", "");
  ASSERT_TRUE(manager_.removeContentsOfAllPaths());
  for (const auto& stage : {manager_.activePath(), manager_.pendingPath(),
                            manager_.processingPath(), manager_.preparedPath()}) {
    EXPECT_TRUE(fs::is_directory(stage)) << stage;
    EXPECT_TRUE(fs::is_empty(stage)) << stage;
  }
}

TEST_F(CLSFileManagerTest, LegacyCleanUpRemovesTheWholeRootOnlyWithSendable) {
  ASSERT_TRUE(manager_.prepareForNewLaunch());
  manager_.removeLegacyDirectories();
  EXPECT_TRUE(fs::is_directory(manager_.activePath()));
  fs::create_directories(fs::path(manager_.rootPath()) / "sendable");
  testing::internal::CaptureStderr();
  manager_.removeLegacyDirectories();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(manager_.rootPath()));
  EXPECT_NE(std::string::npos, err.find("[Dozedudezar:FileManager] Removed legacy structure at " +
                                        manager_.rootPath()));
}

// Record files of a report directory, by name.
struct ReportFiles {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  bool created;
  std::string identifier;
  bool needsToBeSubmitted, isCrash;
  std::optional<double> crashedOn, createdAt;
};

TEST_F(CLSFileManagerTest, ReportsReadTheirMetadataAndCrashFiles) {
  const std::string metadata =
      "{\"identity\":{\"session_id\":\"S1\",\"api_key\":\"K\",\"started_at\":1700000000}}\n"
      "{\"host\":{\"os_display_version\":\"6.1.0\",\"os_build_version\":\"#1 SMP\"}}\n"
      "{\"application\":{\"build_version\":\"140\",\"display_version\":\"3.1\"}}\n";
  const std::vector<ReportFiles> cases = {
      {"metadata only",
       {{"metadata.clsrecord", metadata}},
       true,
       "S1",
       false,
       false,
       {},
       1700000000},
      {"only errors: submitted, no crash",
       {{"metadata.clsrecord", metadata}, {"errors_a.clsrecord", "{\"error\":{}}\n"}},
       true,
       "S1",
       true,
       false,
       {},
       1700000000},
      {"mach exception without time: the signal's time",
       {{"metadata.clsrecord", metadata},
        {"mach_exception.clsrecord", "{\"mach_exception\":{\"code\":1}}\n"},
        {"signal.clsrecord", "{\"signal\":{\"time\":1700000100}}\n"}},
       true,
       "S1",
       true,
       true,
       1700000100,
       1700000000},
      {"mach exception time wins",
       {{"metadata.clsrecord", metadata},
        {"mach_exception.clsrecord", "{\"mach_exception\":{\"time\":1700000050}}\n"},
        {"signal.clsrecord", "{\"signal\":{\"time\":1700000100}}\n"}},
       true,
       "S1",
       true,
       true,
       1700000050,
       1700000000},
      {"exception file alone: a crash without a time",
       {{"metadata.clsrecord", metadata},
        {"exception.clsrecord", "{\"exception\":{\"time\":5}}\n"}},
       true,
       "S1",
       true,
       true,
       {},
       1700000000},
      {"no session_id: named after its directory",
       {{"metadata.clsrecord", "{\"identity\":{\"api_key\":\"K\"}}\n"},
        {"signal.clsrecord", "{\"signal\":{\"time\":7}}\n"}},
       true,
       "DIR",
       true,
       true,
       7,
       {}},
      {"no metadata at all: named after its directory",
       {{"custom_exception_b.clsrecord", "{\"exception\":{}}\n"}},
       true,
       "DIR",
       true,
       false,
       {},
       {}},
  };
  for (const ReportFiles& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path reportDir = dir_.path() / "reports" / "DIR";
    fs::remove_all(reportDir);
    fs::create_directories(reportDir);
    for (const auto& [name, text] : c.files) writeFile(reportDir / name, text);
    auto report = CLSInternalReport::reportWithPath(reportDir.string());
    ASSERT_EQ(c.created, report != nullptr);
    if (!report) continue;
    EXPECT_EQ(c.identifier, report->identifier());
    EXPECT_EQ("DIR", report->directoryName());
    EXPECT_EQ(c.needsToBeSubmitted, report->needsToBeSubmitted());
    EXPECT_EQ(c.isCrash, report->isCrash());
    auto crashed = report->crashedOnDate();
    EXPECT_EQ(c.crashedOn.has_value(), crashed.has_value());
    if (c.crashedOn && crashed) {
      EXPECT_EQ(*c.crashedOn, crashed->timeIntervalSince1970());
    }
    auto created = report->dateCreated();
    EXPECT_EQ(c.createdAt.has_value(), created.has_value());
    if (c.identifier == "S1") {
      EXPECT_EQ("K", report->APIKey().value_or(""));
      EXPECT_EQ("6.1.0", report->OSVersion().value_or(""));
      EXPECT_EQ("#1 SMP", report->OSBuildVersion().value_or(""));
      EXPECT_EQ("140", report->bundleVersion().value_or(""));
      EXPECT_EQ("3.1", report->bundleShortVersionString().value_or(""));
    }
    std::vector<std::string> symbolicatable;
    report->enumerateSymbolicatableFilesInContent(
        [&](const std::string& path) { symbolicatable.push_back(fs::path(path).filename()); });
    EXPECT_EQ(CLSInternalReport::crashFilenames(), symbolicatable);
    EXPECT_FALSE(report->customKeys());
  }
  EXPECT_EQ(nullptr, CLSInternalReport::reportWithPath(std::nullopt));
  EXPECT_EQ(nullptr, CLSInternalReport::initWithPath(std::string("/x"), std::nullopt));
  EXPECT_FALSE(CLSInternalReport::readCLSFileAtPath((dir_.path() / "missing").string()));
}

TEST_F(CLSFileManagerTest, ProcessingReportsAreEnumeratedWithTheirIdentifiers) {
  ASSERT_TRUE(manager_.prepareForNewLaunch());
  writeFile(fs::path(manager_.processingPath()) / "A1" / "metadata.clsrecord",
            "{\"identity\":{\"session_id\":\"A1\"}}\n");
  writeFile(fs::path(manager_.processingPath()) / "B2" / "signal.clsrecord", "{\"signal\":{}}\n");
  writeFile(fs::path(manager_.processingPath()) / ".partial" / "signal.clsrecord", "");
  std::vector<std::string> seen;
  manager_.enumerateReportsInProcessingDirectoryUsingBlock(
      [&](const std::shared_ptr<CLSInternalReport>& report, const std::string& path) {
        ASSERT_NE(nullptr, report);
        EXPECT_EQ(path, report->path());
        seen.push_back(report->identifier());
      });
  EXPECT_EQ((std::vector<std::string>{"A1", "B2"}), seen);
}

// Every entry of a folder, hidden ones included, by name.
std::vector<std::string> allEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A launch's folder made with a hold is held by the process that made it
// until that process ends, however it ends (here SIGKILL): meanwhile no
// other process can claim it and emptying the stages leaves it, and no
// hidden folder is left beside it. Once the process is gone it is claimed
// and removed like any earlier launch's.
TEST_F(CLSFileManagerTest, ALaunchFolderIsHeldUntilItsProcessEndsHoweverItEnds) {
  ASSERT_TRUE(manager_.prepareForNewLaunch());
  int ready[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  const pid_t child = fork();
  if (child == 0) {
    std::shared_ptr<CLSReportClaim> hold;
    const bool made = manager_.setupNewPathForExecutionIdentifier("LIVE-1", &hold) && hold;
    const char answer = made ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  close(ready[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } reap{child};
  pollfd answerReady{ready[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&answerReady, 1, 120 * 1000));
  char answer = 0;
  ASSERT_EQ(1, read(ready[0], &answer, 1));
  close(ready[0]);
  ASSERT_EQ('y', answer);

  const std::string live = manager_.activePath() + "/LIVE-1";
  EXPECT_EQ(CLSReportClaim::Outcome::Held, CLSReportClaim::take(live).outcome);
  writeFile(fs::path(manager_.activePath()) / "DEAD-1" / "signal.clsrecord", "{}\n");
  EXPECT_TRUE(manager_.removeContentsOfAllPaths());
  EXPECT_EQ(std::vector<std::string>{"LIVE-1"}, allEntries(manager_.activePath()));

  ASSERT_EQ(0, kill(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  reap.pid = 0;
  auto after = CLSReportClaim::take(live);
  ASSERT_EQ(CLSReportClaim::Outcome::Claimed, after.outcome);
  after.claim.reset();
  EXPECT_TRUE(manager_.removeContentsOfAllPaths());
  EXPECT_TRUE(allEntries(manager_.activePath()).empty());
}

// A claim: one at a time (within a process too), it follows its folder
// through a rename, ends with the claim, and is never taken on an item that
// is gone; a package file is claimed as a folder is. A hidden folder that a
// launch left before it could name its own is removed by the next launch's
// setup unless a process holds it.
TEST_F(CLSFileManagerTest, AClaimIsOneAtATimeFollowsItsFolderAndEndsWithIt) {
  ASSERT_TRUE(manager_.prepareForNewLaunch());
  const std::string report = manager_.activePath() + "/R1";
  writeFile(fs::path(report) / "signal.clsrecord", "{}\n");
  auto first = CLSReportClaim::take(report);
  ASSERT_EQ(CLSReportClaim::Outcome::Claimed, first.outcome);
  EXPECT_EQ(CLSReportClaim::Outcome::Held, CLSReportClaim::take(report).outcome);
  ASSERT_TRUE(manager_.moveItemAtPath(report, manager_.processingPath()));
  const std::string moved = manager_.processingPath() + "/R1";
  EXPECT_EQ(CLSReportClaim::Outcome::Held, CLSReportClaim::take(moved).outcome);
  EXPECT_EQ(CLSReportClaim::Outcome::Gone, CLSReportClaim::take(report).outcome);
  first.claim.reset();
  EXPECT_EQ(CLSReportClaim::Outcome::Claimed, CLSReportClaim::take(moved).outcome);

  const std::string package = manager_.preparedPath() + "/B.multipartmime";
  writeFile(package, "body");
  auto sending = CLSReportClaim::take(package);
  ASSERT_EQ(CLSReportClaim::Outcome::Claimed, sending.outcome);
  EXPECT_EQ(CLSReportClaim::Outcome::Held, CLSReportClaim::take(package).outcome);
  // Removed by its holder: a claim taken on the way is not a claim on it.
  ASSERT_TRUE(manager_.removeItemAtPath(package));
  EXPECT_EQ(CLSReportClaim::Outcome::Gone, CLSReportClaim::take(package).outcome);
  sending.claim.reset();

  const std::string abandoned = manager_.activePath() + "/.OLD.0.new";
  const std::string starting = manager_.activePath() + "/.NOW.0.new";
  fs::create_directories(abandoned);
  fs::create_directories(starting);
  auto startingHold = CLSReportClaim::take(starting);
  ASSERT_TRUE(startingHold.claim);
  std::shared_ptr<CLSReportClaim> hold;
  auto launch = manager_.setupNewPathForExecutionIdentifier("L2", &hold);
  ASSERT_TRUE(launch);
  EXPECT_EQ(manager_.activePath() + "/L2", *launch);
  ASSERT_TRUE(hold);
  EXPECT_EQ(CLSReportClaim::Outcome::Held, CLSReportClaim::take(*launch).outcome);
  EXPECT_EQ((std::vector<std::string>{".NOW.0.new", "L2"}), allEntries(manager_.activePath()));
  struct stat st;
  ASSERT_EQ(0, stat(launch->c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
}

}  // namespace

namespace {

// What stands at `path` (not followed): its kind, links and inode.
std::string entryOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  const char* kind = S_ISLNK(st.st_mode) ? "link" : S_ISFIFO(st.st_mode) ? "fifo" : "file";
  return std::string(kind) + " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_ino);
}

// A symbolic link, a hard link and a FIFO at each name the reporter
// removes: each stays, with its links (the outside file keeps its two
// names and its bytes), and one line names it and says it is left.
TEST_F(CLSFileManagerTest, WhatIsNotTheReportersOwnIsNeverRemovedAndIsNamedOnce) {
  const fs::path outside = dir_.path() / "outside" / "file.txt";
  writeFile(outside, "the user's bytes\n");
  struct Place {
    const char* name;
    // Plants nothing itself: answers the path the entry goes to.
    std::function<std::string()> prepare;
    std::function<void(const std::string& entry)> remove;
  };
  auto reportFolder = [&](const std::string& id) {
    const std::string dir = manager_.activePath() + "/" + id;
    writeFile(dir + "/metadata.clsrecord", "{\"identity\":{\"session_id\":\"" + id + "\"}}\n");
    writeFile(dir + "/log_a.clsrecord", "{\"log\":{\"msg\":\"hello\"}}\n");
    return dir;
  };
  const std::vector<Place> places = {
      {"a record inside a report folder the reporter removes",
       [&] { return reportFolder("R1") + "/signal.clsrecord"; },
       [&](const std::string&) { manager_.removeItemAtPath(manager_.activePath() + "/R1"); }},
      {"a compressed record inside a report folder removed through its claim",
       [&] { return reportFolder("R2") + "/signal.clsrecord.gz"; },
       [&](const std::string&) {
         auto taken = manager_.claimReportFolder(manager_.activePath() + "/R2");
         ASSERT_TRUE(taken.claim);
         manager_.removeReportFolder(*taken.claim->folder(), manager_.activePath() + "/R2");
       }},
      {"a package in prepared after its upload",
       [&] { return manager_.preparedPath() + "/0A1B.multipartmime"; },
       [&](const std::string& entry) { manager_.removeItemAtPath(entry); }},
      {"the launch marker", [&] { return manager_.launchMarkerPath(); },
       [&](const std::string& entry) { manager_.removeFileAtPath(entry); }},
      {"a package left by a writer that ended",
       [&] { return manager_.preparedPath() + "/.0C1D.multipartmime"; },
       [&](const std::string&) { manager_.prepareForNewLaunch(); }},
      {"a key-value record read for its compaction",
       [&] { return reportFolder("R3") + "/user_incremental_kv.clsrecord"; },
       [&](const std::string& entry) { CLSFileReadSections(nullptr, entry.c_str(), true); }},
      {"a legacy layout's entry",
       [&] {
         fs::create_directories(fs::path(manager_.rootPath()) / "sendable");
         return manager_.rootPath() + "/sendable/old.clsrecord";
       },
       [&](const std::string&) { manager_.removeLegacyDirectories(); }},
  };
  const std::vector<std::string> kinds = {"a symbolic link", "a hard link", "a FIFO"};
  for (const Place& place : places) {
    for (const std::string& kind : kinds) {
      SCOPED_TRACE(std::string(place.name) + ", " + kind);
      fs::remove_all(manager_.rootPath());
      ASSERT_TRUE(manager_.prepareForNewLaunch());
      const std::string entry = place.prepare();
      fs::create_directories(fs::path(entry).parent_path());
      if (kind == "a symbolic link") {
        ASSERT_EQ(0, ::symlink(outside.c_str(), entry.c_str()));
      } else if (kind == "a hard link") {
        ASSERT_EQ(0, ::link(outside.c_str(), entry.c_str()));
      } else {
        ASSERT_EQ(0, ::mkfifo(entry.c_str(), 0600));
      }
      const std::string before = entryOf(entry);
      testing::internal::CaptureStderr();
      place.remove(entry);
      const std::string console = testing::internal::GetCapturedStderr();
      // Where the reporter writes its own file next, the entry is moved
      // aside whole; elsewhere it stays where it is.
      const bool movedAside = console.find("moved aside") != std::string::npos;
      const std::string now = movedAside ? entry + ".moved-aside" : entry;
      EXPECT_EQ(before, entryOf(now)) << console;
      struct stat st;
      ASSERT_EQ(0, ::stat(outside.c_str(), &st));
      EXPECT_EQ(kind == "a hard link" ? 2u : 1u, st.st_nlink);
      std::ifstream in(outside);
      EXPECT_EQ("the user's bytes",
                std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 16));
      // One line names it, and says what was done with it.
      std::vector<std::string> naming;
      std::istringstream lines(console);
      for (std::string line; std::getline(lines, line);)
        if (line.find(entry + " ") != std::string::npos ||
            line.find(entry + ":") != std::string::npos ||
            line.find(entry + ",") != std::string::npos)
          naming.push_back(line);
      ASSERT_EQ(1u, naming.size()) << console;
      EXPECT_NE(std::string::npos,
                naming[0].find(movedAside ? "moved aside, as it is, to " + now : "left as it is"))
          << naming[0];
      fs::remove(now);
    }
  }
}

// A package that is not the reporter's own (a symbolic link to a file
// outside, a FIFO, a file another name shares) is neither held nor sent:
// its claim fails with what it is, an upload of it ends unsent with
// "CLSNetworkError" -2 (an urgent one says so in a line and reports to
// nobody), and it stays as it is, its target untouched.
TEST_F(CLSFileManagerTest, APackageThatIsNotTheReportersOwnIsNeitherHeldNorSent) {
  const fs::path outside = dir_.path() / "outside" / "file.txt";
  writeFile(outside, "the user's bytes\n");
  auto manager = std::make_shared<CLSFileManager>((dir_.path() / "root").string());
  ASSERT_TRUE(manager->prepareForNewLaunch());
  struct Finished {
    std::mutex mu;
    std::vector<std::pair<std::string, os::ErrorPtr>> calls;
  };
  auto finished = std::make_shared<Finished>();
  auto client = std::make_shared<CLSNetworkClient>(
      os::dispatch::Queue::serial("com.morvi.test.crash-upload"), manager,
      [finished](const std::string& path, const os::ErrorPtr& error) {
        std::lock_guard lock(finished->mu);
        finished->calls.emplace_back(path, error);
      });
  auto calls = [&] {
    std::lock_guard lock(finished->mu);
    return finished->calls;
  };
  struct Case {
    const char* kind;
    std::function<int(const std::string& entry)> make;
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [&](const std::string& entry) { return ::symlink(outside.c_str(), entry.c_str()); }},
      {"a FIFO", [&](const std::string& entry) { return ::mkfifo(entry.c_str(), 0600); }},
      {"a file with 2 links",
       [&](const std::string& entry) { return ::link(outside.c_str(), entry.c_str()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string entry =
        manager->preparedPath() + "/0A1B-" + std::to_string(++n) + ".multipartmime";
    ASSERT_EQ(0, c.make(entry)) << std::strerror(errno);
    const std::string before = entryOf(entry);

    auto taken = manager->claimPackage(entry);
    EXPECT_EQ(CLSReportClaim::Outcome::Failed, taken.outcome);
    EXPECT_EQ(c.kind, taken.kind);
    EXPECT_FALSE(taken.claim);

    os::net::URLRequest request;
    request.url = "https://127.0.0.1:9/upload";
    request.httpMethod = "POST";
    const size_t already = calls().size();
    client->startUploadRequest(request, entry, false);
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return calls().size() > already; }, 30));
    const auto ended = calls().back();
    EXPECT_EQ(entry, ended.first);
    ASSERT_TRUE(ended.second);
    EXPECT_EQ("CLSNetworkError", ended.second->domain);
    EXPECT_EQ(-2, ended.second->code);

    testing::internal::CaptureStderr();
    client->startUploadRequest(request, entry, true);
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, console.find("Unable to read the package " + entry + ": "))
        << console;
    EXPECT_NE(std::string::npos, console.find(std::string(" is ") + c.kind + ", not a file"))
        << console;
    EXPECT_EQ(already + 1, calls().size());

    EXPECT_EQ(before, entryOf(entry));
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(outside.c_str(), &st));
  EXPECT_EQ(2u, st.st_nlink);
  std::ifstream in(outside);
  EXPECT_EQ("the user's bytes\n", std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace

namespace {

// What the entries of a folder are (not followed): name, kind, links,
// inode.
std::vector<std::string> folderEntries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out.push_back(e.path().filename().string() + " " +
                  (S_ISLNK(st.st_mode)    ? "link"
                   : S_ISFIFO(st.st_mode) ? "fifo"
                   : S_ISDIR(st.st_mode)  ? "folder"
                                          : "file") +
                  " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_ino));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// In v3 (for the launch marker) and each stage, what a stopped write or
// removal leaves, planted: an atomic write's temporary and a removal's
// hidden name, files of the reporter's own, are taken away by the next
// start; a symbolic link, a hard link and a FIFO bearing such names are
// named in one line for the folder and left as they are, with what they
// lead to; in v3 a leftover of a file the reporter does not keep there is
// not its to judge, and stays unnamed.
TEST_F(CLSFileManagerTest, TheNextStartTakesAwayTheStagesLeftoversAndNamesWhatIsNotItsOwn) {
  const fs::path outside = dir_.path() / "outside" / "file.txt";
  writeFile(outside, "the user's bytes\n");
  ASSERT_TRUE(manager_.prepareForNewLaunch());
  struct Folder {
    std::string path;
    std::string name;  // the entry the leftovers are made for
  };
  const std::vector<Folder> folders = {{manager_.structurePath(), "launchmarker"},
                                       {manager_.activePath(), "5EED0001"},
                                       {manager_.processingPath(), "5EED0002"},
                                       {manager_.preparedPath(), "0A1B.multipartmime"}};
  for (const Folder& f : folders) {
    writeFile(f.path + "/." + f.name + ".tmp.a1B2c3", "a write stopped before its rename");
    writeFile(f.path + "/." + f.name + ".removing.q9W8e7r6", "a removal stopped before its unlink");
    // Both at once: a temporary stopped while it was removed.
    writeFile(f.path + "/.." + f.name + ".tmp.z0Y9x8.removing.m1N2b3v4", "both");
    // A removal stopped five times over: each start's removal of the one
    // before stopped by a kill too.
    writeFile(f.path + "/....." + f.name +
                  ".removing.aaaa1111.removing.bbbb2222.removing.cccc3333.removing.dddd4444"
                  ".removing.eeee5555",
              "five times");
    ASSERT_EQ(0, ::symlink(outside.c_str(), (f.path + "/." + f.name + ".tmp.L1nk00").c_str()));
    ASSERT_EQ(0, ::link(outside.c_str(), (f.path + "/." + f.name + ".removing.hArd0001").c_str()));
    ASSERT_EQ(0, ::mkfifo((f.path + "/." + f.name + ".tmp.F1f0aa").c_str(), 0600));
  }
  // Not a file the reporter keeps in v3: not its to judge.
  writeFile(manager_.structurePath() + "/.notes.tmp.a1B2c3", "another's");
  std::map<std::string, std::vector<std::string>> before;
  for (const Folder& f : folders) before[f.path] = folderEntries(f.path);

  testing::internal::CaptureStderr();
  CLSFileManager next((dir_.path() / "root").string());
  ASSERT_TRUE(next.prepareForNewLaunch());
  const std::string console = testing::internal::GetCapturedStderr();

  for (const Folder& f : folders) {
    SCOPED_TRACE(f.path);
    std::vector<std::string> expected;
    for (const std::string& entry : before[f.path])
      if (entry.find(" file 1 ") == std::string::npos || entry.find(f.name) == std::string::npos)
        expected.push_back(entry);
    EXPECT_EQ(expected, folderEntries(f.path));
    std::vector<std::string> naming;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);)
      if (line.find(f.path + "/.") != std::string::npos) naming.push_back(line);
    ASSERT_EQ(1u, naming.size()) << console;
    EXPECT_NE(std::string::npos,
              naming[0].find("took away 4 files a stopped write or removal left in " + f.path))
        << naming[0];
    for (const char* left : {".tmp.L1nk00 is a symbolic link",
                             ".removing.hArd0001 is a file with 5 links", ".tmp.F1f0aa is a FIFO"})
      EXPECT_NE(std::string::npos, naming[0].find(f.path + "/." + f.name + left)) << naming[0];
  }
  EXPECT_TRUE(fs::exists(manager_.structurePath() + "/.notes.tmp.a1B2c3"));
  EXPECT_EQ(std::string::npos, console.find(".notes.tmp")) << console;
  struct stat st;
  ASSERT_EQ(0, ::stat(outside.c_str(), &st));
  EXPECT_EQ(1 + folders.size(), st.st_nlink);  // its own name and the four planted
  std::ifstream in(outside);
  EXPECT_EQ("the user's bytes\n", std::string(std::istreambuf_iterator<char>(in), {}));
  // Said once: a later start finds nothing of its own to take away.
  testing::internal::CaptureStderr();
  CLSFileManager later((dir_.path() / "root").string());
  ASSERT_TRUE(later.prepareForNewLaunch());
  const std::string again = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, again.find("took away")) << again;
}

// A report folder a launch marked done (its hidden name after its package,
// or at the start of its removal) and then died: the next start takes it
// away once no process holds it, and names the package it made when that
// is still hidden, written whole; a folder another process holds is left
// to it; what is not the reporter's own in one stays where it was, in the
// folder under its name again, with nothing of the report left to send.
TEST_F(CLSFileManagerTest, AReportFolderLeftDoneIsTakenAwayAndItsWholePackageNamed) {
  ASSERT_TRUE(manager_.prepareForNewLaunch());
  const std::string active = manager_.activePath(), processing = manager_.processingPath(),
                    prepared = manager_.preparedPath();
  auto report = [](const std::string& dir) {
    writeFile(dir + "/metadata.clsrecord", "{\"identity\":{\"session_id\":\"R\"}}\n");
    writeFile(dir + "/signal.clsrecord", "{\"signal\":{\"number\":11}}\n");
    // A record's removal the kill stopped.
    writeFile(dir + "/.log_a.clsrecord.removing.k1L2m3N4", "{\"log\":{}}\n");
  };
  // Killed between its mark and its package's rename.
  report(processing + "/.R1.done.B1");
  // Whole: it ends with its closing boundary.
  const std::string whole = "MIME-Version: 1.0\r\n--B1--\r\n";
  writeFile(prepared + "/.B1.multipartmime", whole);
  // Killed after its package was named, while it was emptied.
  report(active + "/.R2.done.B2");
  writeFile(prepared + "/B2.multipartmime", "another whole package");
  // Killed while a report was removed (no package).
  report(processing + "/.R3.done.ab12cd34");
  // Held by a live process.
  report(processing + "/.R4.done.B4");
  writeFile(prepared + "/.B4.multipartmime", "a package its writer holds");
  auto live = CLSReportClaim::take(processing + "/.R4.done.B4");
  ASSERT_TRUE(live.claim);
  auto liveFile = CLSReportClaim::take(prepared + "/.B4.multipartmime");
  ASSERT_TRUE(liveFile.claim);
  // Holds a FIFO that is not the report's.
  report(active + "/.R5.done.c0ffee00");
  ASSERT_EQ(0, ::mkfifo((active + "/.R5.done.c0ffee00/binary_images.clsrecord").c_str(), 0600));

  testing::internal::CaptureStderr();
  CLSFileManager next((dir_.path() / "root").string());
  ASSERT_TRUE(next.prepareForNewLaunch());
  const std::string console = testing::internal::GetCapturedStderr();

  EXPECT_EQ((std::vector<std::string>{".B4.multipartmime", "B1.multipartmime", "B2.multipartmime"}),
            names(std::vector<std::string>{[&] {
              std::vector<std::string> all;
              for (const auto& e : fs::directory_iterator(prepared)) all.push_back(e.path());
              std::sort(all.begin(), all.end());
              return all;
            }()}));
  std::ifstream named(prepared + "/B1.multipartmime");
  EXPECT_EQ(whole, std::string(std::istreambuf_iterator<char>(named), {}));
  EXPECT_NE(std::string::npos, console.find("Named the package " + prepared +
                                            "/B1.multipartmime: its launch ended after it was "
                                            "written whole, before it was named"))
      << console;
  std::vector<std::string> processingLeft;
  for (const auto& e : fs::directory_iterator(processing))
    processingLeft.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{".R4.done.B4"}, processingLeft);
  EXPECT_NE(std::string::npos, console.find("Took away 2 report folders in " + processing))
      << console;
  // R5 is a folder named R5 again, holding only the FIFO.
  std::vector<std::string> activeLeft;
  for (const auto& e : fs::directory_iterator(active)) activeLeft.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{"R5"}, activeLeft);
  EXPECT_EQ(std::vector<std::string>{"binary_images.clsrecord"},
            names(std::vector<std::string>{[&] {
              std::vector<std::string> all;
              for (const auto& e : fs::directory_iterator(active + "/R5")) all.push_back(e.path());
              return all;
            }()}));
  EXPECT_TRUE(fs::is_fifo(active + "/R5/binary_images.clsrecord"));
  EXPECT_NE(std::string::npos, console.find("Took away 1 report folder in " + active)) << console;
  EXPECT_NE(std::string::npos, console.find("is a FIFO")) << console;
}

}  // namespace

namespace {

// The container's Library/Caches (or Library) a symbolic link to a folder
// outside when the reporter starts: the reporter's folders are reached
// from the container's root, the link is never followed, nothing is made,
// written or listed outside, and one line names the link, moved aside.
TEST_F(CLSFileManagerTest, ALinkInTheCachesFolderOrAboveIsNeverFollowed) {
  for (const char* linked : {"Library/Caches", "Library"}) {
    SCOPED_TRACE(linked);
    const std::string root = os::Container::useTemporaryRoot();
    os::Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "net.morvi.alarm");
    const fs::path outside =
        dir_.path() / (std::string("outside-") + (linked[7] ? "caches" : "library"));
    writeFile(outside / "user.txt", "the user's bytes\n");
    const fs::path at = fs::path(root) / linked;
    fs::create_directories(at.parent_path());
    fs::remove_all(at);
    ASSERT_EQ(0, ::symlink(outside.c_str(), at.c_str()));
    const std::vector<std::string> before = folderEntries(outside);

    testing::internal::CaptureStderr();
    CLSFileManager manager;
    manager.prepareForNewLaunch();
    std::shared_ptr<CLSReportClaim> hold;
    manager.setupNewPathForExecutionIdentifier("L1", &hold);
    const std::string console = testing::internal::GetCapturedStderr();

    EXPECT_EQ(before, folderEntries(outside));
    EXPECT_FALSE(fs::exists(outside / "com.morvi.crash.data"));
    EXPECT_FALSE(fs::exists(outside / "Caches"));
    // One line names the link, moved aside as it was.
    size_t naming = 0;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);)
      if (line.find(at.string() + " was a symbolic link") != std::string::npos &&
          line.find("moved aside, as it was") != std::string::npos)
        ++naming;
    EXPECT_EQ(1u, naming) << console;
    EXPECT_TRUE(fs::is_symlink(at.string() + ".moved-aside"));
    fs::remove_all(root);
  }
}

}  // namespace
