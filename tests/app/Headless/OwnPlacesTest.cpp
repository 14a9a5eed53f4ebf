// The program itself, headless, where the places it keeps files hold what it
// did not make there:
//  - the write check's file (Library/.morvi-write-check) as a symbolic link,
//    a hard link, a link to an immutable file and a FIFO: the file outside
//    keeps its bytes and flags, the start is neither refused nor held, and
//    one line names the entry, which is left as it is;
//  - the keychain's files (Keychain/keychain.key, keychain.sealed) as a
//    symbolic link, a hard link and a FIFO, on a file system that keeps
//    every access time (tmpfs with strictatime): the file outside is never
//    read (its access time stays), the entry is moved aside with one line
//    and the run ends in its usual time;
//  - the container's folders (Keychain, Library/Preferences, Documents, tmp)
//    as links to a folder outside: that folder keeps its entries, its
//    modification time and its files' access times, and one line names each
//    link, moved aside;
//  - a run with FIFOs in all those places ends promptly on SIGTERM at any
//    moment;
//  - a file-size limit (ulimit -f) below what the app writes: the process is
//    not killed, and the refused write says "File too large".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Strings.h"
#include "tests/support/FileFlags.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/StrictAtimeMount.h"
#include "tests/support/TempDir.h"

namespace own_places_test {

namespace fs = std::filesystem;

// A headless run of the scripts below takes seconds even on two busy cores
// under the sanitizers; one still going after this is held by something.
constexpr double kRunCap = 120;
// How long an app told to end with SIGTERM may take: its way out is bounded
// by a few seconds.
constexpr double kEndCap = 20;
// In a sanitizer build the leak check runs once the way out has ended, with
// a bound of its own (a minute): about a second of processor time, which a
// loaded machine stretches to tens of seconds. It is not the program's
// ending, and is waited for this much longer.
constexpr double kLeakCheckCap = 90;

// Seconds of CLOCK_MONOTONIC, the clock of the way out's trace.
double monotonicSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// When the way out ended by the trace in `output` (MORVI_EXIT_TRACE): by
// itself ("exit: ends at"), or by its bound ("exit: out of time at");
// nullopt when it did not say.
std::optional<double> wayOutEndedAt(const std::string& output) {
  for (const char* mark : {"exit: ends at ", "exit: out of time at "}) {
    const auto at = output.find(mark);
    if (at != std::string::npos)
      return std::strtod(output.c_str() + at + std::strlen(mark), nullptr);
  }
  return std::nullopt;
}

std::string textOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string shown(const std::string& text) {
  return os::Strings::escapingStrayBytes(text);
}

struct RunResult {
  int exitCode = -1;  // 128 + signal when a signal ended it
  bool ended = false;
  std::string output;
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

// What stands at `path` (not followed), as comparable facts.
std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo " + std::to_string(st.st_ino);
  if (S_ISDIR(st.st_mode)) return "folder " + std::to_string(st.st_ino);
  if (S_ISREG(st.st_mode))
    return "file " + std::to_string(st.st_ino) + " links " + std::to_string(st.st_nlink);
  return "other";
}

// A folder outside as comparable facts, without reading a file: its
// entries with their sizes, modification and access times, and its own
// modification time.
std::string folderFacts(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    entries[entry.path().filename().string()] =
        std::to_string(st.st_size) + " bytes, mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
        std::to_string(st.st_mtim.tv_nsec) + ", atime " + std::to_string(st.st_atim.tv_sec) + "." +
        std::to_string(st.st_atim.tv_nsec);
  }
  struct stat st {};
  ::lstat(folder.c_str(), &st);
  std::string facts = "mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + "\n";
  for (const auto& [name, what] : entries) facts += name + ": " + what + "\n";
  return facts;
}

// The access time of `path` (followed), in nanoseconds.
long long accessTime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_atim.tv_sec) * 1000000000LL + st.st_atim.tv_nsec;
}

