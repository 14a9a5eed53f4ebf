// The keychain's folder and files are its own: a symbolic link, a hard link
// or a FIFO at keychain.key or keychain.sealed, or a link in the folder's
// place, is never read, written or waited on. It is moved aside, as it is,
// with one line on standard error, and the keychain makes its own there;
// the file outside keeps its bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/security/Keychain.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace keychain_own_files_test {

using namespace os::security;
using os::Data;

namespace fs = std::filesystem;

Data bytes(std::string_view s) {
  return Data(s.begin(), s.end());
}

std::string textOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo " + std::to_string(st.st_ino);
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISREG(st.st_mode))
    return "file " + std::to_string(st.st_ino) + ", " + std::to_string(st.st_nlink) + " links";
  return "other";
}

class KeychainOwnFilesTest : public ::testing::Test {
 protected:
  morvi_test::ScopedTempDir dir_{"morvi keychain own files"};
};

TEST_F(KeychainOwnFilesTest, AnEntryThatIsNotItsOwnIsMovedAsideAndTheKeychainWorks) {
  struct Case {
    const char* name;
    const char* kind;
    void (*make)(const fs::path& at, const fs::path& outside);
  };
  const Case cases[] = {
      {"link", "a symbolic link",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }},
      {"hard link", "a file with 2 links",
       [](const fs::path& at, const fs::path& out) { fs::create_hard_link(out, at); }},
      {"fifo", "a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const char* file : {"keychain.key", "keychain.sealed"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + " as " + c.name);
      const fs::path base = dir_.path() / file / c.name;
      const fs::path folder = base / "Keychain";
      fs::create_directories(folder);
      const fs::path outside = base / "outside";
      std::ofstream(outside, std::ios::binary) << "0123456789abcdef0123456789abcdef";
      const fs::path entry = folder / file;
      c.make(entry, outside);
      const std::string was = describe(entry);
      Keychain::setStoreDirectory(folder.string());

      morvi_test::StderrCapture capture(base / "stderr");
      OSStatus status = errSecSuccess;
      EXPECT_FALSE(Keychain::password("svc", "acct", &status));
      EXPECT_EQ(status, errSecItemNotFound) << Keychain::lastFailure();
      ASSERT_EQ(Keychain::setPassword("svc", "acct", bytes("1234")), errSecSuccess)
          << Keychain::lastFailure();
      EXPECT_EQ(Keychain::password("svc", "acct"), bytes("1234"));

      EXPECT_EQ(capture.lines(),
                std::vector<std::string>{"keychain: " + entry.string() + " was " + c.kind +
                                         ", not a file of the app's own; it is moved aside, as "
                                         "it was, to " +
                                         entry.string() + ".moved-aside"});
      EXPECT_EQ(describe(entry.string() + ".moved-aside"), was);
      EXPECT_EQ(textOf(outside), "0123456789abcdef0123456789abcdef");
      EXPECT_EQ(fs::hard_link_count(outside),
                c.kind == std::string("a file with 2 links") ? 2u : 1u);
      // The keychain's own files in their places.
      EXPECT_EQ(describe(folder / "keychain.key").substr(0, 5), "file ");
      EXPECT_EQ(describe(folder / "keychain.sealed").substr(0, 5), "file ");
      EXPECT_NE(describe(folder / "keychain.key").find(", 1 links"), std::string::npos);
    }
  }
}

