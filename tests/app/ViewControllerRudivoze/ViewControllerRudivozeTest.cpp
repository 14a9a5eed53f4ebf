// The database check screen against the loopback database over TLS: each
// load of its view writes "users" and one more push child at the root.
#include <gtest/gtest.h>

#include "app/ViewControllerRudivoze/ViewControllerRudivoze.h"
#include "tests/app/DatabaseScreenTestSupport.h"

namespace app {
namespace {

class ViewControllerRudivozeTest : public testing::DatabaseScreenTest {};

TEST_F(ViewControllerRudivozeTest, OpenedTwiceLeavesUsersAndTwoPushChildren) {
  const std::string ns = databaseNamespace();
  for (int load = 1; load <= 2; ++load) {
    auto screen = show<ViewControllerRudivoze>();
    ASSERT_TRUE(screen->isViewLoaded());
    ASSERT_TRUE(screen->rudivoze.has_value());
    auto pushChildren = [&] {
      size_t n = 0;
      os::Value root = db.server->data(ns, "/");
      if (const auto* members = root.getDictionary()) {
        for (const auto& [key, value] : *members)
          n += key != "users" && value == os::Value("jakisTamText");
      }
      return n;
    };
    ASSERT_TRUE(waitFor([&] { return pushChildren() == size_t(load); })) << "load " << load;
    EXPECT_EQ(os::Value("usersValue"), db.server->data(ns, "/users"));
  }
  os::Value root = db.server->data(ns, "/");
  ASSERT_TRUE(root.isDictionary());
  EXPECT_EQ(3u, root.size()) << root.description();  // "users" and two push children
}

}  // namespace
}  // namespace app