// Sets the access time of `path` far in the past, so that any read shows.
void ageAccessTime(const fs::path& path) {
  const struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

class OwnPlacesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& file : immutable_) morvi_test::setImmutable(file, false);
    mounts_.clear();
  }

  struct Child {
    pid_t pid = -1;
    fs::path output;
  };

  // Starts the program with `args`, both streams to a file of the test's;
  // `fileSizeLimit` (bytes), when given, is the child's RLIMIT_FSIZE;
  // `environment` ("NAME=value") is added to the test's own.
  Child start(const std::vector<std::string>& args,
              std::optional<rlim_t> fileSizeLimit = std::nullopt,
              const std::vector<std::string>& environment = {}) {
    Child child;
    child.output = dir_.path() / ("output-" + std::to_string(++runs_));
    std::vector<std::string> words{MORVI_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string output = child.output.string();
    // The program's pictures (png) land in the test's folder.
    const std::string folder = dir_.path().string();
    child.pid = ::fork();
    if (child.pid == 0) {
      // Only calls that are safe after fork in a process with threads.
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (fileSizeLimit) {
        const struct rlimit limit = {*fileSizeLimit, *fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return child;
  }

  // Waits for `child` to end, `cap` seconds at most (then it is killed).
  RunResult finish(const Child& child, double cap = kRunCap) {
    const morvi_test::EndedProgram ended =
        morvi_test::finishProgram(morvi_test::StartedProgram{child.pid, child.output}, cap);
    RunResult result;
    result.ended = ended.ended;
    result.exitCode = ended.exitCode;
    result.output = ended.output;
    return result;
  }

  fs::path script(const std::string& text) {
    const fs::path file = dir_.path() / ("script-" + std::to_string(++runs_) + ".morvi");
    std::ofstream(file) << text;
    return file;
  }

  // A run that shows the list, then opens the alarm editor (which reads the
  // PIN from the keychain).
  RunResult runApp(const fs::path& data) {
    const fs::path file =
        script("wait 1\nexpect title \"My Alarms\"\ntap add\nexpect title Alarm\n");
    return finish(start({"--headless", "--script", file.string(), "--container", data.string()}));
  }

  // A tmpfs that keeps every access time (strictatime), mounted in the
  // test's own folder; nullopt where mounting is not permitted.
  std::optional<fs::path> strictAccessTimeFolder() {
    mounts_.push_back(
        std::make_unique<morvi_test::StrictAtimeMount>(dir_.path() / "strictatime", "16m"));
    if (!mounts_.back()->mounted()) return std::nullopt;
    return mounts_.back()->path();
  }

  morvi_test::ScopedTempDir dir_{"morvi own places"};
  std::vector<fs::path> immutable_;
  std::vector<std::unique_ptr<morvi_test::StrictAtimeMount>> mounts_;
  int runs_ = 0;
};

enum class Entry { Link, HardLink, ImmutableLink, Fifo };

// Each entry in a case of its own: one run of the app each, which on two
// cores busy with a parallel run takes most of a minute under the
// sanitizers.
struct WriteCheckCase {
  Entry entry;
  const char* name;
  const char* kind;
};
void PrintTo(const WriteCheckCase& c, std::ostream* out) { *out << c.name; }

class OwnPlacesWriteCheckTest : public OwnPlacesTest,
                                public ::testing::WithParamInterface<WriteCheckCase> {};

TEST_P(OwnPlacesWriteCheckTest, TheWriteCheckLeavesWhatIsNotItsOwnAsItIs) {
  const WriteCheckCase& c = GetParam();
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data / "Library");
  const fs::path entry = data / "Library" / ".morvi-write-check";
  const fs::path outside = dir_.path() / "outside";
  std::ofstream(outside, std::ios::binary) << "not the app's\n";
  if (c.entry == Entry::ImmutableLink) {
    if (!morvi_test::setImmutable(outside, true))
      GTEST_SKIP() << "no immutable flag on this file system";
    immutable_.push_back(outside);
  }
  if (c.entry == Entry::Link || c.entry == Entry::ImmutableLink) {
    fs::create_symlink(outside, entry);
  }
  if (c.entry == Entry::HardLink) fs::create_hard_link(outside, entry);
  if (c.entry == Entry::Fifo) {
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  }
  const std::string was = describe(entry);
  const auto flags = morvi_test::fileFlags(outside);

  const RunResult r = runApp(data);
  ASSERT_TRUE(r.ended) << "held past its usual time:\n" << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(textOf(outside), "not the app's\n");
  EXPECT_EQ(morvi_test::fileFlags(outside), flags);
  EXPECT_EQ(describe(entry), was);
  const auto lines = r.linesWith("/Library/.morvi-write-check");
  ASSERT_EQ(lines.size(), 1u) << r.output;
  EXPECT_EQ(lines[0], "morvi: the write check's file " + shown(entry.string()) + " is " + c.kind +
                          ", not a file of the app's own; it is left as it is");
  // The check was made beside it, and gone again.
  EXPECT_FALSE(fs::exists(data / "Library" / ".morvi-write-check-2"));
}

INSTANTIATE_TEST_SUITE_P(Entries, OwnPlacesWriteCheckTest,
                         ::testing::Values(WriteCheckCase{Entry::Link, "link", "a symbolic link"},
                                           WriteCheckCase{Entry::HardLink, "hard_link",
                                                          "a file with 2 links"},
                                           WriteCheckCase{Entry::ImmutableLink, "immutable",
                                                          "a symbolic link"},
                                           WriteCheckCase{Entry::Fifo, "fifo", "a FIFO"}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a file system that keeps none of what the app's files need (no file
// without a name, no mode, no rename that refuses to replace: FAT through
// FUSE), the write check fails, the start says so in one line, and no probe
// is left behind; a probe an earlier check left is taken away.
TEST_F(OwnPlacesTest, TheWriteCheckSaysWhereNothingCanBeKeptAndLeavesNoProbe) {
  const fs::path data = dir_.path() / "keeps nothing" / "data";
  fs::create_directories(data / "Documents");
  std::ofstream(data / "Documents" / ".morvi-write-check.0123abcd") << "";
  const fs::path file = script("wait 1\n");
  ::setenv("LD_PRELOAD", MORVI_KEEPS_NOTHING_FS, 1);
  const Child child =
      start({"--headless", "--script", file.string(), "--container", data.string()});
  ::unsetenv("LD_PRELOAD");
  const RunResult r = finish(child);
  ASSERT_TRUE(r.ended) << "held past its usual time:\n" << r.output;
  EXPECT_NE(r.exitCode, 0) << r.output;
  const auto lines = r.linesWith("cannot keep the app's data");
  ASSERT_EQ(lines.size(), 1u) << r.output;
  EXPECT_EQ(lines[0], "morvi: cannot keep the app's data in " + shown(data.string()) +
                          ": Documents: Operation not permitted");
  std::vector<std::string> probes;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.path().filename().string().rfind(".morvi-write-check", 0) == 0)
      probes.push_back(entry.path().string());
  }
  EXPECT_TRUE(probes.empty()) << probes.front();
}

// FIFOs at every name the write check's file ever had, in every folder the
// check is made in: the start goes on, each is named once and stays.
TEST_F(OwnPlacesTest, TheWriteCheckIsNeverRefusedForWantOfAName) {
  const fs::path data = dir_.path() / "taken" / "data";
  std::vector<fs::path> entries;
  for (const char* folder : {"Library", "Documents", "Library/Preferences"}) {
    fs::create_directories(data / folder);
    for (int n = 1; n <= 8; ++n) {
      const fs::path entry =
          data / folder /
          (".morvi-write-check" + (n == 1 ? std::string() : "-" + std::to_string(n)));
      ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0) << entry;
      entries.push_back(entry);
    }
  }
  const RunResult r = runApp(data);
  ASSERT_TRUE(r.ended) << "held past its usual time:\n" << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.linesWith("cannot keep the app's data").size(), 0u) << r.output;
  for (const fs::path& entry : entries) {
    SCOPED_TRACE(entry.string());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(entry)));
    const auto lines = r.linesWith(shown(entry.string()) + " is a FIFO");
    EXPECT_EQ(lines.size(), 1u) << r.output;
  }
  // Nothing of the check's own is left in the folders.
  for (const char* folder : {"Library", "Documents", "Library/Preferences"}) {
    for (const auto& e : fs::directory_iterator(data / folder)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".morvi-write-check", 0) == 0) {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(e.path()))) << e.path();
      }
    }
  }
}