// A file far over what the keychain ever writes (1 GiB, sparse) is no file
// of its own either: it is not read, it is moved aside whole with one line,
// and a password saved afterwards is stored and read back.
TEST_F(KeychainOwnFilesTest, AFileOverItsBoundIsMovedAsideAndTheKeychainWorks) {
  constexpr uintmax_t kHuge = uintmax_t{1} << 30;
  for (const char* file : {"keychain.key", "keychain.sealed"}) {
    SCOPED_TRACE(file);
    const fs::path folder = dir_.path() / file / "Keychain";
    fs::create_directories(folder);
    const fs::path entry = folder / file;
    std::ofstream(entry, std::ios::binary) << "not the keychain's";
    fs::resize_file(entry, kHuge);
    Keychain::setStoreDirectory(folder.string());

    std::vector<std::string> lines;
    {
      morvi_test::StderrCapture capture(dir_.path() / file / "stderr");
      OSStatus status = errSecSuccess;
      EXPECT_FALSE(Keychain::password("svc", "acct", &status));
      EXPECT_EQ(status, errSecItemNotFound) << Keychain::lastFailure();
      ASSERT_EQ(Keychain::setPassword("svc", "acct", bytes("2468")), errSecSuccess)
          << Keychain::lastFailure();
      EXPECT_EQ(Keychain::password("svc", "acct"), bytes("2468"));
      lines = capture.lines();
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    const std::string start = "keychain: " + entry.string() + " was a file of " +
                              std::to_string(kHuge) + " bytes, more than ";
    EXPECT_EQ(lines[0].substr(0, start.size()), start) << lines[0];
    const std::string end = ", not a file of the app's own; it is moved aside, as it was, to " +
                            entry.string() + ".moved-aside";
    ASSERT_GE(lines[0].size(), end.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
    // Whole, beside its place; the keychain's own files in their places.
    const fs::path aside = entry.string() + ".moved-aside";
    EXPECT_EQ(fs::file_size(aside), kHuge);
    std::ifstream in(aside, std::ios::binary);
    std::string head(18, '\0');
    in.read(head.data(), 18);
    EXPECT_EQ(head, "not the keychain's");
    EXPECT_LT(fs::file_size(folder / "keychain.key"), 4096u);
    EXPECT_LT(fs::file_size(folder / "keychain.sealed"), 4096u);
  }
}

// The key moved aside leaves a store sealed with it unopened, as a missing
// key does: the store is never overwritten, and the failure names why.
TEST_F(KeychainOwnFilesTest, AStoreWhoseKeyWasMovedAsideIsNotOverwritten) {
  const fs::path folder = dir_.path() / "Keychain";
  Keychain::setStoreDirectory(folder.string());
  ASSERT_EQ(Keychain::setPassword("svc", "acct", bytes("1234")), errSecSuccess);
  const std::string sealed = textOf(folder / "keychain.sealed");
  const fs::path outside = dir_.path() / "outside-key";
  fs::rename(folder / "keychain.key", outside);
  fs::create_symlink(outside, folder / "keychain.key");

  morvi_test::StderrCapture capture(dir_.path() / "stderr");
  OSStatus status = errSecSuccess;
  EXPECT_FALSE(Keychain::password("svc", "acct", &status));
  EXPECT_EQ(status, errSecDecode);
  EXPECT_EQ(Keychain::lastFailure(), "Could not read \u201c" +
                                         (folder / "keychain.sealed").string() +
                                         "\u201d: its key file \u201c" +
                                         (folder / "keychain.key").string() + "\u201d is missing");
  EXPECT_EQ(Keychain::setPassword("svc", "acct", bytes("5678")), errSecDecode);
  EXPECT_EQ(textOf(folder / "keychain.sealed"), sealed);
  EXPECT_EQ(capture.lines().size(), 1u);
}

// A link in the folder's place: moved aside with one line, and nothing of
// the keychain reaches the folder outside.
TEST_F(KeychainOwnFilesTest, AFolderThatIsALinkIsMovedAsideAndNothingOutsideChanges) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "note") << "user's note";
  const fs::path folder = dir_.path() / "Keychain";
  fs::create_directory_symlink(outside, folder);
  Keychain::setStoreDirectory(folder.string());

  morvi_test::StderrCapture capture(dir_.path() / "stderr");
  ASSERT_EQ(Keychain::setPassword("svc", "acct", bytes("1234")), errSecSuccess)
      << Keychain::lastFailure();
  EXPECT_EQ(Keychain::password("svc", "acct"), bytes("1234"));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"keychain: " + folder.string() +
                                     " was a symbolic link, not a folder of the app's own; it is "
                                     "moved aside, as it was, to " +
                                     folder.string() + ".moved-aside"});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"note"});
  EXPECT_EQ(describe(folder), "folder");
  EXPECT_TRUE(fs::is_regular_file(folder / "keychain.sealed"));
}

