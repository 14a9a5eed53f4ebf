// A launch that ended between marking a report folder done and naming its
// package leaves both hidden: the folder ".ID.done.B" and the package
// ".B.multipartmime". The next start names the package only when it ends as
// its writer ends it; a package cut short is never sent, and one it cannot
// name (not the reporter's own, or its name taken) is left as it is. Either
// way the folder keeps the report's records, takes the report's name back
// and is packaged and sent again, whole, once. Judged by the reports
// stand-in service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash/CLSCrashReportingController.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSPackageReportOperation.h"
#include "crash/CLSReportClaim.h"
#include "tests/crash/CrashLifecycleTestSupport.h"

namespace {

using namespace crashlife_test;

// The record files writeEarlierReport() writes, with their bytes.
std::map<std::string, std::string> recordsIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : entries(dir)) out[name] = slurp(dir + "/" + name);
  return out;
}

// What a report arrived with at the service, file by file.
std::map<std::string, std::string> arrived(const services::StoredReport& report) {
  std::map<std::string, std::string> out;
  for (const auto& file : report.files) out[file.fieldName] = file.content;
  return out;
}

// What a launch leaves when it ends after marking the report `id` (in
// processing) done and before naming its package: the package's boundary.
struct LeftDone {
  std::string boundary;
  std::string doneFolder;  // processing/.ID.done.B
  std::string hidden;      // prepared/.B.multipartmime
  std::string package;     // its bytes, whole
  std::map<std::string, std::string> records;
};

LeftDone leaveDone(const std::shared_ptr<CLSFileManager>& manager, const std::string& id) {
  LeftDone left;
  const std::string active = writeEarlierReport(*manager, id);
  const std::string dir = manager->processingPath() + "/" + id;
  fs::rename(active, dir);
  left.records = recordsIn(dir);
  auto taken = CLSReportClaim::takeFolder(dir);
  EXPECT_TRUE(taken.claim);
  if (!taken.claim) return left;
  auto report = CLSInternalReport::reportWithClaim(dir, taken.claim);
  CLSPackageReportOperation package(report, manager);
  package.start();
  EXPECT_TRUE(package.finalPath()) << package.failureReason();
  if (!package.finalPath()) return left;
  left.boundary = fs::path(*package.finalPath()).stem().string();
  left.doneFolder = report->path();
  EXPECT_EQ(manager->processingPath() + "/." + id + ".done." + left.boundary, left.doneFolder);
  // The package back under the name it was written under.
  left.hidden = manager->preparedPath() + "/." + left.boundary + ".multipartmime";
  fs::rename(*package.finalPath(), left.hidden);
  left.package = slurp(left.hidden);
  return left;
}

// A start with the reports left behind, then their sending, as a start
// hands the stages on: every report and package waiting, sent once.
class DonePackageTest : public ::testing::Test {
 protected:
  DonePackageTest() : server_(env_.root() + "/reports-service") {}

  std::shared_ptr<CLSFileManager> manager() {
    auto manager = std::make_shared<CLSFileManager>(env_.root() + "/crash-root");
    EXPECT_TRUE(manager->prepareForNewLaunch());
    return manager;
  }
  // The next launch's start: its console.
  std::string start() {
    testing::internal::CaptureStderr();
    next_ = manager();
    return testing::internal::GetCapturedStderr();
  }
  // Hands the stages on and waits until `ids` arrived and nothing waits.
  void send(const std::vector<std::string>& ids) {
    auto delegate = std::make_shared<TestControllerDelegate>();
    auto controller = CLSCrashReportingController::make(next_, delegate);
    controller->handleContentsInOtherReportingDirectories();
    EXPECT_TRUE(os::dispatch::waitUntil(
        [&] {
          auto reports = server_.service->reports();
          for (const auto& id : ids)
            if (!reports.count(id)) return false;
          return next_->preparedPathContents().empty() && next_->processingPathContents().empty();
        },
        kIOCap));
    controller->waitForWorkQueue();
    os::dispatch::drainMain();
    controller->waitForWorkQueue();
    controller.reset();
    time_.runUntilIdle();
  }

  os::dispatch::VirtualTime time_{1700000000.0};
  LifecycleEnvironment env_;
  ReportsServer server_;
  std::shared_ptr<CLSFileManager> next_;
};

