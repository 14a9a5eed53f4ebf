#include <gtest/gtest.h>

#include <filesystem>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/foundation/RemoteNotificationRegistration.h"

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

}  // namespace
}  // namespace os