// What a folder holds, as python sees it: each entry's name, kind, mode,
// size (not a folder's) and SHA-256 (files), one line each, sorted.
std::string folderRecord(const fs::path& folder) {
  auto judged = morvi_test::runPython(R"(
import hashlib, os, stat, sys
top = sys.argv[1]
for name in sorted(os.listdir(top)):
    st = os.lstat(os.path.join(top, name))
    digest = ""
    if stat.S_ISREG(st.st_mode):
        digest = hashlib.sha256(open(os.path.join(top, name), "rb").read()).hexdigest()
    # A folder's own size counts its entries on some file systems (tmpfs):
    # what it holds is judged by its own record.
    size = "-" if stat.S_ISDIR(st.st_mode) else st.st_size
    print(repr(name), oct(st.st_mode), size, st.st_nlink, digest)
)",
                                      {folder.string()});
  EXPECT_EQ(judged.exitCode(), 0) << judged.output;
  return judged.output;
}

// The keychain's folder exchanged (renameat2 RENAME_EXCHANGE) with a copy
// of a keychain outside, at a random moment of a run that saves the PIN
// several times: the keychain keeps working in the folder it claimed, the
// copy now at its path is neither read nor written (its entries and their
// checksums as they were), and the first act after the exchange says so
// in one line. Each round picks its moment anew.
// A look at the folder it holds that fails for now (no memory, an I/O
// error) tells nothing of where the folder is: nothing is said of a move,
// and the keychain keeps working in the folder it holds.
TEST_F(KeychainOwnFilesTest, AFailedLookAtItsFolderIsNoMove) {
  MORVI_UNDER_FAILING_READS();
  for (int error : {EIO, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    const fs::path folder = dir_.path() / ("looked at " + std::to_string(error)) / "Keychain";
    Keychain::setStoreDirectory(folder.string());
    ASSERT_EQ(Keychain::setPassword("svc", "pin", bytes("583")), errSecSuccess)
        << Keychain::lastFailure();
    std::vector<std::string> lines;
    {
      morvi_test::StderrCapture capture(dir_.path() / "stderr");
      morvi_test::ScopedFailingReads failing({folder.string(), "fstat,fstatat", error, 2});
      for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Keychain::password("svc", "pin"), bytes("583")) << i << ": " << Keychain::lastFailure();
      }
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
      lines = capture.lines();
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("no longer"), std::string::npos) << line;
    }
    EXPECT_EQ(Keychain::password("svc", "pin"), bytes("583"));
  }
}