TEST_F(DonePackageTest, ACutPackageIsNeverSentAndItsReportIsSentWholeFromItsRecords) {
  ASSERT_TRUE(server_.ok());
  auto first = manager();
  const LeftDone whole = leaveDone(first, "WHOLE-1");
  const LeftDone cut = leaveDone(first, "CUT-1");
  ASSERT_FALSE(whole.boundary.empty());
  ASSERT_FALSE(cut.boundary.empty());
  // Cut at 60 % of its bytes (by a disk that lost its end).
  const size_t kept = cut.package.size() * 6 / 10;
  ASSERT_EQ(0, ::truncate(cut.hidden.c_str(), static_cast<off_t>(kept)));
  first.reset();

  const std::string console = start();
  const std::string prepared = next_->preparedPath(), processing = next_->processingPath();
  // The whole one named as it was written; the cut one taken away.
  EXPECT_EQ(whole.package, slurp(prepared + "/" + whole.boundary + ".multipartmime"));
  EXPECT_EQ(std::vector<std::string>{whole.boundary + ".multipartmime"}, entries(prepared));
  EXPECT_NE(std::string::npos,
            console.find("Named the package " + prepared + "/" + whole.boundary + ".multipartmime"))
      << console;
  EXPECT_NE(
      std::string::npos,
      console.find("The package " + cut.hidden + " is cut short (" + std::to_string(kept) +
                   " bytes, without its closing boundary); it is never sent and is taken "
                   "away; the report's records in " +
                   cut.doneFolder + " are kept and packaged again as " + processing + "/CUT-1"))
      << console;
  EXPECT_EQ(std::string::npos, console.find(cut.boundary + ".multipartmime:")) << console;
  // The cut report's records, under its name again.
  EXPECT_EQ(std::vector<std::string>{"CUT-1"}, entries(processing));
  EXPECT_EQ(cut.records, recordsIn(processing + "/CUT-1"));

  send({"WHOLE-1", "CUT-1"});
  auto reports = server_.service->reports();
  EXPECT_EQ(std::vector<std::string>{}, server_.service->rejections());
  EXPECT_EQ(2u, server_.service->requestCount());
  ASSERT_EQ(1u, reports.count("CUT-1"));
  ASSERT_EQ(1u, reports.count("WHOLE-1"));
  // Each once, with every record whole; the cut package's boundary never
  // reached the service.
  EXPECT_EQ(1u, reports["CUT-1"].uploads);
  EXPECT_EQ(1u, reports["WHOLE-1"].uploads);
  // Every request's body whole to its closing boundary; the whole package
  // went as it was written, the cut one never.
  std::set<std::string> boundaries;
  for (const auto& request : server_.service->requests()) {
    EXPECT_TRUE(request.multipartIntact);
    boundaries.insert(request.multipartBoundary().value_or(""));
  }
  EXPECT_EQ(1u, boundaries.count(whole.boundary));
  EXPECT_EQ(0u, boundaries.count(cut.boundary));
  for (const auto* left : {&whole, &cut}) {
    const auto& report = reports[left == &whole ? "WHOLE-1" : "CUT-1"];
    auto files = arrived(report);
    for (const auto& [name, bytes] : left->records) {
      ASSERT_EQ(1u, files.count(name)) << name;
      EXPECT_EQ(bytes, files[name]) << name;
    }
    for (const auto& file : report.files) {
      EXPECT_EQ(0u, file.reading.skippedLines) << file.fileName;
      EXPECT_FALSE(file.reading.cutLastLine) << file.fileName;
    }
  }
  EXPECT_EQ(std::vector<std::string>{}, entries(processing));
  EXPECT_EQ(std::vector<std::string>{}, entries(prepared));
}

