// What a kill leaves in the instance identity's folder of the writes and
// removals of its lists (an atomic write's temporary, a removal's hidden
// name) is taken away when the client claims the folder at its start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "instanceid/FIRInstanceID.h"
#include "instanceid/FIRInstanceIDBackupExcludedPlist.h"
#include "instanceid/FIRInstanceIDKeyPairStore.h"
#include "instanceid/FIRInstanceIDStore.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/OwnFile.h"
#include "tests/instanceid/InstanceIDTestSupport.h"
#include "tests/support/SpawnSelf.h"

namespace iid_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildRootVariable = "MORVI_IID_LEFTOVERS_ROOT";

const std::string kCheckinList = std::string(kFIRInstanceIDCheckinFileName) + ".plist";
const std::string kKeyPairList = FIRInstanceIDKeyPairStore::keyStoreFileName() + ".plist";

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry of `folder` with its kind, size and bytes (files), sorted:
// what a look at the folder sees.
std::string folderText(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string entry = e.path().filename().string() + "|" + std::to_string(st.st_mode) + "|" +
                        std::to_string(st.st_nlink) + "|" + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) entry += "|" + bytesOf(e.path());
    if (S_ISLNK(st.st_mode)) entry += "|" + fs::read_symlink(e.path()).string();
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& e : entries) all += e + "\n";
  return all;
}

// The names in `folder` that a stopped write or removal of one of the
// identity's lists leaves.
std::vector<std::string> leftoversIn(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    const auto of = os::leftoverOf(name);
    if (of && (*of == kCheckinList || *of == kKeyPairList)) found.push_back(name);
  }
  return found;
}

class LeftoversTest : public InstanceIDTest {
 protected:
  void TearDown() override {
    FIRInstanceID::resetForTests();
    InstanceIDTest::TearDown();
  }
  fs::path folder() const {
    return FIRInstanceIDStore::pathForSupportSubDirectory(kFIRInstanceIDSubDirectoryName);
  }
  // A start of the client: its facade made, which claims its folder.
  void start() {
    FIRInstanceID::resetForTests();
    ASSERT_TRUE(FIRInstanceID::instanceIDForTests());
    settle();
    FIRInstanceID::resetForTests();
  }
};

// A temporary and a hidden removal name of each list planted as files of
// the app's own, and a symbolic link, a hard link and a FIFO bearing such
// names: the start takes away the first ones, names the others in one line
// and leaves them as they are; what bears another entry's leftover name or
// lies in another folder, and the outside file, are unchanged.
TEST_F(LeftoversTest, TheStartTakesAwayWhatAKillLeftAndNamesWhatIsNotItsOwn) {
  ASSERT_TRUE(FIRInstanceIDStore::createSubDirectory(kFIRInstanceIDSubDirectoryName));
  const fs::path at = folder();
  const fs::path outside = fs::path(root_) / "outside file";
  { std::ofstream(outside, std::ios::binary) << "not the client's"; }
  const std::vector<std::string> ownLeftovers = {
      "." + kCheckinList + ".tmp.ab12cd",
      "." + kKeyPairList + ".removing.0123456789abcdef",
      ".." + kCheckinList + ".tmp.ef34gh.removing.fedcba9876543210",
  };
  for (const auto& name : ownLeftovers) std::ofstream(at / name, std::ios::binary) << "stopped";
  const std::string link = "." + kCheckinList + ".tmp.link01";
  const std::string hard = "." + kKeyPairList + ".removing.hard0123456789ab";
  const std::string fifo = "." + kCheckinList + ".removing.fifo0123456789ab";
  fs::create_symlink(outside, at / link);
  fs::create_hard_link(outside, at / hard);
  ASSERT_EQ(::mkfifo((at / fifo).c_str(), 0600), 0);
  // A leftover's name of an entry that is not one of the client's lists.
  const std::string foreign = ".another.plist.tmp.ab12cd";
  { std::ofstream(at / foreign, std::ios::binary) << "someone else's"; }
  const fs::path support = os::Container::applicationSupport();
  const std::string beside = "." + kCheckinList + ".tmp.ab12cd";
  { std::ofstream(support / beside, std::ios::binary) << "in another folder"; }

  start();

  for (const auto& name : ownLeftovers) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(at / name))) << name;
  }
  EXPECT_TRUE(fs::is_symlink(at / link));
  EXPECT_EQ(fs::read_symlink(at / link), outside);
  EXPECT_TRUE(fs::equivalent(at / hard, outside));
  EXPECT_EQ(fs::hard_link_count(outside), 2u);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at / fifo)));
  EXPECT_EQ(bytesOf(outside), "not the client's");
  EXPECT_EQ(bytesOf(at / foreign), "someone else's");
  EXPECT_EQ(bytesOf(support / beside), "in another folder");

  const auto said = messagesWithCode("I-IID013005");
  ASSERT_EQ(said.size(), 1u) << allLogText();
  EXPECT_NE(said[0].find("took away 3 files a stopped write or removal left in " + at.string()),
            std::string::npos)
      << said[0];
  for (const auto& [name, kind] :
       {std::pair{link, "a symbolic link"}, std::pair{hard, "a file with 2 links"},
        std::pair{fifo, "a FIFO"}}) {
    EXPECT_NE(said[0].find((at / name).string() + " is " + kind +
                           ", not a file of the app's own: left as it is"),
              std::string::npos)
        << said[0];
  }

  // The next start finds only what it left, and says so again.
  start();
  EXPECT_EQ(messagesWithCode("I-IID013005").size(), 2u);
  EXPECT_EQ(messagesWithCode("I-IID013005")[1].find("took away"), std::string::npos);
}

