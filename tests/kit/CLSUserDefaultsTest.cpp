// The kit's defaults file: typed reads, writes only on change, a failed
// write that is tried again, a directory in the file's place (moved aside),
// migration, what killed writes and removals left taken away at the claim.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/CLSUserDefaults.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/OwnFile.h"
#include "tests/kit/KitTestSupport.h"
#include "tests/support/ExitChild.h"
#include "tests/support/StderrCapture.h"

namespace {

using namespace kit_test;

class CLSUserDefaultsTest : public testing::Test {
 protected:
  std::string dir() const { return env.root() + "/store"; }
  KitEnvironment env;
};

TEST_F(CLSUserDefaultsTest, TypedReadsAndRemoval) {
  CLSUserDefaults store(dir());
  store.setString("s", "string");
  store.setBool(true, "bool");
  store.setInteger(7, "int");
  store.setObject(os::Value(os::Array{1, 2}), "array");
  EXPECT_EQ("s", store.stringForKey("string"));
  EXPECT_EQ(std::nullopt, store.stringForKey("int"));
  EXPECT_TRUE(store.boolForKey("bool"));
  EXPECT_FALSE(store.boolForKey("string")) << "a string is no boolean here";
  EXPECT_FALSE(store.boolForKey("missing"));
  EXPECT_EQ(7, store.integerForKey("int"));
  EXPECT_EQ(0, store.integerForKey("string"));
  store.setObject(os::Value(), "array");
  EXPECT_TRUE(store.objectForKey("array").isNull());
  EXPECT_EQ(3u, store.dictionaryRepresentation().size());
  store.removeAllObjects();
  EXPECT_TRUE(store.dictionaryRepresentation().empty());
}

TEST_F(CLSUserDefaultsTest, WritesOnlyOnChangeAndAFailedWriteIsTriedAgain) {
  std::filesystem::create_directories(env.root());
  // A plain file where a folder above the store's belongs: the write must
  // fail (one in the store's own place would be moved aside).
  const std::string blocker = env.root() + "/blocked";
  const std::string where = blocker + "/store";
  std::ofstream(blocker) << "in the way";
  CLSUserDefaults store(where);
  store.setString("ID-1", "install");
  store.synchronize();
  EXPECT_FALSE(store.synchronizeWroteToDisk());
  EXPECT_TRUE(store.persistedDataDictionary().empty()) << "not written, not taken for written";
  EXPECT_EQ("in the way", slurp(blocker));
  std::filesystem::remove(blocker);
  store.synchronize();
  EXPECT_TRUE(store.synchronizeWroteToDisk());
  EXPECT_EQ(store.dictionaryRepresentation(), store.persistedDataDictionary());
  auto judged = morvi_test::runTool({"/usr/bin/python3", "-c",
                                     "import plistlib,sys\n"
                                     "print(plistlib.load(open(sys.argv[1],'rb')))",
                                     store.fileURL()});
  EXPECT_EQ("{'install': 'ID-1'}\n", judged.output);
  auto modified = std::filesystem::last_write_time(store.fileURL());
  store.synchronize();
  EXPECT_FALSE(store.synchronizeWroteToDisk());
  EXPECT_EQ(modified, std::filesystem::last_write_time(store.fileURL()));

  CLSUserDefaults reopened(where);
  EXPECT_EQ("ID-1", reopened.stringForKey("install"));
}

// The lines of a failed write name the folder and the file as valid text,
// their stray bytes escaped.
TEST_F(CLSUserDefaultsTest, AFailedWriteNamesItsFileAsValidText) {
  const std::string odd = env.root() + "/blocked\xff";
  std::filesystem::create_directories(env.root());
  std::ofstream(odd) << "in the way";
  std::string said;
  {
    morvi_test::StderrCapture capture(env.root() + "/stderr");
    CLSUserDefaults store(odd + "/store");
    store.setString("ID-1", "install");
    store.synchronize();
    EXPECT_FALSE(store.synchronizeWroteToDisk());
    said = capture.text();
  }
  const std::string shown = env.root() + "/blocked\\xff";
  EXPECT_NE(said.find("failed to create directory with error:"), std::string::npos) << said;
  EXPECT_NE(said.find("Unable to open file for writing at path " + shown + "/"), std::string::npos)
      << said;
  EXPECT_NE(said.find(shown), said.rfind(shown)) << "named in both lines: " << said;
  EXPECT_EQ(said.find('\xff'), std::string::npos) << said;
}

TEST_F(CLSUserDefaultsTest, ADirectoryInTheFilesPlaceIsMovedAsideWholeAndTheStoreStartsEmpty) {
  std::filesystem::create_directories(dir() + "/CLSUserDefaults.plist/inner");
  std::ofstream(dir() + "/CLSUserDefaults.plist/inner/note") << "the user's";
  CLSUserDefaults store(dir());
  EXPECT_TRUE(store.dictionaryRepresentation().empty());
  EXPECT_FALSE(std::filesystem::exists(dir() + "/CLSUserDefaults.plist"));
  EXPECT_EQ("the user's", slurp(dir() + "/CLSUserDefaults.plist.moved-aside/inner/note"));
  std::ofstream(dir() + "/CLSUserDefaults.plist") << "not a plist";
  CLSUserDefaults unreadable(dir());
  EXPECT_TRUE(unreadable.dictionaryRepresentation().empty());
}

TEST_F(CLSUserDefaultsTest, ValuesOfTheSystemDefaultsMoveOverOnce) {
  auto standard = os::UserDefaults::standard();
  ASSERT_NE(nullptr, standard);
  standard->setObject(os::Value("old"), "a");
  standard->setObject(os::Value(3), "b");
  CLSUserDefaults store(dir());
  EXPECT_EQ(os::Value("old"), store.objectForKeyByMigratingFromNSUserDefaults("a"));
  EXPECT_TRUE(standard->objectForKey("a").isNull());
  EXPECT_TRUE(store.objectForKeyByMigratingFromNSUserDefaults("").isNull());
  store.migrateFromNSUserDefaults({"b", "c"});
  EXPECT_EQ(3, store.integerForKey("b"));
  EXPECT_TRUE(standard->objectForKey("b").isNull());
  EXPECT_EQ(store.dictionaryRepresentation(), store.persistedDataDictionary());
}

// The names a killed write or removal of the store's file leaves, planted
// in the store's folder before it is claimed: the two files of its own go,
// a symbolic link, a hard-linked file and a FIFO bearing such names are
// named in one line and left, and nothing outside changes.
TEST_F(CLSUserDefaultsTest, WhatKilledWritesLeftIsTakenAwayAtTheClaim) {
  const std::string folder = CLSUserDefaults::generateDirectoryURL();
  const std::string outside = env.root() + "/outside";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/note") << "the user's note";
  std::ofstream(outside + "/shared") << "the user's shared file";
  {
    CLSUserDefaults first(folder);
    first.setString("ID-1", "install");
    first.synchronize();
    ASSERT_TRUE(first.synchronizeWroteToDisk());
  }
  const std::string temporary = ".CLSUserDefaults.plist.tmp.a0b1c2";
  const std::string removing = ".CLSUserDefaults.plist.removing.0123abcd";
  const std::string link = ".CLSUserDefaults.plist.tmp.lnk001";
  const std::string hard = ".CLSUserDefaults.plist.removing.hard0001";
  const std::string fifo = "..CLSUserDefaults.plist.tmp.fifo01.removing.fifo0001";
  const std::string others = ".settings.json.tmp.a0b1c2";  // not the store's to take
  std::ofstream(folder + "/" + temporary) << "half a plist";
  std::ofstream(folder + "/" + removing) << "an old plist";
  std::ofstream(folder + "/" + others) << "another component's";
  std::filesystem::create_symlink(outside + "/note", folder + "/" + link);
  std::filesystem::create_hard_link(outside + "/shared", folder + "/" + hard);
  ASSERT_EQ(0, ::mkfifo((folder + "/" + fifo).c_str(), 0600));

  std::string said;
  {
    morvi_test::StderrCapture capture(env.root() + "/stderr");
    CLSUserDefaults store(folder);
    EXPECT_EQ("ID-1", store.stringForKey("install"));
    store.setString("ID-2", "install");
    store.synchronize();
    EXPECT_TRUE(store.synchronizeWroteToDisk());
    said = capture.text();
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + temporary)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + removing)));
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/" + link));
  EXPECT_EQ(2u, std::filesystem::hard_link_count(folder + "/" + hard));
  EXPECT_TRUE(std::filesystem::is_fifo(folder + "/" + fifo));
  EXPECT_EQ("another component's", slurp(folder + "/" + others));
  EXPECT_EQ("the user's note", slurp(outside + "/note"));
  EXPECT_EQ("the user's shared file", slurp(outside + "/shared"));
  EXPECT_EQ(2u, std::filesystem::hard_link_count(outside + "/shared"));
  std::vector<std::string> outsideNames;
  for (const auto& entry : std::filesystem::directory_iterator(outside))
    outsideNames.push_back(entry.path().filename().string());
  std::sort(outsideNames.begin(), outsideNames.end());
  EXPECT_EQ((std::vector<std::string>{"note", "shared"}), outsideNames);

  const std::string line =
      "[Dezudo:UserDefaults] took away 2 files a stopped write or removal left in " + folder;
  EXPECT_EQ(1, morvi_test::countOf(said, line)) << said;
  EXPECT_EQ(1, morvi_test::countOf(said, "took away")) << said;
  const std::string lineText =
      said.substr(said.find(line), said.find('\n', said.find(line)) - said.find(line));
  for (const auto& named :
       {link + " is a symbolic link", hard + " is a file with 2 links", fifo + " is a FIFO"}) {
    EXPECT_NE(lineText.find(folder + "/" + named + ", not a file of the app's own: left as it is"),
              std::string::npos)
        << named << " in " << lineText;
  }
  EXPECT_EQ(lineText.find(others), std::string::npos) << lineText;
  CLSUserDefaults reopened(folder);
  EXPECT_EQ("ID-2", reopened.stringForKey("install"));
}

