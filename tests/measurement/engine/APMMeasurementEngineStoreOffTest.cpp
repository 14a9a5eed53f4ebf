// A measurement store that can never be used in this run: a FIFO or a loop
// of links where the store goes, or a store folder on a mount made
// read-only. The engine says so once, naming the file and the reason, and
// that measurement is off for this run; it never tries the store again
// each second, and nothing keeps the process's end waiting.
// (One process for each case: the engine is made once per process.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "os/foundation/ProcessActivities.h"
#include "tests/measurement/engine/EngineHarness.h"
#include "tests/measurement/store/ForeignEntries.h"
#include "tests/support/EscapedLineJudge.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace {

using engine_test::EngineHarness;

size_t timesSaid(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Starts the engine on a store `prepare` made (given the store's path),
// logs events over two minutes of the engine's clock and answers what the
// console heard; `reason` is what the line must give as the reason.
void expectOffForTheRun(const std::function<void(const std::string&)>& prepare,
                        const std::function<std::string(const std::string&)>& reason) {
  morvi_test::ScopedTempDir dir("store off");
  EngineHarness h;
  const std::string path = EngineHarness::databasePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  prepare(path);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  std::string said;
  {
    morvi_test::StderrCapture console(dir.path() / "stderr");
    auto engine = h.start();
    ASSERT_TRUE(engine);
    for (int i = 0; i < 3; ++i) {
      APMAnalytics::logEventWithName("lost_" + std::to_string(i), {});
      h.time().advance(40);
      h.time().runUntilIdle();
    }
    EXPECT_FALSE(engine->isAwaitingStore());
    EXPECT_EQ(0u, os::ProcessActivities::activeCount());
    said = console.text();
  }
  EXPECT_EQ(1u, timesSaid(said, "measurement: the event store " + path + " cannot be opened (" +
                                    reason(path) + "); measurement is off for this run"))
      << said;
  EXPECT_EQ(1u, timesSaid(said, "measurement:")) << said;
  EXPECT_EQ(0u, timesSaid(said, "tried again")) << said;
}

TEST(APMMeasurementEngineStoreOffTest, AFifoWhereTheStoreGoes) {
  expectOffForTheRun(
      [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
      [](const std::string&) {
        return std::string("it is a FIFO, not a file of the app's own; left as it is");
      });
}

TEST(APMMeasurementEngineStoreOffTest, ALoopOfLinksWhereTheStoreGoes) {
  expectOffForTheRun(
      [](const std::string& path) {
        ASSERT_EQ(::symlink((path + ".b").c_str(), path.c_str()), 0);
        ASSERT_EQ(::symlink(path.c_str(), (path + ".b").c_str()), 0);
      },
      [](const std::string&) {
        return std::string("it is a symbolic link, not a file of the app's own; left as it is");
      });
}

TEST(APMMeasurementEngineStoreOffTest, AStoreFolderOnAMountMadeReadOnly) {
  std::optional<foreign_test::SmallMount> mount;
  expectOffForTheRun(
      [&](const std::string& path) {
        const std::string folder = std::filesystem::path(path).parent_path().string();
        mount.emplace(folder);
        if (!mount->mounted()) {
          GTEST_SKIP() << "no tmpfs can be mounted here (" << mount->whyNot()
                       << "): this case needs root";
        }
        ASSERT_TRUE(mount->makeReadOnly()) << std::strerror(errno);
      },
      [](const std::string& path) {
        return std::string(std::strerror(EROFS)) + ": " +
               std::filesystem::path(path).parent_path().string();
      });
}

// The line names a store under a folder whose name holds a backslash, a
// stray byte, a newline and U+2028 so that it reads back to its bytes.
TEST(APMMeasurementEngineStoreOffTest, AFifoWhereTheStoreGoesUnderAnOddlyNamedFolder) {
  morvi_test::ScopedTempDir dir("store off odd name");
  const std::string root = (dir.path() / morvi_test::kEscapeProbeName).string();
  ASSERT_TRUE(std::filesystem::create_directories(root));
  EngineHarness h(engine_test::kStartWall, root);
  const std::string path = EngineHarness::databasePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string said;
  {
    morvi_test::StderrCapture console(dir.path() / "stderr");
    auto engine = h.start();
    ASSERT_TRUE(engine);
    APMAnalytics::logEventWithName("lost", {});
    h.time().advance(40);
    h.time().runUntilIdle();
    said = console.text();
  }
  EXPECT_TRUE(morvi_test::linesEscapeOnce(said, "measurement is off for this run", path));
}

}  // namespace