TEST_F(KeychainOwnFilesTest, AFolderExchangedDuringARunIsLeftAsItIsAndTheRunKeepsItsOwn) {
  constexpr int kRounds = 24;
  constexpr int kSaves = 6;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path base = dir_.path() / ("round " + std::to_string(round));
    const fs::path folder = base / "Keychain";
    const fs::path outside = base / "outside";
    // A keychain of its own outside, with a file of the user's beside it.
    Keychain::setStoreDirectory(outside.string());
    ASSERT_EQ(Keychain::setPassword("svc", "pin", bytes("outside")), errSecSuccess)
        << Keychain::lastFailure();
    std::ofstream(outside / "note") << "user's note";
    const std::string outsideBefore = folderRecord(outside);

    // The run claims its folder with its first save.
    Keychain::setStoreDirectory(folder.string());
    ASSERT_EQ(Keychain::setPassword("svc", "pin", bytes("0000")), errSecSuccess)
        << Keychain::lastFailure();
    std::atomic<int> saved{0};
    const int afterSaves = std::uniform_int_distribution<int>(0, kSaves - 1)(random);
    const auto thenSpin =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
    std::vector<std::string> lines;
    {
      morvi_test::StderrCapture capture(base / "stderr");
      std::atomic<int> exchanged{-1};
      std::thread exchanger([&] {
        while (saved.load() < afterSaves) std::this_thread::yield();
        for (auto start = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - start < thenSpin;) {
        }
        exchanged =
            ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE) == 0
                ? 0
                : errno;
      });
      for (int i = 1; i <= kSaves; ++i) {
        EXPECT_EQ(Keychain::setPassword("svc", "pin", bytes("pin " + std::to_string(i))),
                  errSecSuccess)
            << i << ": " << Keychain::lastFailure();
        saved = i;
      }
      exchanger.join();
      ASSERT_EQ(exchanged.load(), 0) << std::strerror(exchanged.load());
      // The run goes on after the exchange: it reads what it saved last.
      EXPECT_EQ(Keychain::password("svc", "pin"), bytes("pin " + std::to_string(kSaves)))
          << Keychain::lastFailure();
      lines = capture.lines();
    }
    // The copy from outside, now at the keychain's path, as it was.
    EXPECT_EQ(folderRecord(folder), outsideBefore);
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "keychain: the folder " + folder.string() +
                  " is no longer the keychain's folder (it was moved or another was put in its "
                  "place); the keychain keeps its items in the folder it holds and leaves what "
                  "is at " +
                  folder.string() + " as it is"});
    // The run's own folder, wherever it is now, holds its store and key.
    EXPECT_EQ(describe(outside / "keychain.sealed").substr(0, 5), "file ");
    EXPECT_EQ(describe(outside / "keychain.key").substr(0, 5), "file ");
  }
}

// ---- Kills and what they leave ----
//
// Each start of the app is a process of its own: here a forked child sets
// the store's folder and acts, so the keychain claims the folder afresh in
// each (this process never claims the folders these cases use).

using os::Dictionary;
using os::Value;

// The items a save changes together: the PIN and two more of the app's.
const char* const kAccounts[] = {"pin", "alarms", "settings"};

// The store made with every item holding `value`, by a child of its own.
void makeStore(const fs::path& folder, const std::string& value) {
  const auto child = morvi_test::answerOfForkedChild([&] {
    Keychain::setStoreDirectory(folder.string());
    for (const char* account : kAccounts) {
      if (Keychain::setPassword("svc", account, bytes(value)) != errSecSuccess) {
        return "failed: " + Keychain::lastFailure();
      }
    }
    return std::string("made");
  });
  ASSERT_EQ(child.status, 0);
  ASSERT_EQ(child.said, "made");
}

// What the next start finds: the status of a read of every item, the value
// of each (by account), and the lines the keychain said.
struct Found {
  std::string status;
  std::map<std::string, std::string> values;
  std::vector<std::string> lines;
};

