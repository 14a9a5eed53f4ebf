#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "tests/support/FailingReads.h"

namespace os {
namespace {

// The value a look or a read found when it is here, nothing otherwise: a
// case that expects a value fails alike on any other outcome.
template <typename T>
std::optional<T> valueOf(const Found<T>& found) {
  return found.isHere() ? std::optional<T>(found.value()) : std::nullopt;
}

// Whether it is here; the error of what was not is given to `error`.
template <typename T>
bool isHere(const Found<T>& found, ErrorPtr* error) {
  found.passError(error);
  return found.isHere();
}

class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Container::useTemporaryRoot();
    outside_ = dir_ + "/outside";
    ASSERT_TRUE(FileManager::createDirectories(outside_));
    ASSERT_TRUE(FileManager::writeAtomically(outside_ + "/note", std::string_view("user's note"),
                                             nullptr, 0600));
    own_ = dir_ + "/own";
    ASSERT_TRUE(FileManager::createDirectories(own_));
  }
  std::string note() const {
    auto bytes = FileManager::readFile(outside_ + "/note");
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<gone>";
  }
  std::string dir_, outside_, own_;
};

// Everything that is not a regular file with one link, each as it is made
// in the app's folder, with the kind the error must give.
struct Odd {
  const char* name;
  const char* kind;
  std::function<void(const std::string& at, const std::string& outside)> make;
};

