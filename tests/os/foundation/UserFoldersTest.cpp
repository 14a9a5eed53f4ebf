#include "os/foundation/UserFolders.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ExternalTool.h"
#include "tests/support/ScopedEnvironment.h"

namespace os {
namespace {

// The home folder the user database gives this process's user, read by
// python's pwd module.
std::string homeFromUserDatabase() {
  auto judged = morvi_test::runPython(
      "import os, pwd, sys\n"
      "sys.stdout.write(pwd.getpwuid(os.getuid()).pw_dir)\n");
  EXPECT_EQ(judged.exitCode(), 0) << judged.output;
  return judged.output;
}

TEST(UserFoldersTest, HomeAndDataHomeFollowTheEnvironmentThenTheUserDatabase) {
  const std::string database = homeFromUserDatabase();
  ASSERT_FALSE(database.empty());
  struct Case {
    std::optional<std::string> home, xdg;
    std::string wantHome, wantData;
  };
  const Case cases[] = {
      {"/home/ana", std::nullopt, "/home/ana", "/home/ana/.local/share"},
      {"/home/ana", "/data/ana", "/home/ana", "/data/ana"},
      {"/home/ana", "", "/home/ana", "/home/ana/.local/share"},
      // No HOME (or an empty one): the user database, never a shared folder.
      {std::nullopt, std::nullopt, database, database + "/.local/share"},
      {"", std::nullopt, database, database + "/.local/share"},
      {std::nullopt, "/data/ana", database, "/data/ana"},
  };
  for (const auto& c : cases) {
    morvi_test::ScopedEnvironment env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.xdg);
    const std::string label =
        "HOME=" + c.home.value_or("(unset)") + " XDG_DATA_HOME=" + c.xdg.value_or("(unset)");
    std::string why = "untouched";
    EXPECT_EQ(UserFolders::home(&why), c.wantHome) << label;
    EXPECT_EQ(UserFolders::dataHome(&why), c.wantData) << label;
    EXPECT_EQ(why, "untouched") << label;
  }
}

}  // namespace
}  // namespace os
