// The program itself, headless, on a data folder where its lock file
// (morvi.lock) and its kept clock (Library/morvi-headless-clock) are not
// files of the app's own: a symbolic link to a file outside (marked
// immutable where the file system lets the test, which runs as root), a
// FIFO, and a hard link of a file outside. No file outside changes (its
// bytes and its flags), the run ends in its usual time, and one line names
// each entry with what it is: the odd lock file is moved aside as it is and
// the app locks a file of its own; the clock file is left as it is and the
// run starts from the real time. A lock file that cannot be moved aside (a
// hard link of an immutable file) stops the start in one line, touching
// nothing. The data folder's name holds ESC, a newline, U+0085, U+2028 and
// a backslash before "x0a": every line names it escaped, on one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Strings.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FileFlags.h"
#include "tests/support/TempDir.h"

namespace data_folder_entries_test {

namespace fs = std::filesystem;

// A headless run of the script below takes seconds even on two busy cores
// under the sanitizers; one still going after this is held by something.
constexpr double kRunCap = 120;

// The data folder's name, and as the program's lines show it.
const std::string kDataName = "data \x1B[1m\n\xC2\x85\xE2\x80\xA8\\x0a";
const std::string kDataShown = "data \\x1b[1m\\x0a\\xc2\\x85\\xe2\\x80\\xa8\\\\x0a";

std::string textOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct RunResult {
  int exitCode = -1;
  bool ended = false;  // within kRunCap
  std::string output;
  // The lines of the output that hold `part`.
  std::vector<std::string> linesWith(const std::string& part) const {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      if (line.find(part) != std::string::npos) found.push_back(line);
      start = end + 1;
    }
    return found;
  }
};

// Whether `text` holds a control character other than its line ends, or
// U+2028 or U+2029.
bool holdsRawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return true;
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0)
      return true;
  }
  return false;
}

class DataFolderEntriesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The folder goes only once nothing in it is immutable.
    for (const auto& file : immutable_) morvi_test::setImmutable(file, false);
  }

  // Runs the program with `args`, both streams to a file, for kRunCap
  // seconds of real time at most (then it is killed).
  RunResult run(const std::vector<std::string>& args) {
    const fs::path output = dir_.path() / "output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> words{MORVI_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    RunResult result;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status = 0;
    result.ended = os::dispatch::waitUntil(
        [&] {
          const pid_t ended = ::waitpid(pid, &status, WNOHANG);
          return ended == pid || (ended < 0 && errno != EINTR);
        },
        kRunCap);
    if (!result.ended) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = textOf(output);
    return result;
  }

  RunResult runScript(const fs::path& data) {
    const fs::path script = dir_.path() / "list.morvi";
    std::ofstream(script) << "wait 1\nexpect title \"My Alarms\"\n";
    return run({"--headless", "--script", script.string(), "--container", data.string()});
  }

  // A file outside the data folder, immutable when `immutable` and the file
  // system allows it.
  fs::path outsideFile(const std::string& name, const std::string& text, bool immutable) {
    const fs::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary) << text;
    if (immutable && morvi_test::setImmutable(file, true)) immutable_.push_back(file);
    return file;
  }

  morvi_test::ScopedTempDir dir_{"morvi data folder entries"};
  std::vector<fs::path> immutable_;
};

enum class Entry { Link, Fifo, HardLink };

// What stands at `path` (not followed), as comparable facts.
std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo " + std::to_string(st.st_ino);
  if (S_ISREG(st.st_mode))
    return "file " + std::to_string(st.st_ino) + " links " + std::to_string(st.st_nlink);
  return "other";
}

TEST_F(DataFolderEntriesTest, OddLockAndClockFilesAreNamedAndNothingOutsideChanges) {
  const std::string base = os::Strings::escapingStrayBytes(dir_.path().string());
  struct Case {
    Entry entry;
    const char* name;
    const char* kind;  // as the lines say it
  };
  for (const Case& c :
       {Case{Entry::Link, "link", "a symbolic link"}, Case{Entry::Fifo, "fifo", "a FIFO"},
        Case{Entry::HardLink, "hard link", "a file with 2 links"}}) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_.path() / c.name / kDataName;
    const std::string dataShown = base + "/" + c.name + "/" + kDataShown;
    fs::create_directories(data / "Library");
    const fs::path lock = data / "morvi.lock", clock = data / "Library" / "morvi-headless-clock";
    const bool link = c.entry == Entry::Link;
    const fs::path lockOutside =
        outsideFile(std::string(c.name) + " lock outside", "not the app's\n", link);
    const fs::path clockOutside =
        outsideFile(std::string(c.name) + " clock outside", "1800000000.000000\n", link);
    for (const auto& [entry, outside] : {std::pair{lock, lockOutside}, {clock, clockOutside}}) {
      if (c.entry == Entry::Link) fs::create_symlink(outside, entry);
      if (c.entry == Entry::Fifo) {
        ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
      }
      if (c.entry == Entry::HardLink) fs::create_hard_link(outside, entry);
    }
    const std::string lockWas = describe(lock), clockWas = describe(clock);
    const auto lockFlags = morvi_test::fileFlags(lockOutside),
               clockFlags = morvi_test::fileFlags(clockOutside);

    const RunResult r = runScript(data);
    ASSERT_TRUE(r.ended) << "held past its usual time:\n" << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;

    // Nothing outside changed.
    EXPECT_EQ(textOf(lockOutside), "not the app's\n");
    EXPECT_EQ(textOf(clockOutside), "1800000000.000000\n");
    EXPECT_EQ(morvi_test::fileFlags(lockOutside), lockFlags);
    EXPECT_EQ(morvi_test::fileFlags(clockOutside), clockFlags);

    // One line for each, naming it and what it is.
    const auto lockLines = r.linesWith(dataShown + "/morvi.lock");
    ASSERT_EQ(lockLines.size(), 1u) << r.output;
    EXPECT_EQ(lockLines[0], "morvi: the lock file " + dataShown + "/morvi.lock was " + c.kind +
                                ", not a file of the app's own; it is moved aside, as it was, "
                                "to " +
                                dataShown + "/morvi.lock.moved-aside");
    const auto clockLines = r.linesWith(dataShown + "/Library/morvi-headless-clock");
    ASSERT_EQ(clockLines.size(), 1u) << r.output;
    EXPECT_EQ(clockLines[0], "morvi: the clock file " + dataShown +
                                 "/Library/morvi-headless-clock is " + c.kind +
                                 ", not a file of the app's own; it is left as it is, and the "
                                 "clock starts from the real time and is not kept");
    EXPECT_FALSE(holdsRawControl(r.output)) << r.output;

    // The odd lock file is aside as it was, and the app's own in its place;
    // the clock file stays as it was.
    EXPECT_EQ(describe(data / "morvi.lock.moved-aside"), lockWas);
    EXPECT_EQ(describe(lock).substr(0, 5), "file ");
    EXPECT_EQ(describe(lock).substr(describe(lock).size() - 8), " links 1");
    EXPECT_EQ(describe(clock), clockWas);
  }
}

