// A domain's property list that is not a file of the app's own (a symbolic
// link, a hard link, a FIFO, a folder): never read, never written over
// without a word, never waited on. It is moved aside whole and named in one
// line, and the domain starts empty and is saved to a file of its own.
//
// The container lies on a small tmpfs mounted with strictatime in the
// test's own folder, so that any read of the outside file shows in its
// access time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PythonJudge.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/StrictAtimeMount.h"
#include "tests/support/TempDir.h"

namespace os {
namespace {

namespace fs = std::filesystem;

using morvi_test::StrictAtimeMount;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct OddEntry {
  const char* name;
  // Makes the entry at `path`; `outside` is the outside property list.
  void (*make)(const std::string& path, const std::string& outside);
  mode_t type;  // what the entry is, moved aside
};

void PrintTo(const OddEntry& entry, std::ostream* os) {
  *os << entry.name;
}

const OddEntry kOddEntries[] = {
    {"symlink",
     [](const std::string& path, const std::string& outside) {
       ASSERT_EQ(0, ::symlink(outside.c_str(), path.c_str())) << std::strerror(errno);
     },
     S_IFLNK},
    {"hardlink",
     [](const std::string& path, const std::string& outside) {
       ASSERT_EQ(0, ::link(outside.c_str(), path.c_str())) << std::strerror(errno);
     },
     S_IFREG},
    {"fifo",
     [](const std::string& path, const std::string&) {
       ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)) << std::strerror(errno);
     },
     S_IFIFO},
    {"folder",
     [](const std::string& path, const std::string&) {
       fs::create_directories(path);
       std::ofstream(path + "/note") << "a note of the user's";
     },
     S_IFDIR},
};

class UserDefaultsOwnFileTest : public ::testing::TestWithParam<OddEntry> {};

