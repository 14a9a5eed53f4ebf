#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace os
