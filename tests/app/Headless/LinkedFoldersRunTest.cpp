// The program itself, headless, while one of its container's folders
// (Library/Caches, Library, Documents, tmp) is replaced by a symbolic link
// to a folder outside at random moments: of a start, of a run that crashes,
// and of the relaunch that deals with the crash. The folder outside holds
// a copy of what the app keeps there. Nothing of the app's is made, written
// or read outside (inotify on the outside folder sees no event; its
// entries, sizes, inodes and times stay), and each link the app moved
// aside is named in one line, no link twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Strings.h"
#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/support/FolderEvents.h"
#include "tests/support/FolderFacts.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/RandomFolderSwaps.h"
#include "tests/support/TempDir.h"

namespace linked_folders_run_test {

namespace fs = std::filesystem;

// A headless run takes seconds even on two busy cores under the
// sanitizers; one still going after this is held by something.
constexpr double kRunCap = 120;
// Links put in place over the three runs of a folder's case at least.
constexpr int kMoments = 100;

std::string shown(const std::string& text) {
  return os::Strings::escapingStrayBytes(text);
}

class LinkedFoldersRunTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    server_ = crashlife_test::startReportsForProgram(dir_.path(), data_);
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    server_.reset();
    unsetenv("DozedudezarPinnedRootsFile");
    unsetenv("DozedudezarReportsEndpoint");
  }

  morvi_test::StartedProgram start(const std::string& script) {
    const std::string n = std::to_string(++runs_);
    const fs::path file = dir_.path() / ("script-" + n + ".morvi");
    crashlife_test::writeText(file.string(), script);
    return morvi_test::startProgram(
        {MORVI_PROGRAM, "--headless", "--script", file.string(), "--container", data_.string()},
        dir_.path(), dir_.path() / ("output-" + n),
        {"MORVI_HOSTS_FILE=" + (dir_.path() / "hosts").string()});
  }

  morvi_test::ScopedTempDir dir_{"morvi linked folders"};
  const fs::path data_ = dir_.path() / "data";
  std::unique_ptr<crashlife_test::ReportsServer> server_;
  int runs_ = 0;
};