TEST_P(UserDefaultsOwnFileTest, IsMovedAsideUnreadAndNamedInOneLine) {
  const OddEntry& odd = GetParam();
  morvi_test::ScopedTempDir dir(std::string("userdefaults-own-") + odd.name);
  const std::string mnt = dir.path().string() + "/strict";
  StrictAtimeMount mount(mnt);
  if (!mount.mounted())
    GTEST_SKIP() << "cannot mount a strictatime tmpfs at " << mnt << ": " << mount.why()
                 << " (mount is not permitted here)";

  Container::setRoot(mnt + "/container");
  Bundle::setMainBundlePath(mnt + "/container");
  Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "com.example.morvi");
  UserDefaults::resetAll();

  // The outside property list, with an access time well in the past.
  const std::string outside = mnt + "/outside.plist";
  ASSERT_TRUE(PropertyList::writeFile(Value(Dictionary{{"who", Value("OUTSIDE-NEEDLE")}}), outside,
                                      PropertyListFormat::XML));
  const std::string outsideBytes = slurp(outside);
  const struct timespec times[2] = {{1000000000, 0}, {UTIME_OMIT, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, outside.c_str(), times, 0));
  struct stat before {};
  ASSERT_EQ(0, ::stat(outside.c_str(), &before));
  ASSERT_EQ(1000000000, before.st_atim.tv_sec);

  const std::string path = UserDefaults::pathForDomain("com.example.suite");
  odd.make(path, outside);
  if (HasFatalFailure()) return;

  // A writer waiting on the FIFO: were it opened for reading, the writer
  // would wake and hand it the outside list.
  std::atomic<bool> writerWoke{false};
  std::atomic<pid_t> writerThread{0};
  std::thread writer;
  if (odd.type == S_IFIFO) {
    writer = std::thread([&] {
      writerThread = ::gettid();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      writerWoke = true;
      (void)!::write(fd, outsideBytes.data(), outsideBytes.size());
      ::close(fd);
    });
  }
  if (writer.joinable()) {
    // The writer waits in its open of the FIFO (openat) before the suite
    // looks.
    const bool waiting = waitFor(
        [&] {
          if (writerThread == 0) return false;
          std::ifstream in("/proc/self/task/" + std::to_string(writerThread.load()) + "/syscall");
          long number = -1;
          return static_cast<bool>(in >> number) && number == SYS_openat;
        },
        30);
    if (!waiting) {
      // The reader stays open until the writer is done: a write into a
      // FIFO nobody reads any more would end the test with SIGPIPE.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (waitFor([&] { return writerWoke.load(); }, 30)) writer.join();
      if (fd >= 0) ::close(fd);
      if (writer.joinable()) writer.join();
      FAIL() << "the writer never waited on the FIFO";
    }
  }
  const std::string aside = path + ".moved-aside";
  auto releaseWriter = [&] {
    if (!writer.joinable()) return;
    // Whoever still waits is let go (the FIFO wherever it stands now).
    for (const std::string& p : {aside, path}) {
      if (writerWoke) break;
      const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        // Open until the writer is done (a write with no reader is SIGPIPE).
        if (waitFor([&] { return writerWoke.load(); }, 30)) writer.join();
        ::close(fd);
      }
    }
    if (writer.joinable()) writer.join();
  };

  std::vector<std::string> lines;
  std::optional<std::string> seen;
  bool saved = false;
  bool fifoOpened = false;
  {
    morvi_test::StderrCapture capture(dir.path().string() + "/stderr");
    std::atomic<bool> done{false};
    std::thread user([&] {
      UserDefaults suite("com.example.suite");
      seen = suite.stringForKey("who");
      suite.setObject(Value("mine"), "who");
      saved = suite.synchronize();
      done = true;
    });
    const bool finished = waitFor([&] { return done.load(); }, 30);
    if (!finished) {
      // Held on the entry: handed something so the test can end.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    user.join();
    EXPECT_TRUE(finished) << "the suite waited on " << path;
    fifoOpened = writerWoke;
    releaseWriter();
    lines = capture.lines();
  }

  EXPECT_FALSE(fifoOpened) << "the FIFO was opened";
  EXPECT_NE(std::optional<std::string>("OUTSIDE-NEEDLE"), seen);
  EXPECT_EQ(std::nullopt, seen) << "the domain starts empty";
  EXPECT_TRUE(saved);

  // The outside file: its bytes, and not read (its access time).
  struct stat after {};
  ASSERT_EQ(0, ::stat(outside.c_str(), &after));
  EXPECT_EQ(outsideBytes, slurp(outside));  // read last: it moves the access time
  EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec) << "the outside file was read";
  EXPECT_EQ(before.st_atim.tv_nsec, after.st_atim.tv_nsec) << "the outside file was read";
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The entry, whole, beside its place.
  struct stat moved {};
  ASSERT_EQ(0, ::lstat(aside.c_str(), &moved)) << aside << " is not there";
  EXPECT_EQ(odd.type, moved.st_mode & S_IFMT);
  if (odd.type == S_IFLNK) EXPECT_EQ(outside, fs::read_symlink(aside).string());
  if (odd.type == S_IFREG) {
    EXPECT_EQ(before.st_ino, moved.st_ino);
    EXPECT_EQ(2u, moved.st_nlink);
  }
  if (odd.type == S_IFDIR) EXPECT_EQ("a note of the user's", slurp(aside + "/note"));

  // In its place, a file of the domain's own with the domain's value.
  struct stat own {};
  ASSERT_EQ(0, ::lstat(path.c_str(), &own));
  EXPECT_TRUE(S_ISREG(own.st_mode));
  EXPECT_EQ(1u, own.st_nlink);
  auto judged = testing::runPython(
      "import plistlib, sys\nprint(plistlib.load(open(sys.argv[1], 'rb')))", {path});
  EXPECT_EQ("{'who': 'mine'}\n", judged.out);

  // One line names the entry, where it went, and what it is.
  std::vector<std::string> naming;
  for (const std::string& line : lines)
    if (line.find(path) != std::string::npos) naming.push_back(line);
  ASSERT_EQ(1u, naming.size()) << ::testing::PrintToString(lines);
  EXPECT_NE(std::string::npos,
            naming[0].find("not a file of the app's own: moved aside to " + aside))
      << naming[0];
}