// One start of the store in a process of its own, for the kill tests: it
// claims the folder (taking away what earlier kills left) and writes one
// value, unless MORVI_TEST_KILL_AT stops it first.
TEST(CLSUserDefaultsKillChild, ClaimsAndWrites) {
  const char* root = std::getenv("KIT_DEFAULTS_CHILD_ROOT");
  const char* value = std::getenv("KIT_DEFAULTS_CHILD_VALUE");
  if (root == nullptr || value == nullptr) GTEST_SKIP() << "runs as a child of the kill tests only";
  os::Container::setRoot(root);
  CLSUserDefaults store(CLSUserDefaults::generateDirectoryURL());
  store.setString(value, "value");
  store.synchronize();
  os::dispatch::exitProcess(store.synchronizeWroteToDisk() ? 0 : 1);
}

// Thirty kills in each window of the store's own acts: between a write's
// temporary and its rename, and between a removal's rename to its hidden
// name and its unlink (the removal of a leftover at the claim). Nothing
// piles up, and after the next start none of the store's leftovers is
// there; the file holds the last value a start wrote whole.
TEST_F(CLSUserDefaultsTest, KillsInEitherWindowLeaveNothingAfterTheNextStart) {
  const std::string folder = CLSUserDefaults::generateDirectoryURL();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto start = [&](const std::string& value, const std::string& killAt) {
    std::vector<std::string> argv{"/usr/bin/env", "KIT_DEFAULTS_CHILD_ROOT=" + env.root(),
                                  "KIT_DEFAULTS_CHILD_VALUE=" + value};
    if (!killAt.empty()) argv.push_back("MORVI_TEST_KILL_AT=" + killAt);
    argv.push_back(self);
    argv.push_back("--gtest_filter=CLSUserDefaultsKillChild.*");
    return morvi_test::runTool(argv);
  };
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (os::leftoverOf(name)) out.push_back(name);
    }
    return out;
  };
  const auto first = start("whole", "");
  ASSERT_EQ(0, first.exitCode()) << first.output;
  for (const char* window : {"atomic-write", "removal"}) {
    SCOPED_TRACE(window);
    for (int kill = 0; kill < 30 && !HasFailure(); ++kill) {
      SCOPED_TRACE(kill);
      // A removal is made at the claim, of what a killed write left: a fresh
      // one is planted each time and the kill placed in its removal, so the
      // hidden name the kill before left is taken away first.
      std::string killAt = std::string(window) + ":CLSUserDefaults.plist:1";
      if (std::string(window) == "removal") {
        const std::string tail = "k" + std::to_string(100000 + kill).substr(1);
        std::ofstream(folder + "/.CLSUserDefaults.plist.tmp." + tail) << "half a plist";
        killAt = "removal:tmp." + tail + ":1";
      }
      const auto r = start("killed " + std::to_string(kill), killAt);
      ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.output;
      EXPECT_LE(leftovers().size(), 2u) << "nothing piles up";
    }
  }
  const auto last = start("after", "");
  ASSERT_EQ(0, last.exitCode()) << last.output;
  EXPECT_EQ(1, morvi_test::countOf(last.output, "took away ")) << last.output;
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
  CLSUserDefaults store(folder);
  EXPECT_EQ("after", store.stringForKey("value"));
}

}  // namespace