// A hidden package the start cannot name: left as it is, named in the
// line, and the report's records kept, under the report's name again, then
// sent whole once; the package itself is never sent.
TEST_F(DonePackageTest, APackageThatCannotBeNamedLeavesTheReportsRecordsKept) {
  ASSERT_TRUE(server_.ok());
  struct Case {
    const char* what;
    // Makes the hidden package `hidden` (or its name `named`) unnameable;
    // `outside` is a file of the user's elsewhere.
    std::function<void(const std::string& hidden, const std::string& named,
                       const std::string& outside)>
        plant;
    // What the line says of the package.
    const char* said;
    bool hiddenLeft;  // the hidden entry is still there, as it was
  };
  const std::vector<Case> cases = {
      {"a hard link",
       [](const std::string& hidden, const std::string&, const std::string& outside) {
         ASSERT_EQ(0, ::link(hidden.c_str(), outside.c_str()));
       },
       " is a file with 2 links, not a package of the reporter's own: it is not named and is "
       "left as it is; the report's records in ",
       true},
      {"a symbolic link",
       [](const std::string& hidden, const std::string&, const std::string& outside) {
         fs::rename(hidden, outside);
         fs::create_symlink(outside, hidden);
       },
       " is a symbolic link, not a package of the reporter's own: it is not named and is left "
       "as it is; the report's records in ",
       true},
      {"its name taken by a FIFO",
       [](const std::string&, const std::string& named, const std::string&) {
         ASSERT_EQ(0, ::mkfifo(named.c_str(), 0600));
       },
       " cannot be named ", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = "LINKED-" + std::to_string(i);
    auto first = manager();
    const LeftDone left = leaveDone(first, id);
    ASSERT_FALSE(left.boundary.empty());
    const std::string prepared = first->preparedPath(), processing = first->processingPath();
    const std::string named = prepared + "/" + left.boundary + ".multipartmime";
    const std::string outside = env_.root() + "/outside-" + std::to_string(i);
    c.plant(left.hidden, named, outside);
    first.reset();
    struct stat before {};
    const bool hasOutside = ::lstat(outside.c_str(), &before) == 0;
    struct stat namedBefore {};
    const bool hasNamed = ::lstat(named.c_str(), &namedBefore) == 0;

    const std::string console = start();
    EXPECT_NE(std::string::npos, console.find("The package " + left.hidden + c.said)) << console;
    EXPECT_NE(std::string::npos,
              console.find(" the report's records in " + left.doneFolder +
                           " are kept and packaged again as " + processing + "/" + id))
        << console;
    // Named once, in that line.
    size_t lines = 0;
    for (size_t at = console.find(left.hidden); at != std::string::npos;
         at = console.find(left.hidden, at + 1))
      ++lines;
    EXPECT_EQ(1u, lines) << console;
    EXPECT_EQ(std::string::npos, console.find("Took away")) << console;
    EXPECT_EQ(std::vector<std::string>{id}, entries(processing));
    EXPECT_EQ(left.records, recordsIn(processing + "/" + id));
    struct stat hidden {};
    EXPECT_EQ(c.hiddenLeft, ::lstat(left.hidden.c_str(), &hidden) == 0);
    // What took the package's name is left as it is.
    if (hasNamed) {
      struct stat namedAfter {};
      ASSERT_EQ(0, ::lstat(named.c_str(), &namedAfter));
      EXPECT_EQ(namedBefore.st_ino, namedAfter.st_ino);
      EXPECT_EQ(namedBefore.st_mode, namedAfter.st_mode);
    }
    if (hasOutside) {
      struct stat after {};
      ASSERT_EQ(0, ::lstat(outside.c_str(), &after));
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(before.st_nlink, after.st_nlink);
      EXPECT_EQ(left.package, slurp(outside));
    }

    send({id});
    auto reports = server_.service->reports();
    ASSERT_EQ(1u, reports.count(id));
    EXPECT_EQ(1u, reports[id].uploads);
    // Packaged anew: the package left behind never went.
    for (const auto& request : server_.service->requests()) {
      EXPECT_TRUE(request.multipartIntact);
      EXPECT_NE(left.boundary, request.multipartBoundary().value_or(""));
    }
    auto files = arrived(reports[id]);
    for (const auto& [name, bytes] : left.records) {
      ASSERT_EQ(1u, files.count(name)) << name;
      EXPECT_EQ(bytes, files[name]) << name;
    }
    EXPECT_EQ(i + 1, server_.service->requestCount());
    EXPECT_EQ(std::vector<std::string>{}, server_.service->rejections());
    // What was planted is left, and nothing of the report waits.
    EXPECT_EQ(std::vector<std::string>{}, entries(processing));
    if (c.hiddenLeft) {
      EXPECT_EQ(c.hiddenLeft, ::lstat(left.hidden.c_str(), &hidden) == 0);
      EXPECT_EQ(left.package, slurp(left.hidden));
    }
    // Cleared for the next case: what was planted, by the test.
    std::error_code ec;
    fs::remove(left.hidden, ec);
    fs::remove(named, ec);
    fs::remove(outside, ec);
    next_.reset();
  }
}

}  // namespace