INSTANTIATE_TEST_SUITE_P(Entries, UserDefaultsOwnFileTest, ::testing::ValuesIn(kOddEntries),
                         [](const ::testing::TestParamInfo<OddEntry>& info) {
                           return std::string(info.param.name);
                         });

// Removing a domain removes only the domain's own file: anything else in
// its place goes aside, named, so that the domain reads empty.
TEST(UserDefaultsOwnFileRemovalTest, RemovingADomainMovesAsideWhatIsNotItsOwn) {
  morvi_test::ScopedTempDir dir("userdefaults-own-remove");
  Container::setRoot(dir.path().string() + "/container");
  Bundle::setMainBundlePath(dir.path().string() + "/container");
  Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "com.example.morvi");
  UserDefaults::resetAll();
  const std::string path = UserDefaults::pathForDomain("com.example.suite");
  UserDefaults suite("com.example.suite");
  suite.setObject(Value(1), "n");
  const std::string outside = dir.path().string() + "/outside";
  std::ofstream(outside) << "the user's";
  std::vector<std::string> lines;
  {
    morvi_test::StderrCapture capture(dir.path().string() + "/stderr");
    // Swapped for a hard link after it was read.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::link(outside.c_str(), path.c_str()));
    suite.removePersistentDomainForName("com.example.suite");
    lines = capture.lines();
  }
  EXPECT_TRUE(suite.dictionaryRepresentation().empty());
  EXPECT_EQ("the user's", slurp(outside));
  EXPECT_EQ(2u, fs::hard_link_count(outside)) << "the outside file's other name was removed";
  EXPECT_TRUE(fs::exists(path + ".moved-aside"));
  ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_NE(std::string::npos, lines[0].find(path + " is a file with 2 links")) << lines[0];
}

// The preferences folder itself swapped for a link to an outside folder
// while the app runs: the domain's next write or removal goes nowhere
// through it. The domain holds its folder from its claim, so the change
// lands in that very folder (wherever it now is) and nothing outside is
// touched. The next claim (a new process) names the link, moves it aside,
// and the container makes its own folder again.
TEST(UserDefaultsOwnFileFolderTest, APreferencesFolderSwappedForALinkIsNeverWrittenThrough) {
  for (const bool removing : {false, true}) {
    SCOPED_TRACE(removing ? "removing the domain" : "writing the domain");
    morvi_test::ScopedTempDir dir("userdefaults-own-folder");
    const std::string root = dir.path().string() + "/container";
    Container::setRoot(root);
    Bundle::setMainBundlePath(root);
    Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "com.example.morvi");
    UserDefaults::resetAll();
    const std::string path = UserDefaults::pathForDomain("com.example.suite");
    const std::string prefs = root + "/Library/Preferences";
    ASSERT_EQ(prefs + "/com.example.suite.plist", path);
    UserDefaults suite("com.example.suite");
    suite.setObject(Value("first"), "who");
    ASSERT_TRUE(fs::is_regular_file(path));

    // The outside folder holds a file at the domain's name.
    const std::string outside = dir.path().string() + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/com.example.suite.plist") << "the user's";
    std::ofstream(outside + "/note") << "a note of the user's";
    const std::string away = dir.path().string() + "/away";
    ASSERT_EQ(0, ::rename(prefs.c_str(), away.c_str()));
    ASSERT_EQ(0, ::symlink(outside.c_str(), prefs.c_str()));

    std::vector<std::string> lines;
    bool saved = false;
    {
      morvi_test::StderrCapture capture(dir.path().string() + "/stderr");
      if (removing) {
        suite.removePersistentDomainForName("com.example.suite");
      } else {
        suite.setObject(Value("second"), "who");
      }
      saved = suite.synchronize();
      lines = capture.lines();
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);

    // Nothing outside written, removed or added.
    auto namesIn = [](const std::string& folder) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    EXPECT_EQ((std::vector<std::string>{"com.example.suite.plist", "note"}), namesIn(outside));
    EXPECT_EQ("the user's", slurp(outside + "/com.example.suite.plist"));
    EXPECT_EQ("a note of the user's", slurp(outside + "/note"));

    // The change is in the folder the domain holds.
    if (removing) {
      EXPECT_TRUE(namesIn(away).empty()) << ::testing::PrintToString(namesIn(away));
      EXPECT_TRUE(suite.dictionaryRepresentation().empty());
    } else {
      EXPECT_EQ((std::vector<std::string>{"com.example.suite.plist"}), namesIn(away));
      auto judged =
          testing::runPython("import plistlib, sys\nprint(plistlib.load(open(sys.argv[1], 'rb')))",
                             {away + "/com.example.suite.plist"});
      EXPECT_EQ("{'who': 'second'}\n", judged.out);
    }

    // The next claim: the link, as it was, beside the folder's place, named
    // in one line; a folder of the app's own in its place, read as empty.
    {
      morvi_test::StderrCapture capture(dir.path().string() + "/stderr");
      // As a new process: the container claims its folders anew.
      Container::setRoot(root);
      UserDefaults::resetAll();
      EXPECT_TRUE(UserDefaults("com.example.suite").dictionaryRepresentation().empty());
      lines = capture.lines();
    }
    EXPECT_TRUE(fs::is_symlink(prefs + ".moved-aside"));
    EXPECT_EQ(outside, fs::read_symlink(prefs + ".moved-aside").string());
    EXPECT_FALSE(fs::is_symlink(prefs));
    EXPECT_TRUE(fs::is_directory(prefs));
    EXPECT_EQ((std::vector<std::string>{"com.example.suite.plist", "note"}), namesIn(outside));
    EXPECT_EQ("the user's", slurp(outside + "/com.example.suite.plist"));
    std::vector<std::string> naming;
    for (const std::string& line : lines)
      if (line.find(prefs + " was a symbolic link") != std::string::npos) naming.push_back(line);
    EXPECT_EQ(1u, naming.size()) << ::testing::PrintToString(lines);
  }
}

