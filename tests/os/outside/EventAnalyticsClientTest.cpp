#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// A full disk: a small tmpfs (mounted in a mount namespace of a child's own,
// so nobody else sees it and it goes with the child) is filled up, then a
// record too long for the room left is appended. The append fails and says
// so with the file and the system's reason, and the file holds whole lines
// only: the one before, and after room is made again, the next one. Skipped
// where no mount namespace or tmpfs can be had.
TEST_F(OutsideTest, AFullDiskLeavesNoCutLineAndSaysWhy) {
  morvi_test::ScopedTempDir dir("morvi-outside-full-disk");
  const std::string disk = (dir.path() / "disk").string();
  const std::string file = disk + "/outside/event-analytics.jsonl";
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
    const bool first = appendRecord(file, EventRecord{"track", "before", Value(), 1});
    // Every block of the disk taken, but the room left in the file's last one.
    const int filler = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    const bool full = appendRecord(
        file, EventRecord{"track", "too long", Value(Dictionary{{"text", std::string(9000, 'x')}}), 2});
    ::unlink((disk + "/filler").c_str());
    const bool after = appendRecord(file, EventRecord{"track", "after", Value(), 3});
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
  EXPECT_EQ(lines.str(), "outside: cannot append a record to " + file +
                             ": No space left on device\n");
}

}  // namespace
}  // namespace os::outside