Found openInChild(const fs::path& folder, const fs::path& scratch) {
  const auto child = morvi_test::answerOfForkedChild([&] {
    std::vector<std::string> lines;
    Value found;
    OSStatus status;
    std::string failure;
    {
      morvi_test::StderrCapture capture(scratch / "next start's stderr");
      Keychain::setStoreDirectory(folder.string());
      status = SecItemCopyMatching(Dictionary{{kSecClass, Value(kSecClassGenericPassword)},
                                              {kSecMatchLimit, Value(kSecMatchLimitAll)},
                                              {kSecReturnAttributes, Value(true)},
                                              {kSecReturnData, Value(true)}},
                                   &found);
      if (status != errSecSuccess) failure = Keychain::lastFailure();
      lines = capture.lines();
    }
    std::string out = std::to_string(status) + " " + failure + "\n";
    for (size_t i = 0; status == errSecSuccess && i < found.size(); ++i) {
      const Data* data = found[i][kSecValueData].getData();
      out += found[i][kSecAttrAccount].asString() + "=" +
             (data ? std::string(data->begin(), data->end()) : std::string("(no data)")) + "\n";
    }
    out += "--\n";
    for (const std::string& line : lines) out += line + "\n";
    return out;
  });
  Found result;
  EXPECT_EQ(child.status, 0) << child.said;
  std::istringstream in(child.said);
  std::getline(in, result.status);
  for (std::string line; std::getline(in, line) && line != "--";) {
    result.values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

// The entries of `folder` bearing the name of what a stopped write or
// removal leaves (a hidden name with ".tmp." or ".removing." in it).
std::vector<std::string> leftoversIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name[0] == '.' &&
        (name.find(".tmp.") != std::string::npos || name.find(".removing.") != std::string::npos)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A start that saves every item together, over and over ("value N" at the
// N-th save, one SecItemUpdate for the three), saying on `progress` when
// each save starts ("saving N") and ends ("saved N"). With `killAt`, the
// test seam MORVI_TEST_KILL_AT is set in it alone.
pid_t startSaver(const fs::path& folder, const std::string& killAt, int progress) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!killAt.empty()) ::setenv("MORVI_TEST_KILL_AT", killAt.c_str(), 1);
  Keychain::setStoreDirectory(folder.string());
  auto say = [&](const std::string& text) {
    if (::write(progress, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::_exit(5);
    }
  };
  for (int i = 1; i <= 10000; ++i) {
    say("saving " + std::to_string(i) + "\n");
    const OSStatus status = SecItemUpdate(
        Dictionary{{kSecClass, Value(kSecClassGenericPassword)}, {kSecAttrService, Value("svc")}},
        Dictionary{{kSecValueData, Value(bytes("value " + std::to_string(i)))}});
    if (status != errSecSuccess) {
      say("failed " + std::to_string(status) + " " + Keychain::lastFailure() + "\n");
      ::_exit(3);
    }
    say("saved " + std::to_string(i) + "\n");
  }
  ::_exit(0);
}

// The last save a saver started, from its progress lines.
struct Progress {
  int started = 0;
  int ended = 0;
  std::string failed;
  std::string pending;
  void take(const char* bytes, size_t n) {
    pending.append(bytes, n);
    for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
      const std::string line = pending.substr(0, at);
      if (line.rfind("saving ", 0) == 0) started = std::atoi(line.c_str() + 7);
      if (line.rfind("saved ", 0) == 0) ended = std::atoi(line.c_str() + 6);
      if (line.rfind("failed", 0) == 0) failed = line;
    }
  }
  // Reads what is there now, waiting up to `ms`; false once the writer is gone.
  bool read(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    take(chunk, static_cast<size_t>(n));
    return true;
  }
};

// The line a start says when it took away what earlier kills left.
std::string tookAwayLine(const fs::path& folder, int files) {
  return "keychain: took away " + std::to_string(files) + (files == 1 ? " file" : " files") +
         " a stopped write or removal left in " + folder.string();
}

// A hundred starts that save every item together, each killed (SIGKILL) at
// a random moment of its saves: at every next start each item holds the
// value of the save before the kill or of the save it was in, the same for
// all of them (one write), never nothing, never a store that does not
// read; and that start takes away what the kill left.
TEST_F(KeychainOwnFilesTest, ASaveKilledAtAnyMomentLeavesTheValuesBeforeOrAfterIt) {
  constexpr int kKills = 100;
  const fs::path folder = dir_.path() / "Keychain";
  makeStore(folder, "value 0");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::string before = "value 0";
  std::map<std::string, int> outcomes;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t saver = startSaver(folder, "", pipeFds[1]);
    ASSERT_GT(saver, 0);
    ::close(pipeFds[1]);
    // Once it started its k-th save, a random while on: then the kill.
    const int k = std::uniform_int_distribution<int>(1, 3)(random);
    const auto extra =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random));
    Progress progress;
    bool open = true;
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open && progress.started < k && progress.failed.empty() &&
           std::chrono::steady_clock::now() < cap) {
      open = progress.read(pipeFds[0], 100);
    }
    for (const auto from = std::chrono::steady_clock::now();
         open && std::chrono::steady_clock::now() - from < extra;) {
      open = progress.read(pipeFds[0], 1);
    }
    ::kill(saver, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    while (progress.read(pipeFds[0], 0) && !progress.pending.empty()) {
    }
    // Whatever it said before the kill landed.
    char rest[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], rest, sizeof rest)) > 0;) {
      progress.take(rest, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    ASSERT_TRUE(progress.failed.empty()) << progress.failed;
    ASSERT_GE(progress.started, k);

    const std::string previous =
        progress.started == 1 ? before : "value " + std::to_string(progress.started - 1);
    const std::string current = "value " + std::to_string(progress.started);
    const Found next = openInChild(folder, dir_.path());
    ASSERT_EQ(next.status, "0 ") << Keychain::lastFailure();
    ASSERT_EQ(next.values.size(), 3u);
    const std::string value = next.values.begin()->second;
    for (const char* account : kAccounts) EXPECT_EQ(next.values.at(account), value) << account;
    ASSERT_TRUE(value == previous || value == current)
        << value << " after a kill in save " << progress.started << " (before it: " << previous
        << ")";
    if (progress.ended == progress.started) EXPECT_EQ(value, current);
    ++outcomes[value == current ? "after" : "before"];
    for (const std::string& line : next.lines) EXPECT_EQ(line, tookAwayLine(folder, 1));
    if (!next.lines.empty()) ++outcomes["a write's temporary taken away"];
    EXPECT_EQ(leftoversIn(folder), std::vector<std::string>{});
    before = value;
  }
  std::string tally;
  for (const auto& [what, count] : outcomes) tally += what + ": " + std::to_string(count) + "; ";
  std::printf("kills during saves: %s\n", tally.c_str());
}

