// The program itself, headless, twice on one container: the second launch's
// virtual clock goes on from where the first one's stopped, so every event
// the second run records (the outside libraries' event files, read back by
// python's json) is stamped after every event of the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ExternalTool.h"

namespace {

namespace fs = std::filesystem;

class HeadlessClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(morvi_test::tempDir()) /
           ("morvi headless clock " + std::to_string(::getpid()) + " " +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    script_ = dir_ / "list.morvi";
    std::FILE* f = std::fopen(script_.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("wait 1\nexpect title \"My Alarms\"\nwait 30\n", f);
    std::fclose(f);
  }
  void TearDown() override { fs::remove_all(dir_); }

  morvi_test::ToolResult launch() {
    return morvi_test::runTool({MORVI_PROGRAM, "--headless", "--script", script_.string(),
                                "--container", (dir_ / "data").string()});
  }

  fs::path dir_;
  fs::path script_;
};

// The times of the named events in an outside library's events file.
constexpr const char* kEventTimes = R"(
import json, sys
def times(path):
    out = []
    for l in open(path):
        if l.strip():
            line = json.loads(l)
            if line.get("event"):
                out.append(line["time"])
    return out
)";

TEST_F(HeadlessClockTest, ASecondLaunchStampsEveryEventAfterTheFirstLaunchsEvents) {
  auto first = launch();
  ASSERT_EQ(first.exitCode(), 0) << first.output;
  const std::string judge = std::string(kEventTimes) + R"(
for path in sys.argv[1:]:
    print(len(times(path)))
)";
  const fs::path outside = dir_ / "data" / "Library" / "Caches" / "outside";
  const std::vector<std::string> files{(outside / "social-events.jsonl").string(),
                                       (outside / "event-analytics.jsonl").string()};
  auto counted = morvi_test::runPython(judge, files);
  ASSERT_EQ(counted.exitCode(), 0) << counted.output;
  // How many lines of each file the first run wrote.
  std::vector<std::string> firstCounts;
  {
    std::string line;
    for (char c : counted.output) {
      if (c == '\n') {
        firstCounts.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
  }
  ASSERT_EQ(firstCounts.size(), 2u) << counted.output;

  auto second = launch();
  ASSERT_EQ(second.exitCode(), 0) << second.output;

  // Per file: the first run's events are the first N; the second run wrote
  // some; the earliest of the second is later than the latest of the first.
  const std::string compare = std::string(kEventTimes) + R"(
args = sys.argv[1:]
for path, n in zip(args[0::2], args[1::2]):
    all = times(path)
    first, second = all[:int(n)], all[int(n):]
    assert first and second, (path, len(first), len(second))
    print("later" if min(second) > max(first) else "earlier: %r <= %r" % (min(second), max(first)))
)";
  auto verdict =
      morvi_test::runPython(compare, {files[0], firstCounts[0], files[1], firstCounts[1]});
  ASSERT_EQ(verdict.exitCode(), 0) << verdict.output;
  EXPECT_EQ(verdict.output, "later\nlater\n");
}

// A kept time that does not read as one is said on standard error; the run
// starts from the real clock and keeps a good time for the next.
TEST_F(HeadlessClockTest, AnUnreadableKeptTimeIsReportedAndTheRealClockTakesOver) {
  fs::create_directories(dir_ / "data" / "Library");
  {
    std::FILE* f = std::fopen((dir_ / "data" / "Library" / "morvi-headless-clock").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("not a time\n", f);
    std::fclose(f);
  }
  const double before = static_cast<double>(::time(nullptr));
  auto run = launch();
  ASSERT_EQ(run.exitCode(), 0) << run.output;
  EXPECT_NE(run.output.find("does not hold a time; the clock starts from the real time"),
            std::string::npos)
      << run.output;
  auto kept = morvi_test::runPython(
      "import sys\nprint(float(open(sys.argv[1]).read()) >= float(sys.argv[2]) + 31)\n",
      {(dir_ / "data" / "Library" / "morvi-headless-clock").string(), std::to_string(before)});
  ASSERT_EQ(kept.exitCode(), 0) << kept.output;
  EXPECT_EQ(kept.output, "True\n");
}

}  // namespace
