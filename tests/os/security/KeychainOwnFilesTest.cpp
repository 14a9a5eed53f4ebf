// The keychain's folder and files are its own: a symbolic link, a hard link
// or a FIFO at keychain.key or keychain.sealed, or a link in the folder's
// place, is never read, written or waited on. It is moved aside, as it is,
// with one line on standard error, and the keychain makes its own there;
// the file outside keeps its bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/security/Keychain.h"
#include "tests/support/ExternalTool.h"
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
// size and SHA-256 (files), one line each, sorted.
std::string folderRecord(const fs::path& folder) {
  auto judged = morvi_test::runPython(R"(
import hashlib, os, stat, sys
top = sys.argv[1]
for name in sorted(os.listdir(top)):
    st = os.lstat(os.path.join(top, name))
    digest = ""
    if stat.S_ISREG(st.st_mode):
        digest = hashlib.sha256(open(os.path.join(top, name), "rb").read()).hexdigest()
    print(repr(name), oct(st.st_mode), st.st_size, st.st_nlink, digest)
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

}  // namespace keychain_own_files_test
