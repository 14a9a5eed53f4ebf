// The program itself, headless, while one of its container's folders
// (Keychain, Library/Preferences, Library, Library/Caches, the measurement
// store's folder) is exchanged (renameat2 RENAME_EXCHANGE) with a copy of
// it outside at random moments of a run that saves a PIN, an alarm and its
// settings, from the moment the program holds the folder (before that, the
// folder at the path is the app's by definition): whoever reaches the
// folder by its path in between meets the copy, whoever holds it open
// keeps the app's own. The copy stays as it was: inotify sees nothing done
// in it, and its entries, sizes, inodes, times and checksums are unchanged.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/support/FolderEvents.h"
#include "tests/support/FolderFacts.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/RandomFolderSwaps.h"
#include "tests/support/TempDir.h"

namespace exchanged_folders_run_test {

namespace fs = std::filesystem;

// A headless run takes seconds even on two busy cores under the
// sanitizers; one still going after this is held by something.
constexpr double kRunCap = 120;
// Exchanges made during the run at least.
constexpr int kMoments = 100;

// A folder of the container's, and the file in it whose opening shows the
// folder claimed (none: the folder held open shows it).
struct Exchanged {
  const char* folder;
  const char* claimedWith;
};

class ExchangedFoldersRunTest : public ::testing::TestWithParam<Exchanged> {
 protected:
  morvi_test::StartedProgram start(const std::string& script) {
    const std::string n = std::to_string(++runs_);
    const fs::path file = dir_.path() / ("script-" + n + ".morvi");
    crashlife_test::writeText(file.string(), script);
    return morvi_test::startProgram(
        {MORVI_PROGRAM, "--headless", "--script", file.string(), "--container", data_.string()},
        dir_.path(), dir_.path() / ("output-" + n));
  }
  morvi_test::EndedProgram run(const std::string& script) {
    return morvi_test::finishProgram(start(script), kRunCap);
  }

  morvi_test::ScopedTempDir dir_{"morvi exchanged folders"};
  const fs::path data_ = dir_.path() / "data";
  int runs_ = 0;
};

TEST_P(ExchangedFoldersRunTest, TheCopyOutsideStaysAsItWas) {
  const fs::path folder = data_ / GetParam().folder;
  const fs::path claimed =
      GetParam().claimedWith != nullptr ? folder / GetParam().claimedWith : folder;
  // A first run saves what the folder keeps.
  {
    const auto first = run(morvi_test::savingAlarmScript("Bike", 4, 2, 7));
    ASSERT_TRUE(first.ended) << "held past its usual time:\n" << first.output;
    ASSERT_EQ(first.exitCode, 0) << first.output;
  }
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
  const fs::path copy = dir_.path() / "outside" / folder.filename();
  fs::create_directories(copy.parent_path());
  fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Where the file system cannot exchange two folders, nothing is shown.
  if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, copy.c_str(), RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "this file system does not exchange folders: " << std::strerror(errno);
  }
  ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, copy.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  const auto sums = morvi_test::folderFacts(copy, true);
  const auto facts = morvi_test::folderFacts(copy);
  morvi_test::FolderEvents events(copy);
  ASSERT_TRUE(events.watching()) << "inotify: " << events.why();

  const uint32_t seed = std::random_device{}();
  // The exchanges begin once the folder is held, late for a folder claimed
  // late (the store's): a pause at the end leaves room for all of them.
  const auto started = start(morvi_test::savingAlarmScript("Car", 1, 5, 9) + "pause 4\n");
  ASSERT_GT(started.pid, 0);
  os::dispatch::waitUntil(
      [&] {
        return morvi_test::programHolds(started, claimed) || morvi_test::programEnded(started);
      },
      kRunCap);
  morvi_test::RandomExchanges exchanges(folder, copy, seed);
  const auto second = morvi_test::finishProgram(started, kRunCap);
  exchanges.stop();
  const std::vector<std::string> seen = events.stop();
  ASSERT_TRUE(second.ended) << "held past its usual time:\n" << second.output;
  EXPECT_EQ(second.exitCode, 0) << second.output;

  const std::string seedText = "exchanges at random moments, seed " + std::to_string(seed);
  EXPECT_GE(exchanges.placed(), kMoments) << seedText;
  EXPECT_TRUE(exchanges.problems().empty())
      << seedText << ": " << ::testing::PrintToString(exchanges.problems());
  EXPECT_TRUE(seen.empty()) << seedText << ": what was done in the copy outside:\n"
                            << morvi_test::FolderEvents::summary(seen);
  EXPECT_EQ(morvi_test::factsChanged(facts, morvi_test::folderFacts(copy)), "") << seedText;
  EXPECT_EQ(morvi_test::factsChanged(sums, morvi_test::folderFacts(copy, true)), "") << seedText;
}

// The store's folder is claimed when the store opens its database.
INSTANTIATE_TEST_SUITE_P(
    Folders, ExchangedFoldersRunTest,
    ::testing::Values(Exchanged{"Keychain", nullptr}, Exchanged{"Library/Preferences", nullptr},
                      Exchanged{"Library", nullptr}, Exchanged{"Library/Caches", nullptr},
                      Exchanged{"Library/Application Support/Rarivu/Measurement",
                                "rarivu-rer-ozeridazadu.sql"}),
    [](const ::testing::TestParamInfo<Exchanged>& info) {
      std::string name = info.param.folder;
      for (char& c : name) {
        if (c == '/' || c == ' ') c = '_';
      }
      return name;
    });

}  // namespace exchanged_folders_run_test
