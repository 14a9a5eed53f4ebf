// A launch that ended between marking a report folder done and naming its
// package leaves both hidden: the folder ".ID.done.B" and the package
// ".B.multipartmime". The next start names the package only when it ends as
// its writer ends it; a package cut short is never sent, and one it cannot
// name (not the reporter's own, or its name taken) is left as it is. Either
// way the folder keeps the report's records, takes the report's name back
// and is packaged and sent again, whole, once. Judged by the reports
// stand-in service.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crash/CLSCrashReportingController.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSPackageReportOperation.h"
#include "crash/CLSReportClaim.h"
#include "crash/CLSReportsController.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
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

// Every shape a hidden package may be left in, by a launch that ended after
// marking its report folder done (the folder ".ID.done.B") or before it
// (the folder still under the report's name, as when the launch ended
// between syncing the package and marking the folder done). Each is said
// for what it is, once; only the whole one of a done folder is named and
// sent as it is; every other report is packaged again from its records and
// sent whole, once. No package but that one ever reaches the service.
TEST_F(DonePackageTest, EachShapeOfAHiddenPackageIsSaidForWhatItIsAndItsReportIsSentWholeOnce) {
  ASSERT_TRUE(server_.ok());
  const std::string other = FABMultipartMimeStreamEncoder::generateBoundary();
  const std::string more(306, 'x');
  struct Shape {
    const char* what;
    // The bytes the hidden package is left with, from the whole package and
    // its boundary.
    std::function<std::string(const std::string& whole, const std::string& boundary)> reshape;
    // What the line says it is (for a shape not whole), from its bytes.
    std::function<std::string(const std::string& left)> said;
  };
  auto n = [](const std::string& bytes) { return std::to_string(bytes.size()) + " bytes"; };
  const std::vector<Shape> shapes = {
      {"whole", [](const std::string& whole, const std::string&) { return whole; }, nullptr},
      {"cut",
       [](const std::string& whole, const std::string&) {
         return whole.substr(0, whole.size() * 6 / 10);
       },
       [&](const std::string& left) {
         return "is cut short (" + n(left) + ", without its closing boundary)";
       }},
      {"cut inside its closing boundary",
       [](const std::string& whole, const std::string&) {
         return whole.substr(0, whole.size() - 2);
       },
       [&](const std::string& left) {
         return "is cut short (" + n(left) + ", inside its closing boundary)";
       }},
      {"whole, then 306 bytes more",
       [&](const std::string& whole, const std::string&) { return whole + more; },
       [&](const std::string& left) {
         return "has 306 bytes after its closing boundary (" + n(left) +
                " in all), more than its writer wrote";
       }},
      {"whole, twice over",
       [](const std::string& whole, const std::string&) { return whole + whole; },
       [&](const std::string& left) {
         return "has " + std::to_string(left.size() / 2) + " bytes after its closing boundary (" +
                n(left) + " in all), more than its writer wrote";
       }},
      {"ending with another package's boundary",
       [&](const std::string& whole, const std::string& boundary) {
         const std::string end = "--" + boundary + "--\r\n";
         return whole.substr(0, whole.size() - end.size()) + "--" + other + "--\r\n";
       },
       [&](const std::string& left) {
         return "ends with another package's closing boundary (--" + other +
                "--), not its own (" + n(left) + ")";
       }},
      {"zero bytes", [](const std::string&, const std::string&) { return std::string(); },
       [](const std::string&) { return std::string("is empty (0 bytes)"); }},
  };
  struct Planted {
    const Shape* shape;
    bool done;  // its folder was marked done
    std::string id;
    LeftDone left;
    std::string bytes;  // the hidden package's
  };
  std::vector<Planted> planted;
  auto first = manager();
  const std::string prepared = first->preparedPath(), processing = first->processingPath();
  for (bool done : {true, false}) {
    for (size_t i = 0; i < shapes.size(); ++i) {
      Planted p{&shapes[i], done, std::string(done ? "DONE-" : "NAMED-") + std::to_string(i), {},
                {}};
      p.left = leaveDone(first, p.id);
      ASSERT_FALSE(p.left.boundary.empty()) << p.id;
      // The end the writer gives it: its own closing boundary, once, last.
      const std::string end = "--" + p.left.boundary + "--\r\n";
      ASSERT_EQ(end, p.left.package.substr(p.left.package.size() - end.size()));
      ASSERT_EQ(p.left.package.find(end), p.left.package.size() - end.size());
      p.bytes = shapes[i].reshape(p.left.package, p.left.boundary);
      writeText(p.left.hidden, p.bytes);
      ASSERT_EQ(p.bytes, slurp(p.left.hidden));
      // Left before the folder was marked done: under the report's name.
      if (!done) fs::rename(p.left.doneFolder, processing + "/" + p.id);
      planted.push_back(std::move(p));
    }
  }
  first.reset();

  const std::string console = start();
  std::vector<std::string> ids;
  for (const Planted& p : planted) {
    SCOPED_TRACE(std::string(p.shape->what) + (p.done ? ", folder done" : ", folder not done"));
    ids.push_back(p.id);
    const std::string named = prepared + "/" + p.left.boundary + ".multipartmime";
    std::string line;
    if (p.done && !p.shape->said) {
      line = "Named the package " + named +
             ": its launch ended after it was written whole, before it was named";
    } else if (p.done) {
      line = "The package " + p.left.hidden + " " + p.shape->said(p.bytes) +
             "; it is never sent and is taken away; the report's records in " + p.left.doneFolder +
             " are kept and packaged again as " + processing + "/" + p.id + "\n";
    } else if (!p.shape->said) {
      line = "Removed the package " + p.left.hidden + "; it is whole (" + n(p.bytes) +
             "), left by a launch that ended after writing it, before it was named and before "
             "its report folder was marked done; it was never sent, and its report is packaged "
             "again from its records\n";
    } else {
      line = "Removed the package " + p.left.hidden + ": it " + p.shape->said(p.bytes) +
             ", left by a launch that ended before it was named; it was never sent, and its "
             "report is packaged again from its records\n";
    }
    EXPECT_NE(std::string::npos, console.find("[FileManager] " + line)) << console;
    // One line names it.
    size_t lines = 0;
    const std::string hiddenName = "." + p.left.boundary + ".multipartmime";
    for (size_t at = console.find(hiddenName); at != std::string::npos;
         at = console.find(hiddenName, at + 1))
      ++lines;
    EXPECT_EQ(p.done && !p.shape->said ? 0u : 1u, lines) << console;
    // Only the whole one of a done folder is named; every other report's
    // records wait under its name, as they were.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.left.hidden)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.left.doneFolder)));
    if (p.done && !p.shape->said) {
      EXPECT_EQ(p.left.package, slurp(named));
      EXPECT_FALSE(fs::exists(processing + "/" + p.id));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
      const std::string back = processing + "/" + p.id;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(back)));
      if (fs::is_directory(fs::symlink_status(back))) EXPECT_EQ(p.left.records, recordsIn(back));
    }
  }

  send(ids);
  auto reports = server_.service->reports();
  EXPECT_EQ(std::vector<std::string>{}, server_.service->rejections());
  EXPECT_EQ(planted.size(), server_.service->requestCount());
  std::set<std::string> boundaries;
  for (const auto& request : server_.service->requests()) {
    EXPECT_TRUE(request.multipartIntact);
    boundaries.insert(request.multipartBoundary().value_or(""));
  }
  for (const Planted& p : planted) {
    SCOPED_TRACE(std::string(p.shape->what) + (p.done ? ", folder done" : ", folder not done"));
    ASSERT_EQ(1u, reports.count(p.id));
    EXPECT_EQ(1u, reports[p.id].uploads);
    // From the package left only when it was whole and its folder done;
    // else packaged anew from the records.
    EXPECT_EQ(p.done && !p.shape->said ? 1u : 0u, boundaries.count(p.left.boundary));
    auto files = arrived(reports[p.id]);
    for (const auto& [name, bytes] : p.left.records) {
      ASSERT_EQ(1u, files.count(name)) << name;
      EXPECT_EQ(bytes, files[name]) << name;
    }
  }
  EXPECT_EQ(0u, boundaries.count(other));
  EXPECT_EQ(std::vector<std::string>{}, entries(processing));
  EXPECT_EQ(std::vector<std::string>{}, entries(prepared));
}

