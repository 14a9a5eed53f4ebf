#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"

namespace os {
namespace {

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
  uint64_t g = Container::generation();
  std::string other = Container::useTemporaryRoot();
  EXPECT_NE(other, dir_);
  EXPECT_GT(Container::generation(), g);
  EXPECT_EQ(FileManager::contentsOfDirectory(other)->size(), 0u);
}

TEST_F(FileManagerTest, AtomicWriteReplacesWholeFileWithMode) {
  std::string path = dir_ + "/secret";
  ASSERT_TRUE(FileManager::writeAtomically(path, std::string_view("first version"), nullptr, 0600));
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
  EXPECT_FALSE(FileManager::writeAtomically(dir_ + "/missing/x", std::string_view("x"), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 4);
  EXPECT_EQ(error->userInfo.at("NSFilePath"), Value(dir_ + "/missing/x"));
}

TEST_F(FileManagerTest, ErrorsCarryPlatformCodes) {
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
  auto modeOf = [](const std::string& path) -> unsigned {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  };
  ASSERT_TRUE(FileManager::createDirectories(dir_ + "/shared"));
  ASSERT_EQ(::chmod((dir_ + "/shared").c_str(), 0755), 0);
  const mode_t old = ::umask(0);
  const bool made = FileManager::createPrivateDirectories(dir_ + "/shared/a/b c/d");
  const bool again = FileManager::createPrivateDirectories(dir_ + "/shared/a/b c/d/");
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_TRUE(again);
  EXPECT_EQ(modeOf(dir_ + "/shared"), 0755u);
  for (const char* folder : {"/shared/a", "/shared/a/b c", "/shared/a/b c/d"})
    EXPECT_EQ(modeOf(dir_ + folder), 0700u) << folder;

  ASSERT_TRUE(FileManager::writeAtomically(dir_ + "/file", std::string_view("x")));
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

}  // namespace
}  // namespace os
