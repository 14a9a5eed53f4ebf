/*
 * Checks the engine's error objects, the check functions that fill them, and the file helpers that
 * report through them. The check functions return whether the check passed and write an error only
 * on failure, and callers may pass no out-parameter. File tests work under temporary roots; the
 * last one deletes by path while the folder behind that path keeps being exchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/support/FolderSwap.h"
#include "tests/support/TempDir.h"

namespace {

TEST(APMErrorTest, ErrorsCarryDescriptionAndMonitorContextOnlyWhenGiven) {
  auto e = apm_errorWithCode(3, "SQLite failed", "APMSqliteStore:12");
  EXPECT_EQ(e->domain, kAPMErrorDomain);
  EXPECT_EQ(e->code, 3);
  EXPECT_EQ(e->userInfo.at(os::kLocalizedDescriptionKey), os::Value("SQLite failed"));
  EXPECT_EQ(e->userInfo.at(kAPMMonitorContextKey), os::Value("APMSqliteStore:12"));
  // An empty description is left out altogether and not stored as an empty string.
  EXPECT_TRUE(apm_errorWithCode(1, "").get()->userInfo.empty());
}

TEST(APMErrorTest, CheckFunctions) {
  os::ErrorPtr error;
  EXPECT_TRUE(APMCheckTrue(true, &error, 1, "x"));
  EXPECT_EQ(error, nullptr);
  // A failure with a null out-parameter must only return false.
  EXPECT_FALSE(APMCheckObject(os::Value(), nullptr, 1, "no out-parameter"));
  EXPECT_FALSE(APMCheckObject(std::shared_ptr<int>(), &error, 2, "missing"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->localizedDescription(), "missing");
  // Presence counts, not the value: an optional that holds 0 passes.
  EXPECT_TRUE(APMCheckObject(std::optional<int>(0), &error, 9, "present"));
  EXPECT_FALSE(APMCheckPointer(nullptr, &error, 4, "null"));
  EXPECT_EQ(error->code, 4);
  // Like a C condition, each value but 0 passes, negative ones too.
  EXPECT_TRUE(APMCheckCondition(-1, &error, 5, "non-zero"));
  EXPECT_FALSE(APMCheckCondition(0, &error, 6, "zero"));
  EXPECT_EQ(error->code, 6);
}

TEST(APMErrorTest, ErrorDescriptionWithContextTakesEngineErrorsOnly) {
  // The list mixes what must be skipped with what counts: an error of another domain although it
  // has the same key, a plain string, and an engine error without context. None of them leaves an
  // empty place between the commas, so the result is "first,second".
  APMMonitorContexts contexts{
      apm_errorWithCode(1, "a", "first"),
      os::Error("OtherDomain", 1, {{kAPMMonitorContextKey, os::Value("foreign")}}), "text",
      apm_errorWithCode(2, "b"), apm_errorWithCode(3, "c", "second")};
  EXPECT_EQ(APMErrorDescriptionWithContext(contexts), "first,second");
  EXPECT_EQ(APMErrorDescriptionWithContext({}), "");
}

TEST(APMErrorTest, FileLocations) {
  const std::string root = os::Container::useTemporaryRoot();
  // An empty name gives an empty path and not the folder itself, which a caller could otherwise go
  // on to delete or overwrite.
  EXPECT_EQ(APMLibraryPreferencesPath(""), "");
  EXPECT_EQ(APMLibraryPreferencesPath("com.rarivu.suite"),
            os::FileManager::join(root, "Library/Preferences/com.rarivu.suite.plist"));
  EXPECT_EQ(APMApplicationSupportPath(""), "");
  EXPECT_EQ(APMApplicationSupportPath("db.sql"),
            os::FileManager::join(root, "Library/Application Support/Rarivu/Measurement/db.sql"));

  os::ErrorPtr error;
  EXPECT_FALSE(APMDeleteFile("", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->localizedDescription(), "Received empty path for deleting file");

  // A real file, since exclusion and deletion are both checked by their effect on it.
  const std::string file = os::FileManager::join(root, "f.bin");
  ASSERT_TRUE(os::FileManager::writeAtomically(file, os::Data{1}));
  EXPECT_TRUE(APMExcludeFromBackup(file, nullptr));
  EXPECT_EQ(os::BackupExclusion::isExcludedFromBackup(file), true);
  EXPECT_TRUE(APMDeleteFile(file, nullptr));
  EXPECT_FALSE(os::FileManager::exists(file));
}

// The folder of a file the engine deletes, swapped for a link to an outside
// folder holding a file of the same name, again and again while files are
// deleted there: the look and the removal are made within the folder held
// open, so the outside file is never removed.
TEST(APMErrorTest, AFolderSwappedForALinkWhileDeletingLeavesTheOutsideFile) {
  morvi_test::ScopedTempDir dir("apm-delete-swap");
  const std::string root = dir.path().string();
  const std::string folder = root + "/store";
  const std::string outside = root + "/outside";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/db.sql") << "theirs";
  int deleted = 0;
  {
    // Swapping lasts for this scope only; the checks after it need the folder back as a plain
    // directory.
    morvi_test::FolderSwap swap(folder, outside);
    ASSERT_GE(swap.fd(), 0);
    // Stops as soon as the outside file is gone, since the test has then failed already.
    for (int i = 0; i < 4000 && std::filesystem::exists(outside + "/db.sql"); ++i) {
      // Created through the held descriptor, so the file lands in the real folder whatever the
      // path names at that moment. O_EXCL makes this fail when the file of an earlier round is
      // still there, which is harmless.
      const int fd = ::openat(swap.fd(), "db.sql", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      deleted += APMDeleteFile(folder + "/db.sql", nullptr) ? 1 : 0;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(outside + "/db.sql")) << "the outside file was removed";
  // Without this count the test would also pass if each deletion had simply failed.
  EXPECT_GT(deleted, 0) << "no file of its own was deleted in the folder itself";
  EXPECT_TRUE(std::filesystem::is_directory(folder) && !std::filesystem::is_symlink(folder));
}

}  // namespace