struct KeychainCase {
  const char* file;
  Entry entry;
  const char* name;
  const char* kind;
};
void PrintTo(const KeychainCase& c, std::ostream* out) { *out << c.name; }

class OwnPlacesKeychainTest : public OwnPlacesTest,
                              public ::testing::WithParamInterface<KeychainCase> {};

TEST_P(OwnPlacesKeychainTest, TheKeychainsFilesThatAreNotItsOwnAreMovedAsideUnread) {
  const KeychainCase& c = GetParam();
  const auto mount = strictAccessTimeFolder();
  if (!mount) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  const fs::path data = *mount / "data";
  fs::create_directories(data / "Keychain");
  const fs::path entry = data / "Keychain" / c.file;
  const fs::path outside = *mount / "outside";
  // 32 bytes: a key of the keychain's size.
  std::ofstream(outside, std::ios::binary) << "0123456789abcdef0123456789abcdef";
  if (c.entry == Entry::Link) fs::create_symlink(outside, entry);
  if (c.entry == Entry::HardLink) fs::create_hard_link(outside, entry);
  if (c.entry == Entry::Fifo) {
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  }
  ageAccessTime(outside);
  const long long accessed = accessTime(outside);
  const std::string was = describe(entry);

  const RunResult r = runApp(data);
  ASSERT_TRUE(r.ended) << "held past its usual time:\n" << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(accessTime(outside), accessed) << "the file outside was read";
  EXPECT_EQ(textOf(outside), "0123456789abcdef0123456789abcdef");
  const auto lines = r.linesWith(shown(entry.string()) + " was");
  ASSERT_EQ(lines.size(), 1u) << r.output;
  EXPECT_EQ(lines[0], "keychain: " + shown(entry.string()) + " was " + c.kind +
                          ", not a file of the app's own; it is moved aside, as it was, to " +
                          shown(entry.string()) + ".moved-aside");
  EXPECT_EQ(describe(entry.string() + ".moved-aside"), was);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OwnPlacesKeychainTest,
    ::testing::Values(
        KeychainCase{"keychain.key", Entry::Link, "key_link", "a symbolic link"},
        KeychainCase{"keychain.key", Entry::HardLink, "key_hard_link", "a file with 2 links"},
        KeychainCase{"keychain.key", Entry::Fifo, "key_fifo", "a FIFO"},
        KeychainCase{"keychain.sealed", Entry::Link, "sealed_link", "a symbolic link"},
        KeychainCase{"keychain.sealed", Entry::HardLink, "sealed_hard_link",
                     "a file with 2 links"},
        KeychainCase{"keychain.sealed", Entry::Fifo, "sealed_fifo", "a FIFO"}),
    [](const auto& info) { return std::string(info.param.name); });

