// What a kill leaves in Library/Preferences of a domain's own writes and
// removals (an atomic write's temporary, a checked removal's hidden name)
// is taken away when the domain next claims the folder, in one line; an
// entry bearing such a name that is not a file of the app's own (a link, a
// hard link, a FIFO) is named in that line and left as it is, and nothing
// outside changes. Kills placed in each window (the own-file layer's kill
// seam, in a forked child) never pile leftovers up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/UserDefaults.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace os {
namespace userdefaults_leftovers {

namespace fs = std::filesystem;

constexpr const char* kDomain = "net.morvi.alarm";
constexpr const char* kFile = "net.morvi.alarm.plist";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UserDefaultsLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string() + "/container";
    Container::setRoot(root_);
    Bundle::setMainBundlePath(root_);
    Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", kDomain);
    UserDefaults::resetAll();
    prefs_ = Container::preferences();
  }
  void TearDown() override { UserDefaults::resetAll(); }

  // The entries of Library/Preferences that a kill left of the domain's
  // file's acts.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefs_)) {
      const std::string name = e.path().filename().string();
      if (leftoverOf(name) == std::optional<std::string>(kFile)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  morvi_test::ScopedTempDir dir_{"userdefaults-leftovers"};
  std::string root_;
  std::string prefs_;
};

TEST_F(UserDefaultsLeftoversTest, TheClaimTakesAwayItsOwnAndNamesTheRestInOneLine) {
  UserDefaults::standard()->setObject(Value("kept"), "who");
  UserDefaults::resetAll();  // the run ends

  const std::string outside = dir_.path().string() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/target") << "the link's target";
  std::ofstream(outside + "/other-name") << "a file with a second name";
  const std::string p = prefs_ + "/.";
  std::ofstream(p + kFile + ".tmp.abc123") << "a write a kill stopped";
  std::ofstream(p + kFile + ".removing.xyz12345") << "a removal a kill stopped";
  ASSERT_EQ(0, ::symlink((outside + "/target").c_str(), (p + kFile + ".tmp.lnk001").c_str()));
  ASSERT_EQ(0, ::link((outside + "/other-name").c_str(), (p + kFile + ".tmp.hrd001").c_str()));
  ASSERT_EQ(0, ::mkfifo((p + kFile + ".removing.fifo0001").c_str(), 0600));
  // Another domain's leftover is that domain's to take away.
  std::ofstream(prefs_ + "/.com.example.other.plist.tmp.abc123") << "another domain's";

  std::vector<std::string> lines;
  std::optional<std::string> who;
  {
    morvi_test::StderrCapture capture(dir_.path().string() + "/stderr");
    who = UserDefaults::standard()->stringForKey("who");
    lines = capture.lines();
  }
  EXPECT_EQ(who, "kept");

  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const std::string& line = lines[0];
  EXPECT_EQ(
      line.rfind(
          "UserDefaults: took away 2 files a stopped write or removal left in " + prefs_ + ";", 0),
      0u)
      << line;
  for (const std::string& named :
       {p + kFile + ".tmp.lnk001 is a symbolic link, not a file of the app's own: left as it is",
        p + kFile +
            ".tmp.hrd001 is a file with 2 links, not a file of the app's own: left as it is",
        p + kFile + ".removing.fifo0001 is a FIFO, not a file of the app's own: left as it is"}) {
    EXPECT_NE(line.find(named), std::string::npos) << named << "\n" << line;
  }

  // Its own, gone; the rest as it was.
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"." + std::string(kFile) + ".removing.fifo0001",
                                                   "." + std::string(kFile) + ".tmp.hrd001",
                                                   "." + std::string(kFile) + ".tmp.lnk001"}));
  EXPECT_EQ(fs::read_symlink(p + kFile + ".tmp.lnk001").string(), outside + "/target");
  EXPECT_EQ(fileText(outside + "/target"), "the link's target");
  EXPECT_EQ(fs::hard_link_count(outside + "/other-name"), 2u);
  EXPECT_EQ(fileText(outside + "/other-name"), "a file with a second name");
  EXPECT_EQ(fileText(p + kFile + ".tmp.hrd001"), "a file with a second name");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p + kFile + ".removing.fifo0001")));
  EXPECT_EQ(fileText(prefs_ + "/.com.example.other.plist.tmp.abc123"), "another domain's");
  std::vector<std::string> outsideNames;
  for (const auto& e : fs::directory_iterator(outside))
    outsideNames.push_back(e.path().filename().string());
  std::sort(outsideNames.begin(), outsideNames.end());
  EXPECT_EQ(outsideNames, (std::vector<std::string>{"other-name", "target"}));

  // Later changes write the domain as ever, and add no line.
  {
    morvi_test::StderrCapture capture(dir_.path().string() + "/stderr");
    UserDefaults::standard()->setObject(Value("changed"), "who");
    lines = capture.lines();
  }
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  UserDefaults::resetAll();
  EXPECT_EQ(UserDefaults::standard()->stringForKey("who"), "changed");
}

// Thirty kills in each window, each in a child that starts (claims the
// folder), then writes or removes the domain and is killed there: each
// start takes away what the kill before it left, so no more than one is
// ever there, and after the next start none is. What the domain reads is
// what it held before the killed act, or (a removal killed once its file
// had its hidden name) nothing.
TEST_F(UserDefaultsLeftoversTest, KillsInEachWindowLeaveNothingPastTheNextStart) {
  struct Window {
    const char* seam;
    bool removing;
  };
  for (const Window& window : {Window{"atomic-write", false}, Window{"removal", true}}) {
    SCOPED_TRACE(window.seam);
    UserDefaults::standard()->setInteger(-1, "n");
    UserDefaults::resetAll();
    for (int i = 0; i < 30; ++i) {
      SCOPED_TRACE("kill " + std::to_string(i));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0) << std::strerror(errno);
      if (child == 0) {
        // The start's line about the kill before is no matter here.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0) ::dup2(quiet, 2);
        // A start's taking away of the kill before's hidden name is a
        // checked removal too, of a name holding the file's: the domain's
        // own removal is the one after it.
        const std::string at =
            std::string(window.seam) + ":" + kFile + (window.removing && i > 0 ? ":2" : "");
        ::setenv("MORVI_TEST_KILL_AT", at.c_str(), 1);
        UserDefaults::resetAll();  // a start of its own
        auto defaults = UserDefaults::standard();
        defaults->setInteger(i, "n");
        if (window.removing) defaults->removePersistentDomainForName(kDomain);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "not killed in its window: status " << status;
      const std::vector<std::string> left = leftovers();
      ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
      const std::string kind = window.removing ? ".removing." : ".tmp.";
      EXPECT_NE(left[0].find(kind), std::string::npos) << left[0];
    }

    std::vector<std::string> lines;
    Value n;
    {
      morvi_test::StderrCapture capture(dir_.path().string() + "/stderr");
      UserDefaults::resetAll();  // the next start
      n = UserDefaults::standard()->objectForKey("n");
      lines = capture.lines();
    }
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              "UserDefaults: took away 1 file a stopped write or removal left in " + prefs_);
    if (window.removing) {
      // The last child set 29, then its removal was stopped once the file
      // had left its name: the domain has no file.
      EXPECT_TRUE(n.isNull()) << n.description();
      EXPECT_FALSE(fs::exists(prefs_ + "/" + kFile));
    } else {
      EXPECT_EQ(n, Value(-1)) << "every write was stopped before its rename";
    }
  }
}

}  // namespace userdefaults_leftovers
}  // namespace os