// The child of the case below: claims the folder as a start does, then
// writes and removes the two lists until the test seam kills it.
TEST(InstanceIDLeftoversChild, SavesAndRemovesTheListsUntilKilled) {
  const char* root = std::getenv(kChildRootVariable);
  if (!root) GTEST_SKIP() << "only run as the kill case's child";
  os::Container::setRoot(root);
  FIRInstanceIDStore::claimSubDirectory(kFIRInstanceIDSubDirectoryName,
                                        {kCheckinList, kKeyPairList});
  FIRInstanceIDBackupExcludedPlist checkin(kFIRInstanceIDCheckinFileName,
                                           kFIRInstanceIDSubDirectoryName);
  FIRInstanceIDBackupExcludedPlist keyPair(FIRInstanceIDKeyPairStore::keyStoreFileName(),
                                           kFIRInstanceIDSubDirectoryName);
  for (int64_t i = 1; i <= 20; ++i) {
    const os::Dictionary values{{"n", os::Value(i)}, {"pad", os::Value(std::string(300, 'p'))}};
    ASSERT_TRUE(checkin.writeDictionary(values));
    ASSERT_TRUE(keyPair.writeDictionary(values));
    if (i % 3 == 0) ASSERT_TRUE(checkin.deleteFile());
    if (i % 4 == 0) ASSERT_TRUE(keyPair.deleteFile());
  }
}

// 30 kills placed in each window (between a temporary's write and its
// rename, between a removal's rename and its unlink) of a child that claims
// the folder and saves and removes the lists: each kill leaves one
// leftover, the claim of the next child takes it away so that they never
// pile up, every list there is whole (python's plistlib reads it), and
// after the next start no leftover is there.
TEST_F(LeftoversTest, NoLeftoverOfAKilledSaveOrRemovalOutlivesTheNextStart) {
  ASSERT_TRUE(FIRInstanceIDStore::createSubDirectory(kFIRInstanceIDSubDirectoryName));
  const fs::path at = folder();
  const std::string judge =
      "import plistlib, sys\n"
      "for path in sys.argv[1:]:\n"
      "    with open(path, 'rb') as f:\n"
      "        d = plistlib.load(f)\n"
      "    assert set(d) == {'n', 'pad'} and d['pad'] == 'p' * 300, path\n"
      "print('whole')\n";
  for (const std::string window : {"atomic-write", "removal"}) {
    for (int k = 0; k < 30; ++k) {
      const std::string part = k % 2 == 0 ? "g-checkin" : "keypair";
      const std::string spec = window + ":" + part + ":" + std::to_string(1 + (k / 2) % 4);
      SCOPED_TRACE(spec);
      const pid_t child =
          morvi_test::spawnSelf("InstanceIDLeftoversChild.SavesAndRemovesTheListsUntilKilled",
                                {std::string(kChildRootVariable) + "=" + os::Container::root(),
                                 "MORVI_TEST_KILL_AT=" + spec});
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child was not killed in the window (status " << status << ")";
      EXPECT_EQ(leftoversIn(at).size(), 1u) << folderText(at);
      std::vector<std::string> lists;
      for (const auto& name : {kCheckinList, kKeyPairList}) {
        if (fs::exists(at / name)) lists.push_back((at / name).string());
      }
      if (!lists.empty()) {
        EXPECT_EQ(morvi_test::runPython(judge, lists).output, "whole\n") << folderText(at);
      }
    }
  }
  start();
  EXPECT_TRUE(leftoversIn(at).empty()) << folderText(at);
  const auto said = messagesWithCode("I-IID013005");
  ASSERT_EQ(said.size(), 1u) << allLogText();
  EXPECT_NE(said[0].find("took away 1 file a stopped write or removal left in " + at.string()),
            std::string::npos)
      << said[0];
}

}  // namespace
}  // namespace iid_test