class OwnPlacesFolderTest : public OwnPlacesTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(OwnPlacesFolderTest, ContainerFoldersThatAreLinksAreMovedAsideAndNothingOutsideChanges) {
  const char* folder = GetParam();
  const auto mount = strictAccessTimeFolder();
  if (!mount) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  const fs::path data = *mount / "data";
  const fs::path entry = data / folder;
  fs::create_directories(entry.parent_path());
  const fs::path outside = *mount / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "needle") << "outside needle\n";
  ageAccessTime(outside / "needle");
  fs::create_directory_symlink(outside, entry);
  const std::string facts = folderFacts(outside);

  const RunResult r = runApp(data);
  ASSERT_TRUE(r.ended) << "held past its usual time:\n" << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(folderFacts(outside), facts);
  EXPECT_EQ(textOf(outside / "needle"), "outside needle\n");
  EXPECT_EQ(r.output.find("outside needle"), std::string::npos) << r.output;
  const auto lines = r.linesWith(shown(entry.string()) + " was");
  ASSERT_EQ(lines.size(), 1u) << r.output;
  EXPECT_EQ(lines[0], "container: the folder " + shown(entry.string()) +
                          " was a symbolic link, not a folder of the app's own; it is moved "
                          "aside, as it was, to " +
                          shown(entry.string()) + ".moved-aside");
  EXPECT_EQ(describe(entry.string() + ".moved-aside"), "link to " + outside.string());
  EXPECT_EQ(describe(entry).substr(0, 7), "folder ");
}

INSTANTIATE_TEST_SUITE_P(Folders, OwnPlacesFolderTest,
                         ::testing::Values("Keychain", "Library/Preferences", "Documents", "tmp"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name)
                             if (ch == '/') ch = '_';
                           return name;
                         });

