#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/foundation/RemoteNotificationRegistration.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace os {
namespace {

TEST(RemoteNotificationRegistrationTest, OneTokenPerInstallation) {
  Container::useTemporaryRoot();
  auto registerOnce = [] {
    Data token;
    ErrorPtr error;
    bool done = false;
    RemoteNotificationRegistration::registerForRemoteNotifications([&](Data t, ErrorPtr e) {
      EXPECT_TRUE(dispatch::isMainThread());
      token = t;
      error = e;
      done = true;
    });
    EXPECT_TRUE(dispatch::waitUntil([&] { return done; }));
    EXPECT_FALSE(error);
    return token;
  };
  Data first = registerOnce();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_TRUE(RemoteNotificationRegistration::isRegisteredForRemoteNotifications());
  EXPECT_EQ(registerOnce(), first);
  RemoteNotificationRegistration::unregisterForRemoteNotifications();
  EXPECT_FALSE(RemoteNotificationRegistration::isRegisteredForRemoteNotifications());
  Data second = registerOnce();
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(second, first);
  std::filesystem::remove_all(Container::root());
}

Data registered() {
  Data token;
  ErrorPtr error;
  bool done = false;
  RemoteNotificationRegistration::registerForRemoteNotifications([&](Data t, ErrorPtr e) {
    token = t;
    error = e;
    done = true;
  });
  EXPECT_TRUE(dispatch::waitUntil([&] { return done; }));
  EXPECT_FALSE(error);
  return token;
}

std::string bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A FIFO, a symbolic or a hard link to an outside file (a token's length of
// bytes), or a folder at the token's name, at a registration and at an
// unregistration: nothing waits on it, none of its bytes becomes the token,
// nothing of it is removed (it is moved aside, as it is), one line each.
TEST(RemoteNotificationRegistrationTest, WhatIsNotTheAppsOwnAtTheTokenIsMovedAsideNeverUsed) {
  morvi_test::ScopedTempDir dir("morvi-token-not-ours");
  const std::string outside = (dir.path() / "outside-token").string();
  const std::string outsideBytes(32, 'o');
  enum class Plant { Fifo, Symlink, HardLink, Folder };
  const struct {
    const char* what;
    Plant plant;
    const char* kind;
    const char* kindAgain;  // the second time: the first one is kept aside
  } cases[] = {
      {"a FIFO", Plant::Fifo, "a FIFO", "a FIFO"},
      {"a symbolic link", Plant::Symlink, "a symbolic link", "a symbolic link"},
      {"a hard link", Plant::HardLink, "a file with 2 links", "a file with 3 links"},
      {"a folder", Plant::Folder, "a folder", "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Container::useTemporaryRoot();
    std::filesystem::remove(outside);
    { std::ofstream(outside, std::ios::binary | std::ios::trunc) << outsideBytes; }
    const std::string at = Container::library() + "/apns-device-token";
    const auto plant = [&] {
      if (c.plant == Plant::Fifo) {
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
      }
      if (c.plant == Plant::Symlink) std::filesystem::create_symlink(outside, at);
      if (c.plant == Plant::HardLink) std::filesystem::create_hard_link(outside, at);
      if (c.plant == Plant::Folder) {
        std::filesystem::create_directory(at);
        std::ofstream(at + "/inside", std::ios::binary) << outsideBytes;
      }
    };
    // What stands there is kept, as it was, beside the token's name.
    const auto keptAt = [&](const std::string& aside) {
      struct stat st {};
      if (lstat(aside.c_str(), &st) != 0) return false;
      switch (c.plant) {
        case Plant::Fifo:
          return S_ISFIFO(st.st_mode);
        case Plant::Symlink:
          return S_ISLNK(st.st_mode) && std::filesystem::read_symlink(aside) == outside;
        case Plant::HardLink:
          return S_ISREG(st.st_mode) && std::filesystem::equivalent(aside, outside) &&
                 bytesOf(aside) == outsideBytes;
        case Plant::Folder:
          return S_ISDIR(st.st_mode) && bytesOf(aside + "/inside") == outsideBytes;
      }
      return false;
    };
    plant();
    morvi_test::StderrCapture capture(dir.path() / "stderr");
    Data token;
    ASSERT_TRUE(
        morvi_test::endedWithin([&] { token = registered(); }, std::chrono::seconds(10), {at}))
        << "the registration waited on what stands at the token's name";
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(std::string(token.begin(), token.end()), outsideBytes);
    EXPECT_EQ(bytesOf(at), std::string(token.begin(), token.end()));
    EXPECT_TRUE(keptAt(at + ".moved-aside"));
    EXPECT_EQ(registered(), token) << "the token made in its place is kept";

    // At an unregistration: the token of the app's own goes, what is not
    // its own stays.
    RemoteNotificationRegistration::unregisterForRemoteNotifications();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at)));
    plant();
    EXPECT_FALSE(RemoteNotificationRegistration::isRegisteredForRemoteNotifications());
    RemoteNotificationRegistration::unregisterForRemoteNotifications();
    EXPECT_TRUE(keptAt(at + ".moved-aside-2"));
    EXPECT_TRUE(keptAt(at + ".moved-aside"));
    EXPECT_EQ(bytesOf(outside), outsideBytes);

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    for (const auto& [line, kind, to] :
         {std::tuple{lines[0], std::string(c.kind), at + ".moved-aside"},
          std::tuple{lines[1], std::string(c.kindAgain), at + ".moved-aside-2"}}) {
      EXPECT_NE(line.find(at + " was " + kind), std::string::npos) << line;
      EXPECT_NE(line.find("moved aside, as it was, to " + to), std::string::npos) << line;
    }
  }
}