// What a kill leaves of the keychain's own acts, and what else bears such
// a name: the next start takes away the write's temporary and the hidden
// name of a removal (files of the keychain's own), names the symbolic
// link, the hard link and the FIFO bearing such names in one line and
// leaves them as they are, leaves what bears another component's names
// without a word, and changes nothing outside.
TEST_F(KeychainOwnFilesTest, ANextStartTakesAwayTheLeftoversOfItsOwnAndNamesTheRest) {
  const fs::path folder = dir_.path() / "Keychain";
  makeStore(folder, "value 0");
  const fs::path outside = dir_.path() / "outside";
  std::ofstream(outside, std::ios::binary) << "the user's own bytes";
  std::ofstream(folder / ".keychain.sealed.tmp.abc123", std::ios::binary) << "half a store";
  std::ofstream(folder / ".keychain.key.removing.xyz12345", std::ios::binary) << "an old key";
  fs::create_symlink(outside, folder / ".keychain.sealed.tmp.link01");
  fs::create_hard_link(outside, folder / ".keychain.key.tmp.hard01");
  ASSERT_EQ(::mkfifo((folder / ".keychain.sealed.removing.fifo0001").c_str(), 0600), 0);
  std::ofstream(folder / ".other.plist.tmp.abc123", std::ios::binary) << "another's";
  const std::vector<std::string> kept{".keychain.key.tmp.hard01",
                                      ".keychain.sealed.removing.fifo0001",
                                      ".keychain.sealed.tmp.link01",
                                      ".other.plist.tmp.abc123",
                                      "keychain.key",
                                      "keychain.sealed"};
  std::map<std::string, std::string> was;
  for (const std::string& name : kept) was[name] = describe(folder / name);
  const std::string outsideBefore = folderRecord(dir_.path());

  const Found next = openInChild(folder, dir_.path());
  ASSERT_EQ(next.status, "0 ");
  EXPECT_EQ(next.values.at("pin"), "value 0");
  const std::string f = folder.string();
  EXPECT_EQ(next.lines,
            std::vector<std::string>{
                tookAwayLine(folder, 2) + "; " + f +
                "/.keychain.key.tmp.hard01 is a file with 2 links, not a file of the app's own: "
                "left as it is; " +
                f +
                "/.keychain.sealed.removing.fifo0001 is a FIFO, not a file of the app's own: left "
                "as it is; " +
                f +
                "/.keychain.sealed.tmp.link01 is a symbolic link, not a file of the app's own: "
                "left as it is"});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, kept);
  for (const std::string& name : kept) EXPECT_EQ(describe(folder / name), was[name]) << name;
  // Outside the folder (the file the links lead to among it), as it was.
  EXPECT_EQ(folderRecord(dir_.path()), outsideBefore);
  EXPECT_EQ(textOf(outside), "the user's own bytes");
}