std::vector<Odd> oddEntries() {
  return {
      {"symlink", "a symbolic link",
       [](const std::string& at, const std::string& out) {
         ASSERT_EQ(::symlink((out + "/note").c_str(), at.c_str()), 0);
       }},
      {"dangling", "a symbolic link",
       [](const std::string& at, const std::string& out) {
         ASSERT_EQ(::symlink((out + "/absent").c_str(), at.c_str()), 0);
       }},
      {"hardlink", "a file with 2 links",
       [](const std::string& at, const std::string& out) {
         ASSERT_EQ(::link((out + "/note").c_str(), at.c_str()), 0);
       }},
      {"fifo", "a FIFO",
       [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"folder", "a folder",
       [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }},
      {"socket", "a socket",
       [](const std::string& at, const std::string&) {
         // Bound through the folder's descriptor: a temporary folder's path
         // may be longer than a socket address holds.
         const auto slash = at.rfind('/');
         const int dir = ::open(at.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
         ASSERT_GE(dir, 0);
         const std::string shortPath =
             "/proc/self/fd/" + std::to_string(dir) + "/" + at.substr(slash + 1);
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(shortPath.size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, shortPath.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
         ::close(dir);
       }},
  };
}

// A removal whose look or unlink under the hidden name fails for now (no
// memory, an I/O error) fails with the system's reason and leaves the file
// under its hidden removal name, never back at its name, where a caller
// would take it for one still to use (a package to send again).
TEST_F(OwnFileTest, ARemovalThatFailsForNowLeavesTheFileUnderItsHiddenName) {
  MORVI_UNDER_FAILING_READS();
  struct Case {
    const char* calls;
    int error;
  };
  int n = 0;
  for (const Case& c : {Case{"fstatat", ENOMEM}, Case{"fstatat", EIO}, Case{"unlink", EIO}}) {
    SCOPED_TRACE(std::string(c.calls) + " " + std::strerror(c.error));
    const std::string name = "package" + std::to_string(++n);
    ASSERT_TRUE(FileManager::writeAtomically(own_ + "/" + name, std::string_view("sent"), nullptr, 0600));
    auto held = HeldFolder::open(own_);
    ASSERT_TRUE(held.isHere()) << held.reason();
    ErrorPtr error;
    bool removed = true;
    {
      morvi_test::ScopedFailingReads failing({"*." + name + ".removing.", c.calls, c.error});
      removed = removeOwnFileAt(held->fd(), name, own_ + "/" + name, NotOursThere::Leave, nullptr, &error);
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    EXPECT_FALSE(removed);
    EXPECT_EQ(posixCode(error), c.error);
    EXPECT_FALSE(FileManager::exists(own_ + "/" + name)) << "put back under the name it is used by";
    int hidden = 0;
    for (const auto& entry : std::filesystem::directory_iterator(own_)) {
      hidden += entry.path().filename().string().rfind("." + name + ".removing.", 0) == 0;
    }
    EXPECT_EQ(hidden, 1);
  }
}

// A listing whose look at one entry fails for now fails whole, with the
// system's reason, and its line says which entry could not be looked at:
// the folder is not named as that entry.
TEST_F(OwnFileTest, AListingWhoseLookAtAnEntryFailsNamesThatEntry) {
  MORVI_UNDER_FAILING_READS();
  for (const char* name : {"first", "unlooked", "last"}) {
    ASSERT_TRUE(FileManager::writeAtomically(own_ + "/" + name, std::string_view("x"), nullptr, 0600));
  }
  auto held = HeldFolder::open(own_);
  ASSERT_TRUE(held.isHere()) << held.reason();
  for (int error : {EIO, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    Found<std::vector<OwnFolder::Entry>> listed = Found<std::vector<OwnFolder::Entry>>::here({});
    {
      morvi_test::ScopedFailingReads failing({"*/unlooked", "fstatat", error});
      listed = held->list();
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    ASSERT_TRUE(listed.hasFailed());
    EXPECT_EQ(posixCode(listed.error()), error);
    EXPECT_EQ(listed.error()->localizedDescription(),
              "Could not look at \u201c" + own_ + "/unlooked\u201d: " + std::strerror(error));
  }
}

TEST_F(OwnFileTest, NothingButAFileOfOurOwnIsOpenedReadWrittenOrTruncated) {
  using A = OwnFile::Access;
  for (const Odd& odd : oddEntries()) {
    for (A access : {A::Read, A::ReadWrite, A::Create, A::Truncate, A::Append}) {
      SCOPED_TRACE(std::string(odd.name) + " access " + std::to_string(static_cast<int>(access)));
      const std::string at = own_ + "/" + odd.name;
      ::unlink(at.c_str());
      ::rmdir(at.c_str());
      odd.make(at, outside_);
      const auto started = std::chrono::steady_clock::now();
      auto file = OwnFile::open(at, access);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      EXPECT_TRUE(file.isNotOurs());
      ErrorPtr error = file.error();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(fileKind(error), odd.kind);
      EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value(at));
      EXPECT_NE(error->localizedDescription().find(odd.kind), std::string::npos);
      EXPECT_EQ(note(), "user's note");
      EXPECT_EQ(valueOf(ownFileKind(at)), std::string(odd.kind));
      // What stands there stays: the entry itself is neither removed nor replaced.
      struct stat st;
      EXPECT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_FALSE(writeOwnFileAtomically(at, "ours", &error));
      EXPECT_EQ(fileKind(error), odd.kind);
      EXPECT_EQ(note(), "user's note");
      const auto read = readOwnFile(at, 1 << 20);
      EXPECT_TRUE(read.isNotOurs());
      EXPECT_EQ(read.kind(), odd.kind);
    }
  }
}

TEST_F(OwnFileTest, AFileOfOurOwnIsMadeWrittenTruncatedAndReadWithinItsBound) {
  const std::string path = own_ + "/record";
  {
    auto file = OwnFile::open(path, OwnFile::Access::Append);
    ASSERT_TRUE(file.isHere()) << file.reason();
    ASSERT_TRUE(file->write("one "));
    ASSERT_TRUE(file->write("two"));
    EXPECT_EQ(file->size(), 7u);
    EXPECT_EQ(file->readAll(7), (Data{'o', 'n', 'e', ' ', 't', 'w', 'o'}));
    ErrorPtr error;
    EXPECT_FALSE(file->readAll(6, &error));
    EXPECT_EQ(fileKind(error), "a file of 7 bytes, more than 6");
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto file = OwnFile::open(path, OwnFile::Access::Truncate);
    ASSERT_TRUE(file.isHere()) << file.reason();
    EXPECT_EQ(file->size(), 0u);
  }
  const auto absent = OwnFile::open(own_ + "/absent", OwnFile::Access::Read);
  EXPECT_TRUE(absent.isAbsent());
  const ErrorPtr error = absent.error();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 260);
  EXPECT_EQ(posixCode(error), ENOENT);
  EXPECT_TRUE(writeOwnFileAtomically(path, "whole"));
  EXPECT_EQ(valueOf(readOwnFile(path, 5)), (Data{'w', 'h', 'o', 'l', 'e'}));
}

TEST_F(OwnFileTest, AHugeSparseFileIsNotReadWhole) {
  const std::string path = own_ + "/huge";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
  ::close(fd);
  const auto started = std::chrono::steady_clock::now();
  const auto read = readOwnFile(path, 1 << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(read.isNotOurs());
  EXPECT_EQ(read.kind(), "a file of 2147483648 bytes, more than 1048576");
}

TEST_F(OwnFileTest, FoldersAreMadeAndEnteredWithoutFollowingALink) {
  // A link at any step below the root is refused and its target untouched.
  ASSERT_EQ(::symlink(outside_.c_str(), (own_ + "/reports").c_str()), 0);
  ::chmod(outside_.c_str(), 0700);
  ErrorPtr error;
  EXPECT_FALSE(OwnFolder::make(dir_, own_ + "/reports/v3/active", &error));
  EXPECT_EQ(fileKind(error), "a symbolic link");
  EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value(own_ + "/reports"));
  EXPECT_FALSE(FileManager::exists(outside_ + "/v3"));
  struct stat st;
  ASSERT_EQ(::stat(outside_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto checked = OwnFolder::check(own_ + "/reports");
  EXPECT_TRUE(checked.isNotOurs());
  EXPECT_EQ(checked.kind(), "a symbolic link");
  const auto throughLink = OwnFolder::list(own_ + "/reports");
  EXPECT_TRUE(throughLink.isNotOurs());
  EXPECT_EQ(throughLink.kind(), "a symbolic link");

  // A file in a folder's place.
  ASSERT_TRUE(FileManager::writeAtomically(own_ + "/plain", std::string_view("x")));
  EXPECT_FALSE(OwnFolder::make(dir_, own_ + "/plain/sub", &error));
  EXPECT_EQ(fileKind(error), "a file");

  // Made where nothing is, the user's alone; listed with every kind.
  ASSERT_TRUE(OwnFolder::make(dir_, own_ + "/made/a/b"));
  ASSERT_EQ(::stat((own_ + "/made/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(OwnFolder::make(dir_, own_ + "/made/a/b"));
  ASSERT_TRUE(FileManager::writeAtomically(own_ + "/made/.hidden", std::string_view("x")));
  ASSERT_EQ(::mkfifo((own_ + "/made/fifo").c_str(), 0600), 0);
  auto entries = OwnFolder::list(own_ + "/made");
  ASSERT_TRUE(entries.isHere()) << entries.reason();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, ".hidden");
  EXPECT_TRUE((*entries)[0].isOwnFile());
  EXPECT_EQ((*entries)[1].name, "a");
  EXPECT_TRUE((*entries)[1].isFolder());
  EXPECT_EQ((*entries)[2].kind, "a FIFO");
}

TEST_F(OwnFileTest, AnOddEntryIsMovedAsideAsItIs) {
  const std::string at = own_ + "/store.sqlite";
  ASSERT_EQ(::symlink((outside_ + "/note").c_str(), at.c_str()), 0);
  ASSERT_TRUE(FileManager::writeAtomically(at + ".moved-aside", std::string_view("earlier")));
  auto moved = moveAside(at);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, at + ".moved-aside-2");
  EXPECT_EQ(valueOf(ownFileKind(*moved)), std::string("a symbolic link"));
  EXPECT_FALSE(FileManager::exists(at));
  EXPECT_EQ(note(), "user's note");
}

// Earlier starts may have left any number of entries moved aside: a new one
// still finds a name, and none of theirs is replaced.
TEST_F(OwnFileTest, MovingAsideNeverRunsOutOfNames) {
  struct Case {
    const char* name;
    bool byPath;
  };
  for (const Case& c : {Case{"LOCK", true}, Case{"LOCK", false}}) {
    SCOPED_TRACE(c.byPath ? "by path" : "in the open folder");
    const std::string folder = own_ + (c.byPath ? "/path" : "/held");
    ASSERT_TRUE(FileManager::createDirectories(folder));
    const std::string at = folder + "/" + c.name;
    const auto plant = [](const std::string& path, const std::string& bytes) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    };
    plant(at + ".moved-aside", "1");
    for (int n = 2; n <= 999; ++n)
      plant(at + ".moved-aside-" + std::to_string(n), std::to_string(n));
    // Names that only look alike count for nothing.
    plant(at + ".moved-aside-x7", "x");
    ASSERT_EQ(::symlink((outside_ + "/note").c_str(), at.c_str()), 0);
    std::optional<std::string> moved;
    ErrorPtr error;
    if (c.byPath) {
      moved = moveAside(at, &error);
    } else {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      moved = moveAsideAt(fd, c.name, at, &error);
      ::close(fd);
    }
    ASSERT_TRUE(moved) << (error ? error->localizedDescription() : "");
    EXPECT_EQ(*moved, at + ".moved-aside-1000");
    EXPECT_EQ(valueOf(ownFileKind(*moved)), std::string("a symbolic link"));
    EXPECT_FALSE(FileManager::exists(at));
    for (int n = 2; n <= 999; n += 997) {
      auto kept = FileManager::readFile(at + ".moved-aside-" + std::to_string(n));
      ASSERT_TRUE(kept);
      EXPECT_EQ(std::string(kept->begin(), kept->end()), std::to_string(n));
    }
    // And the next one after that.
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    auto next = moveAside(at);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, at + ".moved-aside-1001");
    EXPECT_EQ(note(), "user's note");
  }
}

// A folder on the way to an entry swapped for a link to the user's folder:
// every path form refuses at that folder, names it, and reads, writes,
// lists, moves and removes nothing through it.
TEST_F(OwnFileTest, APathFormFollowsNoLinkAtAnyStep) {
  ASSERT_TRUE(FileManager::createDirectories(outside_ + "/inner"));
  const std::string via = own_ + "/sub";
  ASSERT_EQ(::symlink(outside_.c_str(), via.c_str()), 0);
  struct Case {
    const char* name;
    std::function<bool(ErrorPtr*)> call;
  };
  const std::vector<Case> cases = {
      {"open",
       [&](ErrorPtr* e) {
         return isHere(OwnFile::open(via + "/new", OwnFile::Access::Create), e);
       }},
      {"read", [&](ErrorPtr* e) { return isHere(readOwnFile(via + "/note", 100), e); }},
      {"write", [&](ErrorPtr* e) { return writeOwnFileAtomically(via + "/note", "ours", e); }},
      {"kind", [&](ErrorPtr* e) { return isHere(ownFileKind(via + "/note"), e); }},
      {"move aside", [&](ErrorPtr* e) { return moveAside(via + "/note", e).has_value(); }},
      {"list", [&](ErrorPtr* e) { return isHere(OwnFolder::list(via + "/inner"), e); }},
      {"check", [&](ErrorPtr* e) { return isHere(OwnFolder::check(via + "/inner"), e); }},
      {"hold", [&](ErrorPtr* e) { return isHere(HeldFolder::open(via + "/inner"), e); }},
      {"database", [&](ErrorPtr* e) { return checkOwnDatabaseFiles(via + "/note", e); }},
      {"database side files",
       [&](ErrorPtr* e) { return makeOwnDatabaseSideFiles(via + "/note", nullptr, e); }},
      {"remove",
       [&](ErrorPtr* e) {
         return removeOwnFile(via + "/note", NotOursThere::MoveAside, nullptr, e);
       }},
      {"descriptor",
       [&](ErrorPtr* e) {
         std::string kind;
         const int fd = openOwnDescriptor((via + "/note").c_str(), O_RDWR, 0600, &kind);
         if (fd >= 0) ::close(fd);
         if (fd < 0 && !kind.empty()) {
           *e = makeError(
               "test", 0,
               Dictionary{{kFilePathErrorKey, Value(via)}, {kFileKindErrorKey, Value(kind)}});
         }
         return fd >= 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorPtr error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(filePath(error), via);
    EXPECT_EQ(fileKind(error), "a symbolic link");
  }
  EXPECT_EQ(note(), "user's note");
  auto names = FileManager::contentsOfDirectory(outside_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"inner", "note"}));
  EXPECT_EQ(valueOf(ownFileKind(via)), std::string("a symbolic link"));
}

TEST_F(OwnFileTest, ADatabaseIsOursOnlyWithEachOfItsFiles) {
  const std::string db = own_ + "/events.sqlite";
  EXPECT_TRUE(checkOwnDatabaseFiles(db));
  ASSERT_TRUE(FileManager::writeAtomically(db, std::string_view("")));
  EXPECT_TRUE(checkOwnDatabaseFiles(db));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const std::string side = db + suffix;
    ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
    ErrorPtr error;
    EXPECT_FALSE(checkOwnDatabaseFiles(db, &error));
    EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value(side));
    EXPECT_EQ(fileKind(error), "a FIFO");
    ::unlink(side.c_str());
  }
}

// A folder held open is what its entries are reached through: renamed, and
// its path swapped for a link to the user's folder, it still reads, lists,
// writes and removes its own entries, and nothing of the user's folder.
TEST_F(OwnFileTest, AHeldFolderReachesItsOwnEntriesWhereverItsPathLeads) {
  const std::string at = own_ + "/report";
  ASSERT_TRUE(FileManager::createDirectories(at));
  ASSERT_TRUE(writeOwnFileAtomically(at + "/record", "ours"));
  ErrorPtr error;
  auto folder = HeldFolder::open(at);
  ASSERT_TRUE(folder.isHere()) << folder.reason();
  EXPECT_EQ(valueOf(folder->isAt(at)), true);
  // Moved away, and a link to the user's folder in its place.
  const std::string moved = own_ + "/moved";
  ASSERT_EQ(::rename(at.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), at.c_str()), 0);
  EXPECT_EQ(valueOf(folder->isAt(at)), false);
  EXPECT_EQ(valueOf(folder->isAt(moved)), true);
  folder->setPath(moved);
  EXPECT_EQ(folder->pathOf("record"), moved + "/record");

  EXPECT_EQ(valueOf(folder->readFile("record", 4)), (Data{'o', 'u', 'r', 's'}));
  const auto notThere = folder->readFile("note", 1 << 20);
  EXPECT_TRUE(notThere.isAbsent());
  EXPECT_EQ(notThere.code(), ENOENT);
  EXPECT_EQ(filePath(notThere.error()), moved + "/note");
  const auto tooLong = folder->readFile("record", 3);
  EXPECT_TRUE(tooLong.isNotOurs());
  EXPECT_EQ(tooLong.kind(), "a file of 4 bytes, more than 3");
  {
    auto written = folder->openFile("record.symbolicated", OwnFile::Access::Truncate);
    ASSERT_TRUE(written.isHere()) << written.reason();
    ASSERT_TRUE(written->write("frames"));
    auto fresh = folder->createFile("record.gz", &error, 0644);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->write("gz"));
    EXPECT_FALSE(folder->createFile("record.gz", &error));
    EXPECT_EQ(posixCode(error), EEXIST);
  }
  struct stat st;
  ASSERT_EQ(::stat((moved + "/record.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (int round = 0; round < 2; ++round) {  // each listing starts from the top
    auto listed = folder->list();
    ASSERT_TRUE(listed.isHere()) << listed.reason();
    std::vector<std::string> names;
    for (const auto& entry : *listed) {
      names.push_back(entry.name);
      EXPECT_TRUE(entry.isOwnFile()) << entry.name << " " << entry.kind;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"record", "record.gz", "record.symbolicated"}));
  }
  EXPECT_TRUE(folder->removeEntry("record.gz"));
  EXPECT_FALSE(folder->removeEntry("record.gz", &error));
  EXPECT_EQ(posixCode(error), ENOENT);
  EXPECT_EQ(valueOf(readOwnFile(moved + "/record.symbolicated", 64)),
            (Data{'f', 'r', 'a', 'm', 'e', 's'}));
  // The user's folder holds what it held.
  auto theirs = OwnFolder::list(outside_);
  ASSERT_TRUE(theirs.isHere()) << theirs.reason();
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*theirs)[0].name, "note");
  EXPECT_EQ(note(), "user's note");

  // A name never leads out of the folder.
  for (const char* name : {"", ".", "..", "../outside/note", "sub/record"}) {
    SCOPED_TRACE(name);
    const auto opened = folder->openFile(name, OwnFile::Access::Read);
    EXPECT_TRUE(opened.hasFailed());
    EXPECT_EQ(opened.code(), EINVAL);
    EXPECT_FALSE(folder->createFile(name, &error));
    EXPECT_EQ(posixCode(error), EINVAL);
    EXPECT_FALSE(folder->removeEntry(name, &error));
    EXPECT_EQ(posixCode(error), EINVAL);
    const auto kind = folder->kindOf(name);
    EXPECT_TRUE(kind.hasFailed());
    EXPECT_EQ(kind.code(), EINVAL);
  }
  EXPECT_EQ(note(), "user's note");
}

