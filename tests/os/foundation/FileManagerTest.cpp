/*
 * Runs the file layer against a real directory and checks the results with direct system calls
 * such as stat and lstat. The fixture gives each test a new container root, and the paths are
 * built from it, so tests don't see one another's files. Failures are checked through the error
 * passed out by pointer: its code, the path and the system's reason. Two tests put links, FIFOs
 * and other special files in the way and run the call on a second thread, so a call that blocks is
 * reported instead of hanging the run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"

namespace os {
namespace {

// SetUp runs before each test body, so dir_ names that test's own root, and Container's paths
// point into it until another useTemporaryRoot call.
class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = Container::useTemporaryRoot(); }
  std::string dir_;
};

TEST_F(FileManagerTest, ContainerFoldersLiveUnderTheRoot) {
  EXPECT_EQ(Container::root(), dir_);
  EXPECT_EQ(Container::documents(), dir_ + "/Documents");
  EXPECT_EQ(Container::caches(), dir_ + "/Library/Caches");
  EXPECT_EQ(Container::preferences(), dir_ + "/Library/Preferences");
  EXPECT_EQ(Container::applicationSupport(), dir_ + "/Library/Application Support");
  EXPECT_EQ(Container::tmp(), dir_ + "/tmp");
  EXPECT_TRUE(FileManager::isDirectory(dir_ + "/Library/Caches"));
  // The generation is read before the switch, so the comparison shows that changing the root
  // raises it. The new root lists as empty: the standard folders aren't made along with it.
  uint64_t g = Container::generation();
  std::string other = Container::useTemporaryRoot();
  EXPECT_NE(other, dir_);
  EXPECT_GT(Container::generation(), g);
  EXPECT_EQ(FileManager::contentsOfDirectory(other)->size(), 0u);
}

TEST_F(FileManagerTest, AtomicWriteReplacesWholeFileWithMode) {
  std::string path = dir_ + "/secret";
  ASSERT_TRUE(FileManager::writeAtomically(path, std::string_view("first version"), nullptr, 0600));
  // The second content is shorter, 3 bytes over 13, so bytes left from the first write would show
  // in both the content and the size.
  ASSERT_TRUE(FileManager::writeAtomically(path, Data{1, 2, 3}, nullptr, 0600));
  EXPECT_EQ(FileManager::readFile(path), (Data{1, 2, 3}));
  EXPECT_EQ(FileManager::fileSize(path), 3u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files left beside it.
  EXPECT_EQ(FileManager::contentsOfDirectory(dir_), (std::vector<std::string>{"secret"}));
  EXPECT_TRUE(FileManager::modificationDate(path).has_value());

  ErrorPtr error;
  // The parent folder doesn't exist and isn't created by the write. The error names the path the
  // caller gave, not a temporary name beside it.
  EXPECT_FALSE(FileManager::writeAtomically(dir_ + "/missing/x", std::string_view("x"), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 4);
  EXPECT_EQ(error->userInfo.at("NSFilePath"), Value(dir_ + "/missing/x"));
}

TEST_F(FileManagerTest, ErrorsCarryPlatformCodes) {
  // One error variable serves several calls, so each failure must replace what the one before
  // left. The same absent path gives 260 when read or listed and 4 when removed.
  ErrorPtr error;
  EXPECT_FALSE(FileManager::readFile(dir_ + "/absent", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(error->code, 260);
  EXPECT_EQ(error->userInfo.at("NSPOSIXErrorCode"), Value(2));

  EXPECT_FALSE(FileManager::remove(dir_ + "/absent", &error));
  EXPECT_EQ(error->code, 4);
  EXPECT_FALSE(FileManager::contentsOfDirectory(dir_ + "/absent", &error));
  EXPECT_EQ(error->code, 260);

  ASSERT_TRUE(FileManager::writeAtomically(dir_ + "/a", std::string_view("a")));
  ASSERT_TRUE(FileManager::writeAtomically(dir_ + "/b", std::string_view("b")));
  EXPECT_FALSE(FileManager::move(dir_ + "/a", dir_ + "/b", &error));
  EXPECT_EQ(error->code, 516);
  EXPECT_EQ(FileManager::readFile(dir_ + "/b"), (Data{'b'}));
}

TEST_F(FileManagerTest, DirectoriesAreCreatedListedMovedAndRemovedRecursively) {
  ASSERT_TRUE(FileManager::createDirectories(dir_ + "/x/y/z"));
  ASSERT_TRUE(FileManager::createDirectories(dir_ + "/x/y/z"));  // already there
  ASSERT_TRUE(FileManager::writeAtomically(dir_ + "/x/y/f", std::string_view("f")));
  EXPECT_EQ(FileManager::contentsOfDirectory(dir_ + "/x/y"), (std::vector<std::string>{"f", "z"}));
  ASSERT_TRUE(FileManager::move(dir_ + "/x", dir_ + "/w"));
  EXPECT_TRUE(FileManager::exists(dir_ + "/w/y/f"));
  EXPECT_FALSE(FileManager::exists(dir_ + "/x"));
  ErrorPtr error;
  EXPECT_FALSE(FileManager::createDirectories(dir_ + "/w/y/f/sub", &error));
  EXPECT_NE(error, nullptr);
  ASSERT_TRUE(FileManager::remove(dir_ + "/w"));
  EXPECT_FALSE(FileManager::exists(dir_ + "/w"));
  EXPECT_EQ(FileManager::join("a/", "/b"), "a/b");
}

// The app's own folders: every folder made on the way is 0700 from the
// start, whatever the process's umask; a folder that exists keeps its mode;
// something in the way is an error naming the folder and the reason.
TEST_F(FileManagerTest, PrivateDirectoriesAreTheUsersAloneAndLeaveExistingOnesAsTheyAre) {
  // Failure gives 0xFFFF, which no mode masked with 07777 can equal, so a folder that isn't there
  // fails the comparison.
  auto modeOf = [](const std::string& path) -> unsigned {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  };
  ASSERT_TRUE(FileManager::createDirectories(dir_ + "/shared"));
  ASSERT_EQ(::chmod((dir_ + "/shared").c_str(), 0755), 0);
  // With a umask of 0 nothing is taken off the requested mode, so 0700 must come from the call
  // itself. The old umask is restored before the next assertion, since a failed ASSERT leaves the
  // test at once and the umask belongs to the whole process.
  const mode_t old = ::umask(0);
  const bool made = FileManager::createPrivateDirectories(dir_ + "/shared/a/b c/d");
  // The folders now exist and the path ends in a slash; both must still count as success.
  const bool again = FileManager::createPrivateDirectories(dir_ + "/shared/a/b c/d/");
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_TRUE(again);
  EXPECT_EQ(modeOf(dir_ + "/shared"), 0755u);
  for (const char* folder : {"/shared/a", "/shared/a/b c", "/shared/a/b c/d"})
    EXPECT_EQ(modeOf(dir_ + folder), 0700u) << folder;

  ASSERT_TRUE(FileManager::writeAtomically(dir_ + "/file", std::string_view("x")));
  // The file blocks once as the last component and once as a parent. Either way the error holds
  // the path that was asked for, so /file/below is named even though /file is the obstacle.
  for (const std::string& blocked : {dir_ + "/file", dir_ + "/file/below"}) {
    ErrorPtr error;
    EXPECT_FALSE(FileManager::createPrivateDirectories(blocked, &error)) << blocked;
    ASSERT_NE(error, nullptr) << blocked;
    EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value(blocked));
    EXPECT_EQ(error->userInfo.at(kPOSIXErrorCodeKey), Value(int64_t{ENOTDIR}));
    EXPECT_NE(error->localizedDescription().find(std::strerror(ENOTDIR)), std::string::npos)
        << error->localizedDescription();
  }
}

// A regular file is read whole; a symbolic link (to a file, or to nothing),
// a FIFO no one writes to, a folder and a socket are not read, each error
// saying what stands there; the FIFO is not waited on.
// A durable rename puts only a regular file in place: a link at its source
// is not followed (the file outside is not synced, nor its name taken), a
// FIFO there is not waited on; each fails and stays.
TEST_F(FileManagerTest, ADurableRenameNeitherFollowsALinkNorWaitsOnAFifo) {
  const std::string outside = dir_ + "/outside";
  ASSERT_TRUE(FileManager::writeAtomically(outside, std::string_view("the user's")));
  const std::string link = dir_ + "/link.tmp";
  const std::string fifo = dir_ + "/fifo.tmp";
  // The link leads to a real file, so following it would succeed and be noticed.
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& from : {link, fifo}) {
    SCOPED_TRACE(from);
    const std::string to = dir_ + "/placed";
    auto moved = std::async(std::launch::async, [from, to] {
      ErrorPtr error;
      return FileManager::renameDurably(from, to, &error);
    });
    const bool returned = moved.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      // Opening a FIFO for reading blocks until a writer opens it. A nonblocking open for writing
      // succeeds only while a reader is there, and that releases the waiting thread; without this,
      // get() below would never return.
      const int writer = ::open(from.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "waited on the FIFO";
    EXPECT_FALSE(moved.get());
    struct stat st;
    // lstat looks at the name itself: the link must still be at the source, and the target must
    // not exist even as a link.
    EXPECT_EQ(::lstat(from.c_str(), &st), 0);
    EXPECT_NE(::lstat(to.c_str(), &st), 0);
  }
  EXPECT_EQ(FileManager::readFile(outside),
            (Data{'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's'}));
}

TEST_F(FileManagerTest, OnlyARegularFileIsReadAndNothingElseIsOpenedOrWaitedOn) {
  const std::string outside = dir_ + "/outside-secret";
  ASSERT_TRUE(FileManager::writeAtomically(outside, std::string_view("secret: 1234")));
  ASSERT_TRUE(FileManager::createDirectories(dir_ + "/records"));
  const std::string at = dir_ + "/records/";
  ASSERT_TRUE(FileManager::writeAtomically(at + "plain", std::string_view("plain bytes")));
  ASSERT_EQ(::symlink(outside.c_str(), (at + "link").c_str()), 0);
  // Nothing stands at the other end, so a read that followed this link would report a missing file
  // instead of a link.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (at + "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((at + "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(FileManager::createDirectories(at + "folder"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = at + "socket";
  // sun_path is a fixed array and strcpy doesn't check lengths; being strictly shorter leaves room
  // for the ending zero. bind then creates the socket's entry in the folder.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_EQ(FileManager::readRegularFile(at + "plain"),
            (Data{'p', 'l', 'a', 'i', 'n', ' ', 'b', 'y', 't', 'e', 's'}));
  EXPECT_TRUE(FileManager::isRegularFile(at + "plain"));
  // Each row gives a name, the wording of its kind and the errno expected. Both links give ELOOP,
  // the code open uses with O_NOFOLLOW, whether or not their target exists.
  struct Case {
    const char* name;
    const char* kind;
    int64_t posix;
  } cases[] = {
      {"link", "a symbolic link", ELOOP}, {"dangling", "a symbolic link", ELOOP},
      {"fifo", "a FIFO", EINVAL},         {"folder", "a folder", EISDIR},
      {"socket", "a socket", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at + c.name;
    // On a thread of its own: a read that waits on the FIFO is let go by a
    // writer once the test has seen it wait.
    auto read = std::async(std::launch::async, [path] {
      ErrorPtr error;
      auto bytes = FileManager::readRegularFile(path, &error);
      return std::make_pair(bytes, error);
    });
    const bool returned = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    auto [bytes, error] = read.get();
    EXPECT_TRUE(returned) << "the read waited";
    EXPECT_FALSE(bytes.has_value());
    ASSERT_NE(error, nullptr);
    // 256 marks something that exists but isn't a regular file; an absent path gives 260 further
    // down.
    EXPECT_EQ(error->code, 256);
    EXPECT_EQ(error->userInfo.at(kFilePathErrorKey), Value(path));
    EXPECT_EQ(error->userInfo.at(kFileKindErrorKey), Value(std::string(c.kind)));
    EXPECT_EQ(error->userInfo.at(kPOSIXErrorCodeKey), Value(c.posix));
    EXPECT_NE(error->localizedDescription().find(path + "\u201d: it is " + c.kind +
                                                 ", not a regular file"),
              std::string::npos)
        << error->localizedDescription();
    ErrorPtr checked;
    EXPECT_FALSE(FileManager::isRegularFile(path, &checked));
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(checked->userInfo.at(kFileKindErrorKey), Value(std::string(c.kind)));
  }
  ::close(sock);
  // Nothing there: the usual error, with no kind.
  ErrorPtr missing;
  EXPECT_FALSE(FileManager::readRegularFile(at + "absent", &missing));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->code, 260);
  EXPECT_EQ(missing->userInfo.count(kFileKindErrorKey), 0u);
  // The file the link names was left as it was.
  EXPECT_EQ(FileManager::readFile(outside),
            (Data{'s', 'e', 'c', 'r', 'e', 't', ':', ' ', '1', '2', '3', '4'}));
}

}  // namespace
}  // namespace os