// Every descriptor the process may open taken, up to its bound (its soft
// limit lowered to just above those open now), while it lives; all given
// back, and the bound restored, when it ends. Any open meanwhile fails
// with EMFILE.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(dir);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
    if (lowered.rlim_cur > saved_.rlim_cur) lowered.rlim_cur = saved_.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (;;) {
      const int fd = ::dup(2);
      if (fd >= 0) {
        held_.push_back(fd);
        continue;
      }
      ok_ = errno == EMFILE;
      break;
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : held_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  // Whether the next open fails with EMFILE.
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool ok_ = false;
  std::vector<int> held_;
};

// The console (the C stream stderr the crash reporter's lines go to) taken
// while it lives: every line is kept, and the first one runs `atFirstLine`
// before it is kept (the work that said it has done its look by then).
class ConsoleTap {
 public:
  explicit ConsoleTap(std::function<void()> atFirstLine) : atFirstLine_(std::move(atFirstLine)) {
    std::fflush(stderr);
    saved_ = stderr;
    stream_ = ::fopencookie(this, "w", cookie_io_functions_t{nullptr, &ConsoleTap::take, nullptr,
                                                             nullptr});
    if (!stream_) return;
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    stderr = stream_;
  }
  ~ConsoleTap() {
    if (!stream_) return;
    stderr = saved_;
    std::fclose(stream_);
  }
  ConsoleTap(const ConsoleTap&) = delete;
  ConsoleTap& operator=(const ConsoleTap&) = delete;
  bool ok() const { return stream_ != nullptr; }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  static ssize_t take(void* cookie, const char* bytes, size_t size) {
    auto* self = static_cast<ConsoleTap*>(cookie);
    std::function<void()> first;
    {
      std::lock_guard lock(self->mu_);
      first = std::move(self->atFirstLine_);
      self->atFirstLine_ = nullptr;
    }
    if (first) first();
    std::lock_guard lock(self->mu_);
    self->text_.append(bytes, size);
    return static_cast<ssize_t>(size);
  }

