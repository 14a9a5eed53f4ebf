#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os/foundation/UserFolders.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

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

// A relative HOME or XDG_DATA_HOME is no base folder: each is ignored as an
// unset one is, and one line says so, however often the folders are asked
// for. The values are new on every run of the case, as the line comes once
// per process for each value.
TEST(UserFoldersTest, ARelativeBaseFolderIsIgnoredWithOneLine) {
  const std::string database = homeFromUserDatabase();
  ASSERT_FALSE(database.empty());
  static int run = 0;
  const std::string n = std::to_string(++run);
  const std::string relHome = "rel/home" + n, relData = "rel/data" + n, dotHome = "./home" + n;
  const std::string oddHome = "home\xff" + n;
  const std::string ignoredHome = "folders: ignoring HOME=";
  const std::string homeInstead =
      ": a base folder must be an absolute path; the user database's home folder " + database +
      " is used instead";
  struct Case {
    std::optional<std::string> home, xdg;
    std::string wantHome, wantData;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {relHome,
       std::nullopt,
       database,
       database + "/.local/share",
       {ignoredHome + relHome + homeInstead}},
      {dotHome, "/data/ana", database, "/data/ana", {ignoredHome + dotHome + homeInstead}},
      // Its stray bytes shown escaped: the line stays valid text.
      {oddHome,
       std::nullopt,
       database,
       database + "/.local/share",
       {ignoredHome + "home\\xff" + n + homeInstead}},
      {"/home/ana",
       relData,
       "/home/ana",
       "/home/ana/.local/share",
       {"folders: ignoring XDG_DATA_HOME=" + relData +
        ": a base folder must be an absolute path; /home/ana/.local/share is used instead"}},
      // Both: two lines, each said once.
      {"rel/both" + n,
       "rel/both" + n,
       database,
       database + "/.local/share",
       {ignoredHome + "rel/both" + n + homeInstead,
        "folders: ignoring XDG_DATA_HOME=rel/both" + n +
            ": a base folder must be an absolute path; " + database +
            "/.local/share is used instead"}},
  };
  morvi_test::ScopedTempDir dir("user folders");
  for (const auto& c : cases) {
    morvi_test::ScopedEnvironment env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.xdg);
    const std::string label =
        "HOME=" + c.home.value_or("(unset)") + " XDG_DATA_HOME=" + c.xdg.value_or("(unset)");
    morvi_test::StderrCapture capture(dir.path() / "stderr");
    for (int twice = 0; twice < 2; ++twice) {
      std::string why = "untouched";
      EXPECT_EQ(UserFolders::home(&why), c.wantHome) << label;
      EXPECT_EQ(UserFolders::dataHome(&why), c.wantData) << label;
      EXPECT_EQ(why, "untouched") << label;
    }
    EXPECT_EQ(capture.lines(), c.lines) << label;
  }
}

}  // namespace
}  // namespace os
