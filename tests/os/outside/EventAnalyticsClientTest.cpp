#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/outside/EventAnalyticsClient.h"
#include "os/outside/SocialEventLogger.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace os::outside {
namespace {

// Runs python's json module over a JSON-lines file and answers one line per
// record: "<kind>|<event/token/url>|<payload as sorted JSON>".
std::string judge(const std::string& path) {
  std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    r = json.loads(line)\n"
      "    name = r.get(\"event\", r.get(\"token\", r.get(\"url\", \"\")))\n"
      "    print(r[\"kind\"] + \"|\" + name + \"|\" + json.dumps(r[\"payload\"], "
      "sort_keys=True))\n";
  return morvi_test::runPython(script, {path}).output;
}

class OutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Container::useTemporaryRoot();
    EventAnalyticsClient::resetSharedInstance();
    SocialEventLogger::resetRecords();
  }
};

TEST_F(OutsideTest, TrackerExistsOnlyOnceStarted) {
  EXPECT_EQ(EventAnalyticsClient::sharedInstance(), nullptr);
  auto a = EventAnalyticsClient::sharedInstanceWithToken("tok1");
  EXPECT_EQ(EventAnalyticsClient::sharedInstance(), a);
  auto b = EventAnalyticsClient::sharedInstanceWithToken("tok2");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->apiToken(), "tok2");
}

TEST_F(OutsideTest, TrackedEventsAreRecordedInOrderAndReadableAsJsonLines) {
  auto client = EventAnalyticsClient::sharedInstanceWithToken("0123abcd");
  client->track("App Open", Dictionary{});
  client->track("Alarm Armed",
                Dictionary{{"Alarm Name", Value("Bike")}, {"Alarm arm timer", Value("5")}});
  client->track("No Props");
  client->track("Odd Values", Dictionary{{"when", Value(Date{0})}, {"raw", Value(Data{1, 2})}});

  auto events = client->trackedEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].name, "Alarm Armed");
  EXPECT_EQ(events[1].payload["Alarm Name"], Value("Bike"));
  EXPECT_TRUE(events[2].payload.isNull());

  EXPECT_EQ(judge(EventAnalyticsClient::logPath()),
            "start|0123abcd|null\n"
            "track|App Open|{}\n"
            "track|Alarm Armed|{\"Alarm Name\": \"Bike\", \"Alarm arm timer\": \"5\"}\n"
            "track|No Props|null\n"
            "track|Odd Values|{\"raw\": \"AQI=\", \"when\": \"1970-01-01T00:00:00.000Z\"}\n");
  EXPECT_EQ(EventAnalyticsClient::logPath().rfind(Container::caches(), 0), 0u);
}

TEST_F(OutsideTest, SocialLoggerRecordsEventsLaunchAndUrls) {
  auto delegate = SocialApplicationDelegate::sharedInstance();
  EXPECT_TRUE(delegate->application(nullptr, std::nullopt));
  SocialEventLogger::logEvent("Alarm Fired", Dictionary{{"Alarm actions", Value("ring")}});
  SocialEventLogger::logEvent("Opened Timer");
  EXPECT_FALSE(delegate->openURL(nullptr, "morvi://x", {}));

  auto recs = SocialEventLogger::records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].kind, "launch");
  EXPECT_TRUE(recs[0].payload.isNull());
  EXPECT_EQ(judge(SocialEventLogger::logPath()),
            "launch||null\n"
            "event|Alarm Fired|{\"Alarm actions\": \"ring\"}\n"
            "event|Opened Timer|{}\n"
            "openURL|morvi://x|{}\n");
}

