// The event kit's own folders: made from the container's root, a link at a
// step (the caches folder too) moved aside with nothing made, written or
// read outside; what killed writes and removals left in its root and events
// folders taken away at the start, in one line a folder, and never piled
// up, whatever the number of kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "DurudirKit/ANSCustomEvent.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/OwnFile.h"
#include "tests/DurudirKit/DurudirTestSupport.h"
#include "tests/support/ExitChild.h"

using namespace durudir_test;

namespace {

constexpr const char* kFoldersChildRootVariable = "MORVI_DURUDIR_FOLDERS_ROOT";

// Every path below `folder`, sorted, for a before-and-after look.
std::vector<std::string> listingOf(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    out.push_back(entry.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The names in `folder` that a stopped write or removal leaves.
std::vector<std::string> kitLeftoversIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (os::leftoverOf(name)) out.push_back(name);
  }
  return out;
}

class ANSOwnFoldersTest : public ::testing::Test {
 protected:
  // Starts the kit's engine on its own folders and waits for its first turn
  // (the folders' claim, the crash metadata's rotation, the clean-up).
  std::shared_ptr<ANSDurudirController> start() {
    auto controller = ANSDurudirController::make(std::nullopt);
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    return controller;
  }

  os::dispatch::VirtualTime time{1700000000.0};
  DurudirEnvironment env;
};

// Leftovers of the kit's own acts planted in both folders: the files of its
// own go, a symbolic link, a hard-linked file and a FIFO bearing such names
// are named and left, and nothing outside changes.
TEST_F(ANSOwnFoldersTest, WhatKilledActsLeftIsTakenAwayAtTheStart) {
  const std::string root = ANSDurudirController::rootDirectory();
  const std::string events = ANSDurudirController::eventDirectoryForRootDirectory(root);
  const std::string outside = env.root() + "/outside";
  std::filesystem::create_directories(events);
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/note") << "the user's note";
  std::ofstream(outside + "/shared") << "the user's shared file";
  std::ofstream(root + "/crash_metadata") << "{\"session_id\":\"previous\"}";
  struct Planted {
    std::string folder;
    std::string name;
    enum { OwnFile, Link, HardLink, Fifo } kind;
    std::string said;  // the kind the line names it with ("" when taken away)
  };
  const std::vector<Planted> planted = {
      {root, ".crash_metadata.tmp.a0b1c2", Planted::OwnFile, ""},
      {root, ".crash_metadata.removing.0123abcd", Planted::OwnFile, ""},
      {root, ".crash_metadata.tmp.lnk001", Planted::Link, "a symbolic link"},
      {root, ".crash_metadata.removing.hard0001", Planted::HardLink, "a file with 2 links"},
      {events, ".A1.log.tmp.a0b1c2", Planted::OwnFile, ""},
      {events, "..A2.gz.tmp.a0b1c2.removing.0123abcd", Planted::OwnFile, ""},
      {events, ".A3.multipartmime.removing.0123abcd", Planted::OwnFile, ""},
      {events, ".A4.log.removing.lnk00001", Planted::Link, "a symbolic link"},
      {events, ".A5.gz.tmp.fifo01", Planted::Fifo, "a FIFO"},
  };
  for (const Planted& p : planted) {
    const std::string path = p.folder + "/" + p.name;
    switch (p.kind) {
      case Planted::OwnFile:
        std::ofstream(path) << "half written";
        break;
      case Planted::Link:
        std::filesystem::create_symlink(outside + "/note", path);
        break;
      case Planted::HardLink:
        std::filesystem::create_hard_link(outside + "/shared", path);
        break;
      case Planted::Fifo:
        ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        break;
    }
  }
  // A name of another component's in the root: not the kit's to take.
  std::ofstream(root + "/.settings.json.tmp.a0b1c2") << "another component's";
  const auto outsideBefore = listingOf(outside);

  morvi_test::StderrCapture capture(env.root() + "/stderr");
  auto controller = start();
  const std::string said = capture.text();
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    const bool there =
        std::filesystem::exists(std::filesystem::symlink_status(p.folder + "/" + p.name));
    EXPECT_EQ(!p.said.empty(), there);
  }
  EXPECT_EQ("another component's", slurp(root + "/.settings.json.tmp.a0b1c2"));
  EXPECT_EQ(outsideBefore, listingOf(outside));
  EXPECT_EQ("the user's note", slurp(outside + "/note"));
  EXPECT_EQ(2u, std::filesystem::hard_link_count(outside + "/shared"));