// What is not a folder is not held: a link to the user's folder, a file,
// a FIFO; nothing there is absent.
TEST_F(OwnFileTest, OnlyAFolderItselfIsHeld) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"link", "a symbolic link",
       [&](const std::string& at) { ASSERT_EQ(::symlink(outside_.c_str(), at.c_str()), 0); }},
      {"file", "a file",
       [](const std::string& at) { ASSERT_TRUE(writeOwnFileAtomically(at, "x")); }},
      {"fifo", "a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = own_ + "/" + c.name;
    c.make(at);
    const auto started = std::chrono::steady_clock::now();
    const auto held = HeldFolder::open(at);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(held.isNotOurs());
    const ErrorPtr error = held.error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(fileKind(error), c.kind);
    EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value(at));
    EXPECT_NE(error->localizedDescription().find("not a folder of the app's own"),
              std::string::npos);
  }
  const auto absent = HeldFolder::open(own_ + "/absent");
  EXPECT_TRUE(absent.isAbsent());
  EXPECT_EQ(absent.code(), ENOENT);
  EXPECT_EQ(note(), "user's note");
}

// A folder held opens its own sub-folder through its descriptor, wherever
// its path leads now; a link, a file or a FIFO there is refused with its
// kind, not followed and not waited on. A descriptor the caller has is held
// as that very folder, and only a folder's.
TEST_F(OwnFileTest, AHeldFolderOpensItsSubFoldersAndHoldsADescriptorGiven) {
  const std::string parentAt = own_ + "/parent";
  ASSERT_TRUE(FileManager::createDirectories(parentAt + "/sub"));
  ASSERT_TRUE(writeOwnFileAtomically(parentAt + "/sub/record", "ours"));
  struct Case {
    const char* name;
    const char* kind;  // "" when it is opened
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"sub", "", [](const std::string&) {}},
      {"link", "a symbolic link",
       [&](const std::string& at) { ASSERT_EQ(::symlink(outside_.c_str(), at.c_str()), 0); }},
      {"file", "a file",
       [](const std::string& at) { ASSERT_TRUE(writeOwnFileAtomically(at, "x")); }},
      {"fifo", "a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) c.make(parentAt + "/" + c.name);
  auto parent = HeldFolder::open(parentAt);
  ASSERT_TRUE(parent.isHere()) << parent.reason();
  // The parent moved, and a link to the user's folder in its place.
  const std::string moved = own_ + "/moved";
  ASSERT_EQ(::rename(parentAt.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), parentAt.c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto folder = parent->openFolder(c.name);
    const ErrorPtr error = folder.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    if (*c.kind == '\0') {
      ASSERT_TRUE(folder.isHere()) << folder.reason();
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(folder->path(), parentAt + "/" + c.name);
      EXPECT_EQ(valueOf(folder->isAt(moved + "/" + c.name)), true);
      EXPECT_EQ(valueOf(folder->readFile("record", 4)), (Data{'o', 'u', 'r', 's'}));
      continue;
    }
    EXPECT_TRUE(folder.isNotOurs());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(fileKind(error), c.kind);
    EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value(parentAt + "/" + c.name));
    EXPECT_NE(error->localizedDescription().find("not a folder of the app's own"),
              std::string::npos);
  }
  const auto absent = parent->openFolder("absent");
  EXPECT_TRUE(absent.isAbsent());
  EXPECT_EQ(absent.code(), ENOENT);
  for (const char* name : {"", ".", "..", "../outside", "sub/.."}) {
    SCOPED_TRACE(name);
    const auto refused = parent->openFolder(name);
    EXPECT_TRUE(refused.hasFailed());
    EXPECT_EQ(refused.code(), EINVAL);
  }
  ErrorPtr error;

  // A descriptor given: held as a duplicate of its own (closed on exec),
  // the caller's closed after without harm; a file's or a FIFO's refused.
  struct Given {
    const char* at;
    int flags;
    const char* kind;  // "" when it is held
  } given[] = {
      {"sub", O_RDONLY | O_DIRECTORY, ""},
      {"file", O_RDONLY, "a file"},
      {"fifo", O_RDONLY | O_NONBLOCK, "a FIFO"},
  };
  for (const auto& g : given) {
    SCOPED_TRACE(g.at);
    const int fd = ::open((moved + "/" + g.at).c_str(), g.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    error = makeError("left over", 1);
    auto held = HeldFolder::adopt(fd, "named/" + std::string(g.at), &error);
    ::close(fd);
    if (*g.kind == '\0') {
      ASSERT_TRUE(held) << (error ? error->localizedDescription() : "");
      EXPECT_EQ(error, nullptr);
      EXPECT_NE(held->fd(), fd);
      EXPECT_EQ(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(held->path(), "named/sub");
      EXPECT_EQ(valueOf(held->isAt(moved + "/sub")), true);
      EXPECT_EQ(valueOf(held->readFile("record", 4)), (Data{'o', 'u', 'r', 's'}));
      continue;
    }
    EXPECT_FALSE(held);
    EXPECT_EQ(fileKind(error), g.kind);
    EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value("named/" + std::string(g.at)));
  }
  EXPECT_FALSE(HeldFolder::adopt(-1, "nothing", &error));
  EXPECT_EQ(posixCode(error), EBADF);
  EXPECT_EQ(note(), "user's note");
}

// In a folder held, each odd entry is named and left, whatever is asked
// of it: not opened (a FIFO not waited on), not made anew over, not read.
TEST_F(OwnFileTest, AHeldFolderOpensNothingButItsOwnFiles) {
  using A = OwnFile::Access;
  auto folder = HeldFolder::open(own_);
  ASSERT_TRUE(folder.isHere()) << folder.reason();
  for (const Odd& odd : oddEntries()) {
    const std::string at = own_ + "/" + odd.name;
    odd.make(at, outside_);
    ErrorPtr error;
    EXPECT_EQ(valueOf(folder->kindOf(odd.name)), std::string(odd.kind));
    for (A access : {A::Read, A::ReadWrite, A::Create, A::Truncate, A::Append}) {
      SCOPED_TRACE(std::string(odd.name) + " access " + std::to_string(static_cast<int>(access)));
      const auto started = std::chrono::steady_clock::now();
      const auto opened = folder->openFile(odd.name, access);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      EXPECT_TRUE(opened.isNotOurs());
      ASSERT_NE(opened.error(), nullptr);
      EXPECT_EQ(opened.kind(), odd.kind);
      EXPECT_EQ(opened.error()->userInfo.at(kFilePathErrorKey), Value(at));
    }
    const auto read = folder->readFile(odd.name, 1 << 20);
    EXPECT_TRUE(read.isNotOurs());
    EXPECT_EQ(read.kind(), odd.kind);
    EXPECT_FALSE(folder->createFile(odd.name, &error));
    EXPECT_EQ(posixCode(error), EEXIST);
    // Not removed either: left at its name, as it is.
    EXPECT_FALSE(folder->removeEntry(odd.name, &error));
    EXPECT_EQ(fileKind(error), odd.kind);
    EXPECT_EQ(valueOf(ownFileKind(at)), std::string(odd.kind));
    EXPECT_EQ(note(), "user's note");
  }
  // A folder is not removed as an entry.
  ErrorPtr error;
  EXPECT_FALSE(folder->removeEntry("folder", &error));
  EXPECT_EQ(posixCode(error), EISDIR);
  auto listed = folder->list();
  ASSERT_TRUE(listed.isHere()) << listed.reason();
  for (const Odd& odd : oddEntries()) {
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const OwnFolder::Entry& e) { return e.name == odd.name; });
    ASSERT_NE(it, listed->end()) << odd.name;
    EXPECT_EQ(it->kind, odd.kind);
  }
}