// A process that logs events for days holds only the newest records in
// memory; the file keeps every line (counted by python's json module).
TEST_F(OutsideTest, OnlyTheNewestRecordsStayInMemoryWhileTheFileKeepsAll) {
  auto client = EventAnalyticsClient::sharedInstanceWithToken("0123abcd");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> log;
    std::function<std::vector<EventRecord>()> kept;
    std::string path;
    size_t linesBefore;  // the tracker's "start" line
  };
  for (const Case& c : {
           Case{"event analytics", [&](const std::string& n) { client->track(n); },
                [&] { return client->trackedEvents(); }, EventAnalyticsClient::logPath(), 1},
           Case{"social events", [](const std::string& n) { SocialEventLogger::logEvent(n); },
                [] { return SocialEventLogger::records(); }, SocialEventLogger::logPath(), 0},
       }) {
    const size_t total = kKeptRecords + 500;
    for (size_t i = 0; i < total; ++i) c.log("event " + std::to_string(i));
    const auto kept = c.kept();
    ASSERT_EQ(kept.size(), kKeptRecords) << c.what;
    EXPECT_EQ(kept.front().name, "event 500") << c.what;
    EXPECT_EQ(kept.back().name, "event " + std::to_string(total - 1)) << c.what;
    auto counted = morvi_test::runPython(
        "import json,sys\n"
        "names = [json.loads(l).get('event') for l in open(sys.argv[1])]\n"
        "print(len(names), names[-1])\n",
        {c.path});
    ASSERT_EQ(counted.exitCode(), 0) << counted.output;
    EXPECT_EQ(counted.output,
              std::to_string(total + c.linesBefore) + " event " + std::to_string(total - 1) + "\n")
        << c.what;
  }
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What an outside folder holds: each entry's name and bytes.
std::string folderText(const std::string& folder) {
  std::string all;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) all += n + "=" + bytesOf(folder + "/" + n) + ";";
  return all;
}

// Runs `work` in a forked child and answers whether it ended within
// `cap`; a child still held then is killed.
bool endsWithin(const std::function<void()>& work, std::chrono::seconds cap) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    work();
    std::fflush(stderr);
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + cap;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    // A child's end is a real event to wait on; poll it at a short step.
    struct timespec step {
      0, 20 * 1000 * 1000
    };
    nanosleep(&step, nullptr);
  }
}