// A sparse file of 1 GiB at the token's name (token-like bytes at its start,
// a mark at its end), at a registration and at an unregistration: it is
// not read as a token, written over or removed; it is moved aside whole
// (the same file, its size and bytes as they were), named in one line, and
// a new token is made there and used.
TEST(RemoteNotificationRegistrationTest, ATokenFileOverItsBoundIsMovedAsideWholeAndANewOneMade) {
  morvi_test::ScopedTempDir dir("morvi-token-over-bound");
  constexpr off_t kSize = off_t{1} << 30;
  const std::string head(32, 'b');
  const std::string mark = "the end of a big file";
  Container::useTemporaryRoot();
  const std::string at = Container::library() + "/apns-device-token";
  // Plants the big file; answers its inode.
  const auto plant = [&]() -> ino_t {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const bool ok =
        ::ftruncate(fd, kSize) == 0 &&
        ::pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size()) &&
        ::pwrite(fd, mark.data(), mark.size(), kSize - off_t(mark.size())) == ssize_t(mark.size());
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    return ok ? st.st_ino : 0;
  };
  // The big file, whole, at `aside`.
  const auto keptWhole = [&](const std::string& aside, ino_t inode) {
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = ::open(aside.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string start(head.size(), '\0'), end(mark.size(), '\0');
    const bool read =
        ::pread(fd, start.data(), start.size(), 0) == ssize_t(start.size()) &&
        ::pread(fd, end.data(), end.size(), kSize - off_t(end.size())) == ssize_t(end.size());
    ::close(fd);
    return read && st.st_ino == inode && st.st_size == kSize && start == head && end == mark;
  };

  const ino_t first = plant();
  ASSERT_NE(first, 0u);
  morvi_test::StderrCapture capture(dir.path() / "stderr");
  const Data token = registered();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(std::string(token.begin(), token.end()), head);
  EXPECT_EQ(bytesOf(at), std::string(token.begin(), token.end())) << "a new token is made there";
  EXPECT_EQ(registered(), token) << "the new token is the one used";
  EXPECT_TRUE(keptWhole(at + ".moved-aside", first));

  // At an unregistration: moved aside as well, never removed.
  std::filesystem::remove(at);
  const ino_t second = plant();
  ASSERT_NE(second, 0u);
  RemoteNotificationRegistration::unregisterForRemoteNotifications();
  EXPECT_TRUE(keptWhole(at + ".moved-aside-2", second));
  EXPECT_TRUE(keptWhole(at + ".moved-aside", first));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at)));

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u) << capture.text();
  for (const auto& [line, to] :
       {std::pair{lines[0], at + ".moved-aside"}, std::pair{lines[1], at + ".moved-aside-2"}}) {
    EXPECT_NE(line.find(at + " was a file of 1073741824 bytes, more than 32"), std::string::npos)
        << line;
    EXPECT_NE(line.find("moved aside, as it was, to " + to), std::string::npos) << line;
  }
  std::filesystem::remove_all(Container::root());
}

}  // namespace
}  // namespace os