// A held folder makes, renames and removes its own entries through its
// descriptor: the folder moved and a link in its place changes nothing, and
// what is not ours is never replaced or removed.
TEST_F(OwnFileTest, AHeldFolderMakesMovesAndRemovesItsOwnEntries) {
  auto folder = HeldFolder::open(own_);
  ASSERT_TRUE(folder.isHere()) << folder.reason();
  const std::string moved = dir_ + "/moved";
  ASSERT_EQ(::rename(own_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), own_.c_str()), 0);

  ErrorPtr error;
  auto made = folder->makeFolder("made", &error);
  ASSERT_TRUE(made) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(valueOf(made->isAt(moved + "/made")), true);
  EXPECT_TRUE(folder->makeFolder("made", &error));  // there already: entered
  EXPECT_FALSE(folder->createFolder("made", &error));
  EXPECT_EQ(posixCode(error), EEXIST);
  ASSERT_TRUE(made->writeFileAtomically("record", "ours"));

  // Each odd entry stays where it is, whichever act meets it.
  for (const Odd& odd : oddEntries()) {
    SCOPED_TRACE(odd.name);
    odd.make(moved + "/" + odd.name, outside_);
    if (std::string(odd.kind) != "a folder") {
      EXPECT_FALSE(folder->makeFolder(odd.name, &error));
      EXPECT_EQ(fileKind(error), odd.kind);
      EXPECT_FALSE(folder->removeFolder(odd.name, &error));
      EXPECT_EQ(fileKind(error), odd.kind);
    }
    EXPECT_FALSE(made->rename("record", *folder, odd.name, HeldFolder::Onto::OwnFile, &error));
    EXPECT_EQ(fileKind(error), odd.kind);
    EXPECT_FALSE(made->rename("record", *folder, odd.name, HeldFolder::Onto::Nothing, &error));
    EXPECT_EQ(posixCode(error), EEXIST);
    EXPECT_EQ(valueOf(ownFileKind(moved + "/" + odd.name)), std::string(odd.kind));
    // Removed as a file of our own: moved aside, never removed.
    std::string movedTo;
    EXPECT_FALSE(folder->removeOwnFile(odd.name, NotOursThere::MoveAside, &movedTo, &error));
    EXPECT_EQ(fileKind(error), odd.kind);
    EXPECT_EQ(movedTo, own_ + "/" + odd.name + ".moved-aside");
    EXPECT_EQ(valueOf(ownFileKind(moved + "/" + odd.name + ".moved-aside")), std::string(odd.kind));
    EXPECT_TRUE(ownFileKind(moved + "/" + odd.name).isAbsent());
  }
  EXPECT_EQ(note(), "user's note");

  // Renames within and between held folders, and an exchange.
  ASSERT_TRUE(made->rename("record", *folder, "record", HeldFolder::Onto::Nothing, &error))
      << (error ? error->localizedDescription() : "");
  EXPECT_EQ(valueOf(readOwnFile(moved + "/record", 16)), (Data{'o', 'u', 'r', 's'}));
  ASSERT_TRUE(folder->writeFileAtomically("newer", "new"));
  ASSERT_TRUE(folder->rename("newer", "record", HeldFolder::Onto::OwnFile, &error));
  EXPECT_EQ(valueOf(readOwnFile(moved + "/record", 16)), (Data{'n', 'e', 'w'}));
  ASSERT_TRUE(made->writeFileAtomically("other", "old"));
  ASSERT_TRUE(folder->rename("record", *made, "other", HeldFolder::Onto::Exchange, &error));
  EXPECT_EQ(valueOf(readOwnFile(moved + "/record", 16)), (Data{'o', 'l', 'd'}));
  EXPECT_EQ(valueOf(readOwnFile(moved + "/made/other", 16)), (Data{'n', 'e', 'w'}));
  EXPECT_FALSE(folder->rename("absent", "x", HeldFolder::Onto::Nothing, &error));
  EXPECT_EQ(posixCode(error), ENOENT);
  for (const char* name : {"", ".", "..", "made/other"}) {
    EXPECT_FALSE(folder->rename(name, "x", HeldFolder::Onto::Nothing, &error));
    EXPECT_EQ(posixCode(error), EINVAL);
    EXPECT_FALSE(folder->rename("record", name, HeldFolder::Onto::Nothing, &error));
    EXPECT_EQ(posixCode(error), EINVAL);
  }

  // A folder is removed only empty; a file of our own is removed.
  EXPECT_FALSE(folder->removeFolder("made", &error));
  EXPECT_EQ(posixCode(error), ENOTEMPTY);
  EXPECT_TRUE(made->removeOwnFile("other", NotOursThere::Leave, nullptr, &error));
  EXPECT_TRUE(folder->removeFolder("made", &error));
  EXPECT_TRUE(ownFileKind(moved + "/made").isAbsent());
  EXPECT_TRUE(folder->sync());

  // Looks and the new-file check, all in the held folder.
  EXPECT_TRUE(folder->canAccess(".", W_OK));
  EXPECT_TRUE(folder->canAccess("record", R_OK | W_OK));
  EXPECT_FALSE(folder->canAccess("absent", F_OK));
  EXPECT_EQ(folder->newFileCheck(".probe"), 0);
  auto listed = folder->list();
  ASSERT_TRUE(listed.isHere()) << listed.reason();
  for (const auto& e : *listed) EXPECT_EQ(e.name.find(".probe"), std::string::npos) << e.name;
}