// What stands at a record file's name or at the folder's, before a start or
// during a run (one record already written): the start and every record
// go on within a bound, the outside file and folder keep their bytes, and
// the entry is named in one line whatever the number of records.
TEST_F(OutsideTest, WhatIsNotTheAppsOwnAtARecordFileOrItsFolderIsMovedAsideAndNamedOnce) {
  morvi_test::ScopedTempDir dir("morvi-outside-not-ours");
  const std::string outsideFile = (dir.path() / "outside.txt").string();
  const std::string outsideFolder = (dir.path() / "outside-folder").string();
  struct Logger {
    const char* what;
    std::string file;
    std::function<void(int)> record;  // the start (0) and each record after it
  };
  const std::vector<Logger> loggers = {
      {"event analytics", "event-analytics.jsonl",
       [](int i) {
         if (i == 0) {
           EventAnalyticsClient::sharedInstanceWithToken("tok");
         } else {
           EventAnalyticsClient::sharedInstance()->track("event " + std::to_string(i));
         }
       }},
      {"social events", "social-events.jsonl",
       [](int i) { SocialEventLogger::logEvent("event " + std::to_string(i)); }},
  };
  enum class Plant { Fifo, Symlink, HardLink, FolderLink };
  struct Case {
    const char* what;
    Plant plant;
    bool duringRun;
    const char* said;  // in the one line that names it
  };
  const Case cases[] = {
      {"a FIFO before a start", Plant::Fifo, false, "was a FIFO"},
      {"a FIFO during a run", Plant::Fifo, true, "was a FIFO"},
      {"a symbolic link before a start", Plant::Symlink, false, "was a symbolic link"},
      {"a symbolic link during a run", Plant::Symlink, true, "was a symbolic link"},
      {"a hard link before a start", Plant::HardLink, false, "was a file with 2 links"},
      {"a hard link during a run", Plant::HardLink, true, "was a file with 2 links"},
      {"the folder as a link before a start", Plant::FolderLink, false, "was a symbolic link"},
      {"the folder as a link during a run", Plant::FolderLink, true, "was a symbolic link"},
  };
  for (const Logger& logger : loggers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(logger.what) + ", " + c.what);
      Container::useTemporaryRoot();
      EventAnalyticsClient::resetSharedInstance();
      std::filesystem::remove_all(outsideFolder);
      std::filesystem::create_directories(outsideFolder);
      std::filesystem::remove(outsideFile);
      { std::ofstream(outsideFile, std::ios::binary | std::ios::trunc) << "outside\n"; }
      { std::ofstream(outsideFolder + "/" + logger.file, std::ios::binary) << "theirs\n"; }
      const std::string folder = Container::caches() + "/outside";
      const std::string at = folder + "/" + logger.file;
      const auto plant = [&] {
        std::error_code ec;
        if (c.plant == Plant::FolderLink) {
          std::filesystem::remove_all(folder, ec);
          std::filesystem::create_directory_symlink(outsideFolder, folder);
          return;
        }
        std::filesystem::create_directories(folder);
        std::filesystem::remove(at, ec);
        if (c.plant == Plant::Fifo) {
          ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        }
        if (c.plant == Plant::Symlink) std::filesystem::create_symlink(outsideFile, at);
        if (c.plant == Plant::HardLink) std::filesystem::create_hard_link(outsideFile, at);
      };
      const std::string outsideBefore = folderText(outsideFolder);
      if (!c.duringRun) plant();
      const std::string errors = (dir.path() / "stderr").string();
      const bool ended = endsWithin(
          [&] {
            morvi_test::StderrCapture capture(errors + ".child");
            for (int i = 0; i < 4; ++i) {
              logger.record(i);
              if (i == 0 && c.duringRun) plant();
            }
            std::ofstream(errors, std::ios::binary) << capture.text();
          },
          std::chrono::seconds(30));
      ASSERT_TRUE(ended) << "the start or a record was held";
      EXPECT_EQ(bytesOf(outsideFile), "outside\n");
      EXPECT_EQ(std::filesystem::hard_link_count(outsideFile), c.plant == Plant::HardLink ? 2u : 1u)
          << "the hard link stays, moved aside";
      EXPECT_EQ(folderText(outsideFolder), outsideBefore);
      std::vector<std::string> lines;
      {
        std::istringstream in(bytesOf(errors));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      ASSERT_EQ(lines.size(), 1u) << bytesOf(errors);
      EXPECT_NE(lines[0].find(c.plant == Plant::FolderLink ? folder : at), std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("moved aside"), std::string::npos) << lines[0];
      // What was there is kept beside, as it was; the records went on in a
      // file of the app's own.
      const std::string aside = c.plant == Plant::FolderLink ? folder : at;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside + ".moved-aside")));
      const std::string recorded = judge(at);
      EXPECT_NE(recorded.find("|event 3|"), std::string::npos) << recorded;
      struct stat st {};
      ASSERT_EQ(lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
    }
  }
}

// Every entry below `folder`, recursively, as "relative path|kind|size|
// modification time|bytes", sorted: what a look at a folder tree sees.
std::string treeText(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string entry = std::filesystem::relative(e.path(), folder).string() + "|" +
                        std::to_string(st.st_mode) + "|" + std::to_string(st.st_size) + "|" +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) entry += "|" + bytesOf(e.path().string());
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& e : entries) all += e + "\n";
  return all;
}