// The preferences folder exchanged with an outside copy while the app runs
// (the two folders trade names at once): the domain's next change and read
// stay in the folder it holds, wherever that now is, and the outside copy,
// now at the folder's path, is neither read nor changed.
TEST(UserDefaultsOwnFileFolderTest,
     APreferencesFolderExchangedWithAnOutsideCopyIsNotWrittenThrough) {
  morvi_test::ScopedTempDir dir("userdefaults-own-exchange");
  const std::string root = dir.path().string() + "/container";
  Container::setRoot(root);
  Bundle::setMainBundlePath(root);
  Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "com.example.morvi");
  UserDefaults::resetAll();
  const std::string prefs = root + "/Library/Preferences";
  UserDefaults suite("com.example.suite");
  suite.setObject(Value("first"), "who");

  const std::string outside = dir.path().string() + "/outside";
  fs::create_directories(outside);
  ASSERT_TRUE(PropertyList::writeFile(Value(Dictionary{{"who", Value("OUTSIDE-NEEDLE")}}),
                                      outside + "/com.example.suite.plist",
                                      PropertyListFormat::XML));
  const std::string outsideBytes = slurp(outside + "/com.example.suite.plist");
  ASSERT_EQ(0, ::renameat2(AT_FDCWD, prefs.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE))
      << std::strerror(errno);

  std::vector<std::string> lines;
  {
    morvi_test::StderrCapture capture(dir.path().string() + "/stderr");
    suite.setObject(Value("second"), "who");
    EXPECT_TRUE(suite.synchronize());
    EXPECT_EQ(suite.stringForKey("who"), "second");
    lines = capture.lines();
  }
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  // The outside copy, now at the folder's path: as it was.
  EXPECT_EQ(outsideBytes, slurp(prefs + "/com.example.suite.plist"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(prefs))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ((std::vector<std::string>{"com.example.suite.plist"}), names);
  // The domain's own folder, now at the outside path, holds the change.
  auto judged =
      testing::runPython("import plistlib, sys\nprint(plistlib.load(open(sys.argv[1], 'rb')))",
                         {outside + "/com.example.suite.plist"});
  EXPECT_EQ("{'who': 'second'}\n", judged.out);
}

}  // namespace
}  // namespace os