// A lock file that is a hard link of an immutable file cannot be moved
// aside (the system refuses to rename it): the start stops in one line,
// which names it, what it is and the system's reason.
TEST_F(DataFolderEntriesTest, ALockFileThatCannotBeMovedAsideStopsTheStart) {
  const fs::path outside = dir_.path() / "lock outside";
  std::ofstream(outside, std::ios::binary) << "not the app's\n";
  const fs::path data = dir_.path() / kDataName;
  fs::create_directories(data);
  const fs::path lock = data / "morvi.lock";
  fs::create_hard_link(outside, lock);
  if (!morvi_test::setImmutable(outside, true))
    GTEST_SKIP() << "no immutable flag on this file system";
  immutable_.push_back(outside);
  const auto flags = morvi_test::fileFlags(outside);

  const RunResult r = runScript(data);
  ASSERT_TRUE(r.ended) << r.output;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  const std::string dataShown =
      os::Strings::escapingStrayBytes(dir_.path().string()) + "/" + kDataShown;
  EXPECT_EQ(r.output, "morvi: cannot lock the data folder " + dataShown + ": the lock file " +
                          dataShown +
                          "/morvi.lock is a file with 2 links, not a file of the app's own, and "
                          "cannot be moved aside: Operation not permitted\n");
  EXPECT_EQ(textOf(outside), "not the app's\n");
  EXPECT_EQ(morvi_test::fileFlags(outside), flags);
  EXPECT_EQ(fs::hard_link_count(lock), 2u);
  EXPECT_FALSE(fs::exists(data / "morvi.lock.moved-aside"));
}

// Names that only an escape tells apart: a folder named with a newline and
// one named with the four characters \x0a, and a script path with ESC, a
// newline and U+0085 (missing, and a folder): each line stays one line and
// the two folders' lines differ.
TEST_F(DataFolderEntriesTest, FolderAndScriptNamesShowEscapedOnOneLine) {
  const std::string base = os::Strings::escapingStrayBytes(dir_.path().string());
  const fs::path script = dir_.path() / "list.morvi";
  std::ofstream(script) << "wait 1\n";
  std::vector<std::string> said;
  for (const auto& [name, shown] : {std::pair<std::string, std::string>{"a\nb", "a\\x0ab"},
                                    {"a\\x0ab", "a\\\\x0ab"},
                                    {"a\xE2\x80\xA8"
                                     "b",
                                     "a\\xe2\\x80\\xa8b"}}) {
    // A data folder whose Library cannot be a folder.
    const fs::path data = dir_.path() / name;
    fs::create_directories(data);
    std::ofstream(data / "Library") << "not a folder";
    const RunResult r =
        run({"--headless", "--script", script.string(), "--container", data.string()});
    ASSERT_TRUE(r.ended) << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(r.output, "morvi: cannot keep the app's data in " + base + "/" + shown +
                            ": Library: Not a directory\n");
    said.push_back(r.output);
  }
  EXPECT_NE(said[0], said[1]);

  const fs::path data = dir_.path() / "data";
  const std::string scriptName = "run \x1B[2J\n\xC2\x85.morvi";
  const std::string scriptShown = base + "/run \\x1b[2J\\x0a\\xc2\\x85.morvi";
  const RunResult missing = run({"--headless", "--script", (dir_.path() / scriptName).string(),
                                 "--container", data.string()});
  ASSERT_TRUE(missing.ended) << missing.output;
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.output, scriptShown + ": cannot be read: No such file or directory\nmorvi: " +
                                scriptShown + " failed\n");
  fs::create_directories(dir_.path() / scriptName);
  const RunResult folder = run({"--headless", "--script", (dir_.path() / scriptName).string(),
                                "--container", data.string()});
  ASSERT_TRUE(folder.ended) << folder.output;
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_EQ(folder.output,
            scriptShown + ": is a folder, not a script\nmorvi: " + scriptShown + " failed\n");
}

}  // namespace data_folder_entries_test