// The new-file check of a held folder that was taken away since it was
// opened answers that it is gone (ENOENT), whatever the file system does
// with a file without a name there (one makes it, another refuses it as
// not permitted), and makes nothing in what stands at the path now.
TEST_F(OwnFileTest, TheNewFileCheckOfAFolderTakenAwayAnswersThatItIsGone) {
  struct Case {
    const char* how;
    std::function<void(const std::string& path)> takeAway;
  };
  const std::vector<Case> cases{
      {"removed", [](const std::string& path) { ASSERT_EQ(::rmdir(path.c_str()), 0); }},
      {"another folder renamed over it",
       [](const std::string& path) {
         const std::string other = path + ".other";
         ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string path = own_ + "/checked" + std::to_string(++n);
    ErrorPtr error;
    auto held = HeldFolder::make(path, nullptr, &error);
    ASSERT_TRUE(held) << (error ? error->localizedDescription() : "");
    ASSERT_EQ(held->newFileCheck(".probe"), 0);
    c.takeAway(path);
    EXPECT_EQ(held->newFileCheck(".probe"), ENOENT);
    if (std::filesystem::exists(path)) {
      EXPECT_TRUE(std::filesystem::is_empty(path)) << "the check made something in " << path;
    }
  }
}

// A folder held from its path is made where absent; a link at a step is
// moved aside and named, and a folder of our own made in its place.
TEST_F(OwnFileTest, AFolderIsMadeAndHeldFromItsPath) {
  ASSERT_EQ(::symlink(outside_.c_str(), (own_ + "/step").c_str()), 0);
  std::vector<std::string> told;
  auto held = HeldFolder::make(
      own_ + "/step/leaf",
      [&](const std::string& entry, const std::string& kind, const std::string& movedTo) {
        told.push_back(entry + "|" + kind + "|" + movedTo);
      });
  ASSERT_TRUE(held);
  EXPECT_EQ(held->path(), own_ + "/step/leaf");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], own_ + "/step|a symbolic link|" + own_ + "/step.moved-aside");
  EXPECT_TRUE(held->writeFileAtomically("record", "ours"));
  EXPECT_EQ(valueOf(readOwnFile(own_ + "/step/leaf/record", 16)), (Data{'o', 'u', 'r', 's'}));
  EXPECT_EQ(valueOf(ownFileKind(own_ + "/step.moved-aside")), "a symbolic link");
  EXPECT_EQ(note(), "user's note");
  // A FIFO at a step cannot be entered and stays.
  ASSERT_EQ(::mkfifo((own_ + "/fifo").c_str(), 0600), 0);
  ErrorPtr error;
  EXPECT_FALSE(HeldFolder::make(own_ + "/fifo/leaf", nullptr, &error));
  EXPECT_EQ(fileKind(error), "a FIFO");
}