// FIFOs where the keychain's files and the write check's go, which nothing
// ever opens for writing: SIGTERM ends the run promptly whenever it comes,
// right after the start, during it, or once the app shows its window. The
// end is read from the way out's own trace; a signal that comes before the
// program has its handler ends it at once, untraced, and the test's own
// clock counts then.
TEST_F(OwnPlacesTest, SigtermEndsARunPromptlyWithFifosInPlace) {
  const fs::path file = script("wait 1\npng up.png\npause 600\n");
  for (const double after : {0.0, 0.2, 0.5, -1.0}) {
    SCOPED_TRACE(after < 0 ? std::string("once the window shows")
                           : std::to_string(after) + " s after the start");
    const fs::path data = dir_.path() / ("fifos-" + std::to_string(++runs_));
    fs::create_directories(data / "Keychain");
    fs::create_directories(data / "Library" / "Preferences");
    fs::create_directories(data / "Documents");
    for (const fs::path& fifo :
         {data / "Keychain" / "keychain.key", data / "Keychain" / "keychain.sealed",
          data / "Library" / ".morvi-write-check", data / "Documents" / ".morvi-write-check",
          data / "Library" / "Preferences" / ".morvi-write-check"}) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    fs::remove(dir_.path() / "up.png");
    const Child child =
        start({"--headless", "--script", file.string(), "--container", data.string()}, std::nullopt,
              {"MORVI_EXIT_TRACE=1"});
    ASSERT_GT(child.pid, 0);
    if (after < 0) {
      const bool shown =
          os::dispatch::waitUntil([&] { return fs::exists(dir_.path() / "up.png"); }, kRunCap);
      EXPECT_TRUE(shown) << "the window never showed:\n" << textOf(child.output);
    } else if (after > 0) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(static_cast<long>(after * 1e6));
      // The moment chosen for the signal, not a wait for anything.
      os::dispatch::waitUntil([&] { return std::chrono::steady_clock::now() >= until; }, after + 1);
    }
    const double sent = monotonicSeconds();
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    const RunResult r = finish(child, kEndCap + kLeakCheckCap);
    const double reaped = monotonicSeconds();
    ASSERT_TRUE(r.ended) << "still running " << kEndCap + kLeakCheckCap << " s after SIGTERM:\n"
                         << r.output;
    EXPECT_EQ(r.exitCode, 143) << r.output;
    EXPECT_LT(wayOutEndedAt(r.output).value_or(reaped) - sent, kEndCap)
        << "the way out ended late:\n"
        << r.output;
  }
}

// A file-size limit below the size of files the app writes at its start
// (the crash reporter's records, the measurement store): the process is not
// killed by SIGXFSZ and the run ends as usual, and a refused write is said
// with the system's reason, "File too large", as a full disk is.
TEST_F(OwnPlacesTest, AFileSizeLimitIsAFullDiskNotTheEnd) {
  const fs::path data = dir_.path() / "limited";
  const RunResult full = runApp(dir_.path() / "unlimited");
  ASSERT_TRUE(full.ended) << full.output;
  ASSERT_EQ(full.exitCode, 0) << full.output;
  // The largest file the run wrote in its data folder.
  uintmax_t largest = 0;
  fs::path largestFile;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "unlimited")) {
    if (entry.is_regular_file() && entry.file_size() > largest) {
      largest = entry.file_size();
      largestFile = entry.path();
    }
  }
  // As `ulimit -f 1` gives it: below the crash reporter's record of the
  // loaded images and the measurement store, above the lock file.
  const rlim_t limit = 1024;
  ASSERT_GT(largest, limit);

  const fs::path file = script("wait 1\nexpect title \"My Alarms\"\ntap add\nexpect title Alarm\n");
  const RunResult r =
      finish(start({"--headless", "--script", file.string(), "--container", data.string()}, limit));
  ASSERT_TRUE(r.ended) << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.exitCode, 128 + SIGXFSZ)
      << "killed by the file-size limit (" << limit << " bytes, below " << largestFile << "):\n"
      << r.output;
  EXPECT_NE(r.output.find("File too large"), std::string::npos)
      << "no line says the write was refused (limit " << limit << " bytes, below " << largestFile
      << "):\n"
      << r.output;
}

}  // namespace own_places_test