// The records' folder, or a folder that holds it, exchanged
// (RENAME_EXCHANGE) with an outside copy of it after the first record of a
// run: the records go on into the folder the loggers claimed, wherever it
// stands now, and the outside copy at its old place is left exactly as it
// was (its entries, sizes, times and bytes), with no line.
TEST_F(OutsideTest, AFolderExchangedWithAnOutsideCopyDuringARunIsNeverWrittenInto) {
  morvi_test::ScopedTempDir dir("morvi-outside-exchanged");
  const std::string copy = (dir.path() / "outside copy").string();
  struct Logger {
    const char* what;
    std::string file;
    std::function<void(int)> record;  // the start (0) and each record after it
  };
  const std::vector<Logger> loggers = {
      {"event analytics", "event-analytics.jsonl",
       [](int i) {
         if (i == 0) {
           EventAnalyticsClient::sharedInstanceWithToken("tok");
         } else {
           EventAnalyticsClient::sharedInstance()->track("event " + std::to_string(i));
         }
       }},
      {"social events", "social-events.jsonl",
       [](int i) { SocialEventLogger::logEvent("event " + std::to_string(i)); }},
  };
  for (const Logger& logger : loggers) {
    for (const std::string exchanged : {"Library/Caches/outside", "Library/Caches", "Library"}) {
      SCOPED_TRACE(std::string(logger.what) + ", " + exchanged);
      Container::useTemporaryRoot();
      EventAnalyticsClient::resetSharedInstance();
      logger.record(0);
      const std::string at = Container::root() + "/" + exchanged;
      // The path of the records' file below the exchanged folder.
      const std::string below =
          std::filesystem::relative(Container::caches() + "/outside/" + logger.file, at).string();
      std::filesystem::remove_all(copy);
      std::filesystem::copy(at, copy, std::filesystem::copy_options::recursive);
      const std::string copyBefore = treeText(copy);
      ASSERT_NE(copyBefore.find(below), std::string::npos) << copyBefore;
      ASSERT_EQ(::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
      {
        morvi_test::StderrCapture capture(dir.path() / "stderr");
        for (int i = 1; i < 4; ++i) logger.record(i);
        EXPECT_EQ(capture.text(), "");
      }
      // The outside copy now stands at the folder's name: untouched.
      EXPECT_EQ(treeText(at), copyBefore);
      // The claimed folder, now at the copy's old name, has every record.
      const std::string recorded = judge(copy + "/" + below);
      for (int i = 1; i < 4; ++i) {
        EXPECT_NE(recorded.find("|event " + std::to_string(i) + "|"), std::string::npos)
            << recorded;
      }
      std::filesystem::remove_all(copy);
    }
  }
}

// A full disk: a small tmpfs (mounted in a mount namespace of a child's own,
// so nobody else sees it and it goes with the child) is filled up, then a
// record too long for the room left is appended. The append fails and says
// so with the file and the system's reason, and the file holds whole lines
// only: the one before, and after room is made again, the next one. Skipped
// where no mount namespace or tmpfs can be had.
TEST_F(OutsideTest, AFullDiskLeavesNoCutLineAndSaysWhy) {
  morvi_test::ScopedTempDir dir("morvi-outside-full-disk");
  const std::string disk = (dir.path() / "disk").string();
  const std::string file = disk + "/Library/Caches/outside/event-analytics.jsonl";
  const std::string report = (dir.path() / "report").string();
  const std::string copy = (dir.path() / "copy.jsonl").string();
  const std::string errors = (dir.path() / "stderr").string();
  std::filesystem::create_directories(disk);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE* out = std::fopen(report.c_str(), "w");
    if (!out) _exit(2);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      std::fprintf(out, "skip: %s\n", std::strerror(errno));
      std::fclose(out);
      _exit(0);
    }
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || dup2(err, 2) < 0) _exit(3);
    Container::setRoot(disk);
    const bool first =
        appendRecord("event-analytics.jsonl", EventRecord{"track", "before", Value(), 1});
    // Every block of the disk taken, but the room left in the file's last one.
    const int filler = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    const bool full = appendRecord(
        "event-analytics.jsonl",
        EventRecord{"track", "too long", Value(Dictionary{{"text", std::string(9000, 'x')}}), 2});
    ::unlink((disk + "/filler").c_str());
    const bool after =
        appendRecord("event-analytics.jsonl", EventRecord{"track", "after", Value(), 3});
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::ofstream(copy, std::ios::binary) << bytes.str();
    std::fprintf(out, "%d %d %d\n", first, full, after);
    std::fclose(out);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(report);
  std::string verdict;
  std::getline(in, verdict);
  if (verdict.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no tmpfs of our own here: " << verdict;
  EXPECT_EQ(verdict, "1 0 1");
  EXPECT_EQ(judge(copy), "track|before|null\ntrack|after|null\n");
  std::ifstream said(errors);
  std::ostringstream lines;
  lines << said.rdbuf();
  EXPECT_EQ(lines.str(),
            "outside: cannot append a record to " + file + ": No space left on device\n");
}

}  // namespace
}  // namespace os::outside