  // One line a folder, naming what it left.
  for (const auto& [folder, count] :
       std::vector<std::pair<std::string, int>>{{root, 2}, {events, 3}}) {
    SCOPED_TRACE(folder);
    const std::string head = "[Durudir] took away " + std::to_string(count) +
                             " files a stopped write or removal left in " + folder;
    ASSERT_EQ(1, morvi_test::countOf(said, head + ";")) << said;
    const size_t at = said.find(head + ";");
    const std::string line = said.substr(at, said.find('\n', at) - at);
    for (const Planted& p : planted) {
      if (p.folder != folder || p.said.empty()) continue;
      EXPECT_NE(line.find(folder + "/" + p.name + " is " + p.said +
                          ", not a file of the app's own: left as it is"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(2, morvi_test::countOf(said, "took away")) << said;
}

// The caches folder replaced by a link to an outside folder before the
// event kit starts: nothing is made, written or read outside, one line
// names the link, and events are written in folders of the app's own.
TEST_F(ANSOwnFoldersTest, ACachesFolderThatIsALinkIsMovedAsideAndNothingOutside) {
  const std::string caches = os::Container::caches();
  const std::string outside = env.root() + "/outside caches";
  std::filesystem::create_directories(outside + "/io.dezudo.sdk.ios.data");
  std::ofstream(outside + "/note") << "the user's note";
  std::filesystem::remove_all(caches);
  std::filesystem::create_directory_symlink(outside, caches);
  const auto before = listingOf(outside);
  const auto modified = std::filesystem::last_write_time(outside);

  morvi_test::StderrCapture capture(env.root() + "/stderr");
  auto controller = start();
  controller->logEvent(std::make_shared<ANSCustomEvent>("inside", std::nullopt));
  controller->eventQueue()->waitUntilAllOperationsAreFinished();
  const std::string said = capture.text();
  EXPECT_EQ(before, listingOf(outside));
  EXPECT_EQ(modified, std::filesystem::last_write_time(outside));
  EXPECT_EQ("the user's note", slurp(outside + "/note"));
  EXPECT_TRUE(std::filesystem::is_symlink(caches + ".moved-aside"));
  size_t naming = 0;
  for (const auto& line : capture.lines())
    naming += line.find(caches) != std::string::npos &&
              line.find("a symbolic link") != std::string::npos &&
              line.find("moved aside") != std::string::npos;
  EXPECT_EQ(1u, naming) << said;
  EXPECT_FALSE(std::filesystem::is_symlink(caches));
  EXPECT_TRUE(std::filesystem::is_regular_file(controller->currentLogURL()))
      << "the event is written in the caches folder of the app's own";
  EXPECT_EQ(0u, controller->currentLogURL().find(caches + "/"));
}

// One start of the event kit in a process of its own, for the kill tests.
TEST(ANSOwnFoldersChild, Starts) {
  const char* root = std::getenv(kFoldersChildRootVariable);
  if (root == nullptr) GTEST_SKIP() << "runs as a child of the kill tests only";
  os::Container::setRoot(root);
  os::Bundle::setMainBundlePath(std::string(root) + "/App.app");
  os::Bundle::mainBundle()->setInfoDictionary(
      os::Dictionary{{"CFBundleIdentifier", "net.morvi.alarm"},
                     {"CFBundleVersion", "42"},
                     {"Dezudo", os::Dictionary{{"APIKey", kAPIKey}}}});
  auto controller = ANSDurudirController::make(std::nullopt);
  controller->eventQueue()->waitUntilAllOperationsAreFinished();
  os::dispatch::exitProcess(0);
}

// Thirty kills in each window of the kit's own acts at its start: between
// the crash metadata's new temporary and its rename, and between the
// removal of the earlier run's metadata (or of a leftover at the claim)
// and its unlink. Nothing piles up, and after the next start none of the
// kit's leftovers is in its folders.
TEST_F(ANSOwnFoldersTest, KillsInEitherWindowLeaveNothingAfterTheNextStart) {
  const std::string root = ANSDurudirController::rootDirectory();
  const std::string events = ANSDurudirController::eventDirectoryForRootDirectory(root);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto startChild = [&](const std::string& killAt) {
    std::vector<std::string> argv{"/usr/bin/env",
                                  std::string(kFoldersChildRootVariable) + "=" + env.root()};
    if (!killAt.empty()) argv.push_back("MORVI_TEST_KILL_AT=" + killAt);
    argv.push_back(self);
    argv.push_back("--gtest_filter=ANSOwnFoldersChild.*");
    return morvi_test::runTool(argv);
  };
  const auto first = startChild("");
  ASSERT_EQ(0, first.exitCode()) << first.output;
  for (const char* window : {"atomic-write", "removal"}) {
    SCOPED_TRACE(window);
    for (int kill = 0; kill < 30 && !HasFailure(); ++kill) {
      SCOPED_TRACE(kill);
      // The removal of what the kill before left comes first at the claim:
      // the kill is placed in the removal of the earlier run's metadata, or
      // where that is gone, of a planted leftover of each folder's.
      std::string killAt = std::string(window) + ":crash_metadata:1";
      if (std::string(window) == "removal") {
        const std::string tail = "k" + std::to_string(100000 + kill).substr(1);
        std::ofstream(root + "/.crash_metadata.tmp." + tail) << "half written";
        std::ofstream(events + "/.A.log.tmp." + tail) << "half written";
        killAt = "removal:" + tail + ":" + std::to_string(1 + kill % 2);
      }
      const auto r = startChild(killAt);
      ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.output;
      EXPECT_LE(kitLeftoversIn(root).size() + kitLeftoversIn(events).size(), 3u)
          << "nothing piles up";
    }
  }
  const auto last = startChild("");
  ASSERT_EQ(0, last.exitCode()) << last.output;
  EXPECT_EQ(std::vector<std::string>{}, kitLeftoversIn(root));
  EXPECT_EQ(std::vector<std::string>{}, kitLeftoversIn(events));
  EXPECT_EQ(std::string::npos, last.output.find("could not take away")) << last.output;
  const auto metadata =
      os::ownFileKind(ANSDurudirController::crashMetadataPathForRootDirectory(root));
  ASSERT_TRUE(metadata.isHere()) << metadata.reason();
  EXPECT_EQ("", metadata->text());
}

}  // namespace