TEST_P(LinkedFoldersRunTest, NothingOutsideIsTouchedAndEachLinkIsNamedOnce) {
  const std::string folderName = GetParam();
  const fs::path folder = data_ / folderName;
  const fs::path outside = dir_.path() / "outside";

  // A first run makes the app's folders and files; the outside folder is a
  // copy of what it keeps in this one, and a file of its own.
  {
    const auto run =
        morvi_test::finishProgram(start(morvi_test::savingAlarmScript("Bike", 4, 2, 7)), kRunCap);
    ASSERT_TRUE(run.ended) << "held past its usual time:\n" << run.output;
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
  fs::copy(folder, outside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  crashlife_test::writeText((outside / "needle").string(), "outside needle\n");
  const auto facts = morvi_test::folderFacts(outside);
  morvi_test::FolderEvents events(outside);
  ASSERT_TRUE(events.watching()) << "inotify: " << events.why();

  const uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  int placed = 0, met = 0;
  std::vector<std::string> problems;
  std::string output;
  auto swapped = [&](const std::function<void()>& during) {
    morvi_test::RandomLinkSwaps swaps(folder, outside, random());
    during();
    swaps.stop();
    placed += swaps.placed();
    met += swaps.met();
    for (const std::string& problem : swaps.problems()) problems.push_back(problem);
  };

  // A start.
  swapped([&] {
    const auto run = morvi_test::finishProgram(
        start("wait 1\nexpect title \"My Alarms\"\ntap add\nexpect title Alarm\npause 1\n"),
        kRunCap);
    output += run.output;
    ASSERT_TRUE(run.ended) << "held past its usual time:\n" << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
  });
  // A run that crashes at a random moment once its list shows.
  swapped([&] {
    const auto started = start("wait 1\nexpect title \"My Alarms\"\npng shown.png\npause 600\n");
    ASSERT_GT(started.pid, 0);
    os::dispatch::waitUntil(
        [&] { return fs::exists(dir_.path() / "shown.png") || morvi_test::programEnded(started); },
        kRunCap);
    os::dispatch::waitUntil([] { return false; },
                            std::uniform_real_distribution<double>(0, 1)(random));
    ::kill(started.pid, SIGSEGV);
    const auto run = morvi_test::finishProgram(started, kRunCap);
    output += run.output;
    ASSERT_TRUE(run.ended) << "held past its usual time:\n" << run.output;
  });
  // The relaunch that deals with the crash's report.
  swapped([&] {
    const auto run = morvi_test::finishProgram(start("wait 1\npause 3\n"), kRunCap);
    output += run.output;
    ASSERT_TRUE(run.ended) << "held past its usual time:\n" << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
  });

  const std::vector<std::string> seen = events.stop();
  const std::string seedText = "links at random moments, seed " + std::to_string(seed);
  EXPECT_GE(placed, kMoments) << seedText;
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_TRUE(seen.empty()) << seedText << ": what was done in the folder outside:\n"
                            << morvi_test::FolderEvents::summary(seen);
  EXPECT_EQ(morvi_test::factsChanged(facts, morvi_test::folderFacts(outside)), "") << seedText;
  EXPECT_EQ(crashlife_test::slurp((outside / "needle").string()), "outside needle\n");

  // Each link the app moved aside is named in one line; no line names a
  // link it did not move aside, or one twice.
  std::set<std::string> movedAside;
  for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(folder.filename().string() + ".moved-aside", 0) == 0 &&
        fs::is_symlink(entry.symlink_status()) && fs::read_symlink(entry.path()) == outside) {
      movedAside.insert(entry.path().string());
    }
  }
  std::vector<std::string> lines;
  {
    size_t at = 0;
    while (at < output.size()) {
      size_t end = output.find('\n', at);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(at, end - at);
      if (line.find(shown(folder.string()) + " ") != std::string::npos &&
          line.find("symbolic link") != std::string::npos) {
        lines.push_back(line);
      }
      at = end + 1;
    }
  }
  std::map<std::string, int> namedAside;
  std::vector<std::string> unmatched;
  for (const std::string& line : lines) {
    bool named = false;
    for (const std::string& aside : movedAside) {
      const std::string end = "to " + shown(aside);
      if (line.size() >= end.size() &&
          line.compare(line.size() - end.size(), std::string::npos, end) == 0) {
        ++namedAside[aside];
        named = true;
      }
    }
    if (!named) unmatched.push_back(line);
  }
  std::string unnamed;
  for (const std::string& aside : movedAside) {
    if (namedAside[aside] != 1) {
      unnamed += "  " + aside + ": named in " + std::to_string(namedAside[aside]) + " lines\n";
    }
  }
  EXPECT_EQ(unnamed, "") << seedText << ", " << placed << " placed, " << met
                         << " taken away by the app";
  std::string other;
  for (const std::string& line : unmatched) other += "  " + line + "\n";
  std::string standing;
  for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(folder.filename().string() + ".", 0) != 0) continue;
    standing += "  " + name + ": " +
                (fs::is_symlink(entry.symlink_status())
                     ? "link to " + fs::read_symlink(entry.path()).string()
                 : fs::is_directory(entry.symlink_status()) ? "folder"
                                                            : "other") +
                "\n";
  }
  EXPECT_EQ(other, "") << seedText << ": lines naming a link at " << folder.string()
                       << " that was not moved aside; beside it:\n"
                       << standing;
}

INSTANTIATE_TEST_SUITE_P(Folders, LinkedFoldersRunTest,
                         ::testing::Values("Library/Caches", "Library", "Documents", "tmp"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

}  // namespace linked_folders_run_test
