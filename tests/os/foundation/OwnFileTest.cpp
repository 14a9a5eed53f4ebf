#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

namespace os {
namespace {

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
      ErrorPtr error;
      auto file = OwnFile::open(at, access, &error);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      EXPECT_FALSE(file.has_value());
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(fileKind(error), odd.kind);
      EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value(at));
      EXPECT_NE(error->localizedDescription().find(odd.kind), std::string::npos);
      EXPECT_EQ(note(), "user's note");
      EXPECT_EQ(ownFileKind(at).value_or("?"), std::string(odd.kind));
      // What stands there stays: the entry itself is neither removed nor replaced.
      struct stat st;
      EXPECT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_FALSE(writeOwnFileAtomically(at, "ours", &error));
      EXPECT_EQ(fileKind(error), odd.kind);
      EXPECT_EQ(note(), "user's note");
      EXPECT_FALSE(readOwnFile(at, 1 << 20, &error));
    }
  }
}

TEST_F(OwnFileTest, AFileOfOurOwnIsMadeWrittenTruncatedAndReadWithinItsBound) {
  const std::string path = own_ + "/record";
  {
    auto file = OwnFile::open(path, OwnFile::Access::Append);
    ASSERT_TRUE(file);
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
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 0u);
  }
  ErrorPtr error;
  EXPECT_FALSE(OwnFile::open(own_ + "/absent", OwnFile::Access::Read, &error));
  EXPECT_EQ(error->code, 260);
  EXPECT_EQ(posixCode(error), ENOENT);
  EXPECT_TRUE(writeOwnFileAtomically(path, "whole"));
  EXPECT_EQ(readOwnFile(path, 5), (Data{'w', 'h', 'o', 'l', 'e'}));
}

TEST_F(OwnFileTest, AHugeSparseFileIsNotReadWhole) {
  const std::string path = own_ + "/huge";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
  ::close(fd);
  const auto started = std::chrono::steady_clock::now();
  ErrorPtr error;
  EXPECT_FALSE(readOwnFile(path, 1 << 20, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(fileKind(error), "a file of 2147483648 bytes, more than 1048576");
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
  EXPECT_FALSE(OwnFolder::check(own_ + "/reports", &error));
  EXPECT_FALSE(OwnFolder::list(own_ + "/reports", &error));
  EXPECT_EQ(fileKind(error), "a symbolic link");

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
  ASSERT_TRUE(entries);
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
  EXPECT_EQ(ownFileKind(*moved), std::string("a symbolic link"));
  EXPECT_FALSE(FileManager::exists(at));
  EXPECT_EQ(note(), "user's note");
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

}  // namespace
}  // namespace os
