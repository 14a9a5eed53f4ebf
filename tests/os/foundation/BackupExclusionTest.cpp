#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "os/foundation/BackupExclusion.h"
#include "os/foundation/FileManager.h"
#include "tests/support/ExternalTool.h"

namespace os {
namespace {

TEST(BackupExclusionTest, FlagFollowsTheFile) {
  std::string dir = morvi_test::tempDir() + "/backup flag-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/a file.plist";
  ASSERT_TRUE(FileManager::writeAtomically(path, std::string_view("x")));
  EXPECT_EQ(BackupExclusion::isExcludedFromBackup(path), false);
  ASSERT_TRUE(BackupExclusion::setExcludedFromBackup(path, true));
  EXPECT_EQ(BackupExclusion::isExcludedFromBackup(path), true);
  ASSERT_TRUE(FileManager::move(path, dir + "/moved"));
  EXPECT_EQ(BackupExclusion::isExcludedFromBackup(dir + "/moved"), true);
  ASSERT_TRUE(BackupExclusion::setExcludedFromBackup(dir + "/moved", false));
  EXPECT_EQ(BackupExclusion::isExcludedFromBackup(dir + "/moved"), false);
  ErrorPtr error;
  EXPECT_FALSE(BackupExclusion::isExcludedFromBackup(dir + "/missing", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 260);
  EXPECT_FALSE(BackupExclusion::setExcludedFromBackup(dir + "/missing", true));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace os