// Thirty kills placed by the test seam in each window of the keychain's own
// acts: between a save's temporary and its rename (each start takes away
// what the one before left, then is killed in its own save), and between a
// removal's rename to its hidden name and its unlink (each start killed
// while it takes away a temporary planted for it, three in a row, so the
// hidden names pile up). After the next start no leftover of the keychain's
// own is there, and the items hold the last save that ended.
TEST_F(KeychainOwnFilesTest, KillsInEachWindowLeaveNothingAfterTheNextStart) {
  constexpr int kKills = 30;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  {
    SCOPED_TRACE("atomic-write");
    const fs::path folder = dir_.path() / "write" / "Keychain";
    makeStore(folder, "value 0");
    std::string before = "value 0";
    for (int kill = 0; kill < kKills; ++kill) {
      SCOPED_TRACE("kill " + std::to_string(kill));
      const int nth = std::uniform_int_distribution<int>(1, 3)(random);
      int pipeFds[2];
      ASSERT_EQ(::pipe(pipeFds), 0);
      const pid_t saver =
          startSaver(folder, "atomic-write:keychain.sealed:" + std::to_string(nth), pipeFds[1]);
      ASSERT_GT(saver, 0);
      ::close(pipeFds[1]);
      Progress progress;
      const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (progress.read(pipeFds[0], 100) && std::chrono::steady_clock::now() < cap) {
      }
      ::close(pipeFds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(saver, &status, 0), saver);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << progress.failed;
      ASSERT_EQ(progress.started, nth);
      // Killed in its nth save's window: its temporary is there, no more.
      ASSERT_EQ(leftoversIn(folder).size(), 1u);
      const std::string expected = nth == 1 ? before : "value " + std::to_string(nth - 1);
      const Found next = openInChild(folder, dir_.path());
      ASSERT_EQ(next.status, "0 ");
      for (const char* account : kAccounts) EXPECT_EQ(next.values.at(account), expected);
      EXPECT_EQ(next.lines, std::vector<std::string>{tookAwayLine(folder, 1)});
      EXPECT_EQ(leftoversIn(folder), std::vector<std::string>{});
      before = expected;
    }
  }
  {
    SCOPED_TRACE("removal");
    const fs::path folder = dir_.path() / "removal" / "Keychain";
    makeStore(folder, "value 0");
    // Three starts killed in a row before each next start: each takes out
    // of its name first what the one before was killed removing.
    constexpr int kRun = 3;
    for (int kill = 0; kill < kKills; ++kill) {
      SCOPED_TRACE("kill " + std::to_string(kill));
      char tail[8];
      std::snprintf(tail, sizeof tail, "pk%04d", kill);
      std::ofstream(folder / (".keychain.sealed.tmp." + std::string(tail)), std::ios::binary)
          << "what a killed save left";
      const auto child = morvi_test::answerOfForkedChild([&] {
        ::setenv("MORVI_TEST_KILL_AT", "removal", 1);
        Keychain::setStoreDirectory(folder.string());
        OSStatus status = errSecSuccess;
        Keychain::password("svc", "pin", &status);
        return "not killed: " + std::to_string(status);
      });
      ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL)
          << child.status << child.said;
      // One more each time: the plant, or the hidden name it was killed under.
      ASSERT_EQ(leftoversIn(folder).size(), static_cast<size_t>(kill % kRun + 1));
      if (kill % kRun != kRun - 1) continue;
      const Found next = openInChild(folder, dir_.path());
      ASSERT_EQ(next.status, "0 ");
      for (const char* account : kAccounts) EXPECT_EQ(next.values.at(account), "value 0");
      EXPECT_EQ(next.lines, std::vector<std::string>{tookAwayLine(folder, kRun)});
      EXPECT_EQ(leftoversIn(folder), std::vector<std::string>{});
    }
  }
}

}  // namespace keychain_own_files_test