// A root the caller chose is opened as it is given, through a link too, and
// nothing is made; what lies below it is entered from it without following
// a link. Below the container's root nothing is a root: a link there is
// never followed.
TEST_F(OwnFileTest, ARootIsOpenedAsItIsGivenAndNothingBelowItFollowsALink) {
  ASSERT_EQ(::symlink(outside_.c_str(), (own_ + "/root").c_str()), 0);
  const auto below = HeldFolder::openRoot(own_ + "/root");
  EXPECT_TRUE(below.isNotOurs());
  EXPECT_EQ(below.kind(), "a symbolic link");
  const auto own = HeldFolder::openRoot(own_);
  ASSERT_TRUE(own.isHere()) << own.reason();
  // A folder the user chose, outside the container, reached through a link.
  const char* tmp = std::getenv("TMPDIR");
  std::string chosen = std::string(tmp && *tmp ? tmp : "/tmp") + "/chosen-root.XXXXXX";
  ASSERT_NE(::mkdtemp(chosen.data()), nullptr);
  struct Gone {
    std::string path;
    ~Gone() { std::filesystem::remove_all(path); }
  } gone{chosen};
  ASSERT_EQ(::symlink(outside_.c_str(), (chosen + "/root").c_str()), 0);
  auto root = HeldFolder::openRoot(chosen + "/root");
  ASSERT_TRUE(root.isHere()) << root.reason();
  EXPECT_EQ(root->path(), chosen + "/root");
  const std::string text = "user's note";
  EXPECT_EQ(valueOf(root->readFile("note", 64)), Data(text.begin(), text.end()));
  ASSERT_EQ(::symlink(own_.c_str(), (outside_ + "/below").c_str()), 0);
  const auto link = root->openFolder("below");
  EXPECT_TRUE(link.isNotOurs());
  EXPECT_EQ(link.kind(), "a symbolic link");
  // Nothing is made where nothing is; a file there is named as a file.
  const auto absent = HeldFolder::openRoot(own_ + "/absent");
  EXPECT_TRUE(absent.isAbsent());
  EXPECT_EQ(absent.code(), ENOENT);
  EXPECT_FALSE(FileManager::exists(own_ + "/absent"));
  const auto file = HeldFolder::openRoot(outside_ + "/note");
  EXPECT_TRUE(file.isNotOurs());
  EXPECT_EQ(file.kind(), "a file");
  EXPECT_EQ(note(), "user's note");
}

