/*
 * Checks the flag that keeps a file or folder out of backups, which is stored as an extended
 * attribute of the entry. One test follows the flag through setting, moving and clearing; the
 * other makes sure that links are refused and their target stays untouched. Each works in a
 * temporary folder of its own and removes it at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "os/foundation/BackupExclusion.h"
#include "os/foundation/FileManager.h"
#include "tests/support/ExternalTool.h"

namespace os {
namespace {

TEST(BackupExclusionTest, FlagFollowsTheFile) {
  std::string dir = morvi_test::tempDir() + "/backup flag-XXXXXX";
  // mkdtemp replaces the six X in place, so dir holds the real folder name from here on.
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
  // A missing path fills the error, which tells it apart from a file whose flag is merely off.
  EXPECT_FALSE(BackupExclusion::isExcludedFromBackup(dir + "/missing", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 260);
  EXPECT_FALSE(BackupExclusion::setExcludedFromBackup(dir + "/missing", true));
  std::filesystem::remove_all(dir);
}

// The flag is set on the entry itself, never on what a link leads to nor on
// a file another name shares; a folder of our own takes it too.
TEST(BackupExclusionTest, TheFlagIsNeverSetThroughALink) {
  std::string dir = morvi_test::tempDir() + "/backup flag-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string outside = dir + "/outside";
  ASSERT_TRUE(FileManager::writeAtomically(outside, std::string_view("the user's")));
  struct Case {
    const char* name;
    // symlink and link share this signature, existing target first and new name second, so one
    // loop serves both.
    int (*make)(const char* target, const char* at);
    const char* kind;
  };
  // A hard link raises the link count of the file from 1 to 2, which the expected text names. A
  // symbolic link does not add to it, and each round unlinks its own name again.
  for (const Case& c : {Case{"link", ::symlink, "a symbolic link"},
                        Case{"hard link", ::link, "a file with 2 links"}}) {
    SCOPED_TRACE(c.name);
    const std::string at = dir + "/" + c.name;
    ASSERT_EQ(c.make(outside.c_str(), at.c_str()), 0);
    ErrorPtr error;
    EXPECT_FALSE(BackupExclusion::setExcludedFromBackup(at, true, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->userInfo.at(kFileKindErrorKey), Value(std::string(c.kind)));
    EXPECT_FALSE(BackupExclusion::isExcludedFromBackup(at));
    char value[4];
    // Reads the attribute of the target directly. A value longer than 4 bytes would also give a
    // negative result, but with ERANGE; ENODATA shows that there is no attribute at all.
    EXPECT_LT(::getxattr(outside.c_str(), "user.morvi.excluded-from-backup", value, sizeof value),
              0);
    EXPECT_EQ(errno, ENODATA);
    ::unlink(at.c_str());
  }
  const std::string folder = dir + "/folder";
  ASSERT_TRUE(FileManager::createDirectories(folder));
  ASSERT_TRUE(BackupExclusion::setExcludedFromBackup(folder, true));
  EXPECT_EQ(BackupExclusion::isExcludedFromBackup(folder), true);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace os