  std::function<void()> atFirstLine_;
  FILE* saved_ = nullptr;
  FILE* stream_ = nullptr;
  std::mutex mu_;
  std::string text_;
};

// A report's folder still at its path, looked at while the process has no
// descriptor left (EMFILE): the look failed, and the line says so with the
// file and the system's reason, never that nothing stands there or that it
// is no longer the folder claimed. The report goes on as for any state not
// known: nothing is moved (it stays where it is, as it was, not moved for
// processing), and its removal goes through the folder held.
TEST(ReportFolderLookTest, ALookThatFailedIsSaidWithItsErrorAndMovesNothing) {
  LifecycleEnvironment env;
  // The report stays where the work leaves it: not packaged.
  os::Bundle::mainBundle()->setInfoDictionaryValue("Dozedudezar",
                                                   os::Dictionary{{"PackageReports", false}});
  auto manager = std::make_shared<CLSFileManager>(env.root() + "/crash-root");
  ASSERT_TRUE(manager->prepareForNewLaunch());
  const std::string dir = writeEarlierReport(*manager, "LOOK-1");
  auto taken = CLSReportClaim::takeFolder(dir);
  ASSERT_TRUE(taken.claim);
  auto report = CLSInternalReport::reportWithClaim(dir, taken.claim);
  ASSERT_TRUE(report);
  auto controller = std::make_shared<CLSReportsController>(
      os::dispatch::Queue::serial("look-test"), CLSReportsControllerDelegate{}, nullptr, manager);
  // Read once with descriptors to spare: what they rest on is loaded.
  ASSERT_TRUE(Dezudo::isDozedudezarCollectionEnabled());
  ASSERT_FALSE(controller->packagingEnabled());
  // The sanitizer checks a virtual call's object through a pipe the first
  // time it meets its type: a look that fails (a name too long) is made
  // once with descriptors to spare, so that the check needs none later.
  {
    const os::Found<bool> warm = report->folder()->isAt(dir + "/" + std::string(300, 'x') + "/y");
    EXPECT_TRUE(warm.hasFailed());
    ASSERT_TRUE(warm.error());
    EXPECT_EQ(ENAMETOOLONG, warm.code());
  }
  const auto records = recordsIn(dir);
  struct stat before {};
  ASSERT_EQ(0, ::lstat(dir.c_str(), &before));

  const std::string failed = "[Dozedudezar:Crash:Reports] The report folder " + dir +
                             " could not be looked at to tell whether it is still the folder "
                             "claimed (Could not read \u201c";
  struct Step {
    const char* what;
    std::function<void()> run;
    const char* then;
  };
  const std::vector<Step> steps = {
      {"moved for processing",
       [&] { EXPECT_FALSE(controller->prepareAndSubmitReport(report, false, true)); },
       "it is not moved for processing"},
      {"removed", [&] { controller->removeReport(report); },
       "the report's own files are removed through the folder held"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Used up from just before the step until its first line: the look at
    // the folder's path, and what the line says of it, run without any
    // descriptor to spare; the rest of the work, with them back.
    auto descriptors = std::make_unique<DescriptorsUsedUp>();
    ConsoleTap tap([&] { descriptors.reset(); });
    ASSERT_TRUE(tap.ok());
    if (!descriptors->ok()) {
      descriptors.reset();
      FAIL() << "the descriptors could not be used up";
    }
    step.run();
    descriptors.reset();
    const std::string console = tap.text();
    const size_t at = console.find(failed);
    ASSERT_NE(std::string::npos, at) << console;
    const std::string line = console.substr(at, console.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("\u201d: Too many open files): the report goes on "
                                           "from the folder claimed, and " +
                                           std::string(step.then)))
        << line;
    EXPECT_EQ(std::string::npos, console.find("nothing stands there now")) << console;
    EXPECT_EQ(std::string::npos, console.find("no longer the folder claimed")) << console;
    // Not moved, not changed: where it was, the very folder, its records
    // as they were.
    if (std::string(step.what) == "moved for processing") {
      struct stat after {};
      ASSERT_EQ(0, ::lstat(dir.c_str(), &after));
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(records, recordsIn(dir));
      EXPECT_EQ(std::vector<std::string>{}, entries(manager->processingPath()));
      EXPECT_EQ(dir, report->path());
    }
  }
}

}  // namespace