// A folder opened anew is a description of its own: its lock is its own
// (a second one refuses it, as a duplicate would not), and its listing
// starts at the top.
TEST_F(OwnFileTest, AHeldFolderReopenedHasADescriptionOfItsOwn) {
  auto folder = HeldFolder::open(own_);
  ASSERT_TRUE(folder.isHere()) << folder.reason();
  ASSERT_TRUE(folder->writeFileAtomically("record", "ours"));
  auto first = folder->reopen();
  auto second = folder->reopen();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path(), own_);
  EXPECT_EQ(::flock(first->fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(::flock(second->fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  const int duplicate = ::fcntl(first->fd(), F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(::flock(duplicate, LOCK_EX | LOCK_NB), 0);
  ::close(duplicate);
  auto listed = second->list();
  ASSERT_TRUE(listed.isHere()) << listed.reason();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "record");
}

// A file made here is removed only while its name still holds that very
// file: another file of our own put there since, and each odd entry, stay
// (or go aside) and are named; nothing there fails with ENOENT.
TEST_F(OwnFileTest, AFileMadeHereIsRemovedOnlyWhileItIsThatVeryFile) {
  auto folder = HeldFolder::open(own_);
  ASSERT_TRUE(folder.isHere()) << folder.reason();
  auto file = folder->createFile("made");
  ASSERT_TRUE(file);
  struct stat made {};
  ASSERT_EQ(::fstat(file->fd(), &made), 0);
  ErrorPtr error;
  EXPECT_TRUE(folder->removeMadeFile("made", made, NotOursThere::Leave, nullptr, &error));
  EXPECT_TRUE(folder->kindOf("made").isAbsent());
  EXPECT_FALSE(folder->removeMadeFile("made", made, NotOursThere::Leave, nullptr, &error));
  EXPECT_EQ(posixCode(error), ENOENT);

  // Another file of our own at the name: left, then moved aside when asked.
  ASSERT_TRUE(folder->writeFileAtomically("made", "another"));
  std::string movedTo;
  EXPECT_FALSE(folder->removeMadeFile("made", made, NotOursThere::Leave, &movedTo, &error));
  EXPECT_EQ(posixCode(error), EEXIST);
  EXPECT_EQ(fileKind(error), "another file than the one made here");
  EXPECT_EQ(movedTo, "");
  EXPECT_EQ(valueOf(readOwnFile(own_ + "/made", 16)), (Data{'a', 'n', 'o', 't', 'h', 'e', 'r'}));
  EXPECT_FALSE(folder->removeMadeFile("made", made, NotOursThere::MoveAside, &movedTo, &error));
  EXPECT_EQ(movedTo, own_ + "/made.moved-aside");
  EXPECT_EQ(valueOf(readOwnFile(movedTo, 16)), (Data{'a', 'n', 'o', 't', 'h', 'e', 'r'}));

  for (const Odd& odd : oddEntries()) {
    SCOPED_TRACE(odd.name);
    odd.make(own_ + "/" + odd.name, outside_);
    EXPECT_FALSE(folder->removeMadeFile(odd.name, made, NotOursThere::Leave, &movedTo, &error));
    EXPECT_EQ(fileKind(error), odd.kind);
    EXPECT_EQ(valueOf(folder->kindOf(odd.name)), odd.kind);
  }
  EXPECT_EQ(note(), "user's note");
  auto listed = folder->list();
  ASSERT_TRUE(listed.isHere()) << listed.reason();
  for (const auto& e : *listed) EXPECT_EQ(e.name.find(".removing."), std::string::npos) << e.name;
}

// The folder holding a path is held from its path, its own name not
// followed; the entry's size is looked at in it, a link's own size, not its
// target's.
TEST_F(OwnFileTest, TheFolderHoldingAPathIsHeldAndItsEntriesSizedThere) {
  ASSERT_TRUE(FileManager::createDirectories(own_ + "/logs"));
  ASSERT_TRUE(writeOwnFileAtomically(own_ + "/logs/a.log", "twelve bytes"));
  std::string name;
  auto folder = HeldFolder::openHolding(own_ + "/logs/a.log", &name);
  ASSERT_TRUE(folder.isHere()) << folder.reason();
  EXPECT_EQ(name, "a.log");
  EXPECT_EQ(folder->path(), own_ + "/logs");
  EXPECT_EQ(valueOf(folder->sizeOf(name)), 12u);
  // Swapped for a link to a folder outside: the held folder is still ours.
  ASSERT_EQ(::rename((own_ + "/logs").c_str(), (own_ + "/kept").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (own_ + "/logs").c_str()), 0);
  EXPECT_EQ(valueOf(folder->sizeOf(name)), 12u);
  const auto absent = folder->sizeOf("note");
  EXPECT_TRUE(absent.isAbsent());
  EXPECT_EQ(absent.code(), ENOENT);
  // Held anew from the path, the link at the folder's name is not followed.
  const auto link = HeldFolder::openHolding(own_ + "/logs/note", &name);
  EXPECT_TRUE(link.isNotOurs());
  EXPECT_EQ(link.kind(), "a symbolic link");
  EXPECT_EQ(name, "note");
  // A link's size is its own (the length of what it names).
  auto kept = HeldFolder::openHolding(own_ + "/kept/x", &name);
  ASSERT_TRUE(kept.isHere()) << kept.reason();
  const std::string target = outside_ + "/note";
  ASSERT_EQ(::symlinkat(target.c_str(), kept->fd(), "link"), 0);
  EXPECT_EQ(valueOf(kept->sizeOf("link")), target.size());
  for (const char* bad : {"", ".", "..", "a/b"}) {
    const auto size = kept->sizeOf(bad);
    EXPECT_TRUE(size.hasFailed()) << bad;
    EXPECT_EQ(size.code(), EINVAL) << bad;
  }
  EXPECT_EQ(note(), "user's note");
}

// Why an entry of a held folder may not be used as asked: the system's
// reason, looked at in the held folder (its path swapped meanwhile for a
// link to a folder of the user's), a link there not followed.
TEST_F(OwnFileTest, AHeldFolderNamesWhyAnEntryCannotBeUsed) {
  ASSERT_TRUE(OwnFolder::make(own_, own_ + "/held"));
  auto folder = HeldFolder::open(own_ + "/held");
  ASSERT_TRUE(folder.isHere()) << folder.reason();
  ASSERT_TRUE(folder->writeFileAtomically("record", "ours"));
  ASSERT_TRUE(folder->writeFileAtomically("shut", "ours", nullptr, 0400));
  ASSERT_EQ(::symlink((outside_ + "/note").c_str(), (own_ + "/held/link").c_str()), 0);
  ASSERT_EQ(::rename((own_ + "/held").c_str(), (own_ + "/away").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (own_ + "/held").c_str()), 0);
  EXPECT_EQ(folder->accessError(".", W_OK | X_OK), 0);
  EXPECT_EQ(folder->accessError("record", R_OK | W_OK), 0);
  EXPECT_EQ(folder->accessError("absent", F_OK), ENOENT);
  EXPECT_EQ(folder->accessError("note", F_OK), ENOENT) << "the user's folder was looked in";
  EXPECT_EQ(folder->accessError("link", F_OK), 0);
  for (const char* name : {"", "..", "away/record"})
    EXPECT_EQ(folder->accessError(name, F_OK), EINVAL);
  // Root may write anything: the mode says no only to others.
  if (::geteuid() != 0) {
    EXPECT_EQ(folder->accessError("shut", W_OK), EACCES);
  }
  EXPECT_EQ(folder->canAccess("shut", W_OK), folder->accessError("shut", W_OK) == 0);
}

// The signal-safe forms a crash handler uses: each entry that is not a
// file of our own fails with the errno openOwnDescriptor() gives its kind,
// at once (a FIFO is not waited on), and stays as it was, the user's note
// behind a link or a second name untouched; a file of our own is opened,
// emptied only after its check, removed and renamed.
TEST_F(OwnFileTest, TheSignalSafeFormsReachOnlyAFileOfOurOwn) {
  const std::map<std::string, int> expected = {{"symlink", ELOOP},   {"dangling", ELOOP},
                                               {"hardlink", EMLINK}, {"fifo", EINVAL},
                                               {"folder", EISDIR},   {"socket", EINVAL}};
  const int folder = ::open(own_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_TRUE(
      FileManager::writeAtomically(own_ + "/ours", std::string_view("ours"), nullptr, 0600));
  const auto textAt = [](const std::string& path) {
    const auto bytes = readOwnFile(path, 100);
    return bytes.isHere() ? std::string(bytes->begin(), bytes->end())
                          : "<not read: " + bytes.reason() + ">";
  };
  const auto kindAt = [&](const std::string& name) {
    struct stat st;
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
               ? std::string(ownFileKindOf(st))
               : std::string("gone");
  };
  struct Act {
    const char* what;
    std::function<int(const char* name)> run;
  };
  const std::vector<Act> acts = {
      {"open to read", [&](const char* n) { return openOwnAtSignalSafe(folder, n, O_RDONLY, 0); }},
      {"open to truncate",
       [&](const char* n) {
         return openOwnAtSignalSafe(folder, n, O_WRONLY | O_CREAT | O_TRUNC, 0644);
       }},
      {"open to append",
       [&](const char* n) {
         return openOwnAtSignalSafe(folder, n, O_WRONLY | O_CREAT | O_APPEND, 0644);
       }},
      {"remove", [&](const char* n) { return removeOwnAtSignalSafe(folder, n); }},
      {"rename from",
       [&](const char* n) { return renameOwnAtSignalSafe(folder, n, folder, "to"); }},
      {"rename onto",
       [&](const char* n) { return renameOwnAtSignalSafe(folder, "ours", folder, n); }},
  };
  for (const Odd& odd : oddEntries()) {
    const std::string at = own_ + "/" + odd.name;
    odd.make(at, outside_);
    for (const Act& act : acts) {
      SCOPED_TRACE(std::string(odd.name) + ": " + act.what);
      const auto started = std::chrono::steady_clock::now();
      errno = 0;
      const int answer = act.run(odd.name);
      const int err = errno;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      if (answer >= 0 && std::string(act.what).rfind("open", 0) == 0) ::close(answer);
      EXPECT_EQ(answer, -1);
      EXPECT_EQ(err, expected.at(odd.name)) << std::strerror(err);
      EXPECT_EQ(kindAt(odd.name), odd.kind);
      EXPECT_EQ(kindAt("ours"), "");
      EXPECT_EQ(kindAt("to"), "gone");
      EXPECT_EQ(note(), "user's note");
    }
  }

  // A file of our own: made, emptied only once it is known to be ours,
  // appended to, blocking again unless asked not to, never inherited.
  int fd = openOwnAtSignalSafe(folder, "record", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(fd, "first", 5), 5);
  ::close(fd);
  fd = openOwnAtSignalSafe(folder, "record", O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "+more", 5), 5);
  ::close(fd);
  EXPECT_EQ(textAt(own_ + "/record"), "first+more");
  fd = openOwnAtSignalSafe(folder, "record", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(textAt(own_ + "/record"), "");
  fd = openOwnAtSignalSafe(folder, "ours", O_RDONLY | O_NONBLOCK, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  ::close(fd);
  errno = 0;
  EXPECT_EQ(openOwnAtSignalSafe(folder, "absent", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  // Renamed within the folder (onto nothing, onto a file of our own) and
  // into another folder held open; removed; nothing there is ENOENT.
  ASSERT_EQ(renameOwnAtSignalSafe(folder, "record", folder, "moved"), 0) << std::strerror(errno);
  EXPECT_EQ(kindAt("record"), "gone");
  ASSERT_EQ(renameOwnAtSignalSafe(folder, "ours", folder, "moved"), 0) << std::strerror(errno);
  EXPECT_EQ(textAt(own_ + "/moved"), "ours");
  ASSERT_EQ(::mkdir((own_ + "/sub").c_str(), 0700), 0);
  const int sub = ::open((own_ + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  ASSERT_EQ(renameOwnAtSignalSafe(folder, "moved", sub, "there"), 0) << std::strerror(errno);
  EXPECT_EQ(textAt(own_ + "/sub/there"), "ours");
  errno = 0;
  EXPECT_EQ(renameOwnAtSignalSafe(folder, "moved", sub, "again"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(removeOwnAtSignalSafe(sub, "there"), 0) << std::strerror(errno);
  EXPECT_EQ(::faccessat(sub, "there", F_OK, AT_SYMLINK_NOFOLLOW), -1);
  errno = 0;
  EXPECT_EQ(removeOwnAtSignalSafe(sub, "there"), -1);
  EXPECT_EQ(errno, ENOENT);

  // The folder opened anew is that very folder, wherever its path leads
  // now: its own description, outliving the descriptor it came from.
  ASSERT_EQ(::rename(own_.c_str(), (dir_ + "/away").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), own_.c_str()), 0);
  const int again = reopenFolderSignalSafe(folder);
  ASSERT_GE(again, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(again, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(folder);
  EXPECT_EQ(::faccessat(again, "sub", F_OK, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(::faccessat(again, "note", F_OK, AT_SYMLINK_NOFOLLOW), -1);
  fd = openOwnAtSignalSafe(again, "late", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_TRUE(ownFileKind(dir_ + "/away/late").isHere());
  errno = 0;
  EXPECT_EQ(reopenFolderSignalSafe(-1), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(sub);
  ::close(again);
  EXPECT_EQ(note(), "user's note");
}

// When an entry was made is looked at in its folder, its link not followed.
TEST_F(OwnFileTest, AHeldFolderTellsWhenItsEntryWasMade) {
  auto folder = HeldFolder::open(own_);
  ASSERT_TRUE(folder.isHere()) << folder.reason();
  // The file system stamps a new entry from the kernel's coarse clock or
  // from its fine one, which may be a tick ahead of the coarse; time() is
  // the coarse clock cut to the second. The fine clock read after the
  // entries are made is never behind their stamps, the coarse one read
  // before never ahead of them; a second either side leaves room for the
  // stamp's own rounding.
  const auto wall = [](clockid_t clock) {
    struct timespec ts {};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double before = wall(CLOCK_REALTIME_COARSE) - 1;
  ASSERT_TRUE(folder->writeFileAtomically("record", "ours"));
  ASSERT_EQ(::symlinkat((outside_ + "/note").c_str(), folder->fd(), "link"), 0);
  const double after = wall(CLOCK_REALTIME) + 1;
  for (const char* name : {"record", "link"}) {
    const Found<double> made = folder->createdAt(name);
    ASSERT_TRUE(made.isHere()) << name << ": " << made.reason();
    EXPECT_GE(*made, before) << name;
    EXPECT_LE(*made, after) << name;
  }
  const auto absent = folder->createdAt("absent");
  EXPECT_TRUE(absent.isAbsent());
  EXPECT_EQ(absent.code(), ENOENT);
  for (const char* bad : {"", ".", "..", "a/b"}) {
    const auto made = folder->createdAt(bad);
    EXPECT_TRUE(made.hasFailed()) << bad;
    EXPECT_EQ(made.code(), EINVAL) << bad;
  }
}

// A held folder that cannot be opened anew for want of descriptors is not
// taken for one removed: the look fails with the system's reason, the
// folder stays held, and once descriptors are back a path below it still
// reaches that very folder, whatever its path names by then.
TEST_F(OwnFileTest, AHeldFolderShortOfDescriptorsStaysHeld) {
  const int own = ::open(own_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  holdOwnFolder(own_, own);
  ::close(own);
  // Every step the look takes is taken once before descriptors run out.
  const auto absent = ownFileKind(own_ + "/absent");
  EXPECT_TRUE(absent.isAbsent());
  ASSERT_EQ(absent.code(), ENOENT);

  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int highest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(highest, 0);
  ::close(highest);
  struct rlimit low = limit;
  low.rlim_cur = static_cast<rlim_t>(highest) + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> spent;
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) spent.push_back(fd);
  const int exhausted = errno;
  const Found<FileKind> kind = ownFileKind(own_ + "/absent");
  for (int fd : spent) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_EQ(exhausted, EMFILE);
  EXPECT_TRUE(kind.hasFailed());
  EXPECT_EQ(kind.code(), EMFILE) << kind.reason();

  ErrorPtr error;
  ASSERT_EQ(::rename(own_.c_str(), (dir_ + "/away").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), own_.c_str()), 0);
  EXPECT_TRUE(writeOwnFileAtomically(own_ + "/late", std::string_view("ours"), &error))
      << (error ? error->localizedDescription() : "");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/away/late"));
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/late"));
  forgetHeldOwnFolders(own_);
}

}  // namespace
}  // namespace os
