/*
 * Checks how the app's surroundings are derived: whether it is an extension from the main bundle's
 * folder name, and the device model and system version from what uname reports.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"

namespace {

// The folder name has to end in ".appex", dot included: "appex" alone is no extension, while
// ".appex" is one, and a trailing slash makes no difference.
TEST(GULAppEnvironmentUtilTest, AppExtensionByBundleFolder) {
  std::string root = os::Container::useTemporaryRoot();
  struct Case {
    const char* folder;
    bool extension;
  } cases[] = {{"Morvi.app", false},
               {"Widget.appex", true},
               {"Widget.appex/", true},
               {"appex", false},
               {".appex", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string path = os::FileManager::join(root, c.folder);
    os::FileManager::createDirectories(path);
    os::Bundle::setMainBundlePath(path);
    EXPECT_EQ(GULAppEnvironmentUtil::isAppExtension(), c.extension);
  }
}

TEST(GULAppEnvironmentUtilTest, DeviceFacts) {
  os::Container::useTemporaryRoot();
  struct utsname info;
  ASSERT_EQ(uname(&info), 0);
  EXPECT_EQ(GULAppEnvironmentUtil::deviceModel(), info.machine);
  std::string version = GULAppEnvironmentUtil::systemVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(std::string(info.release).rfind(version, 0), 0u);  // a prefix of the release
  // For a release such as "5.15.0-91-generic", "5.15.0" passes; "5.15.0-91" would fail here on the
  // dash, and "5.15." on the next check for its last dot.
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos);
  EXPECT_NE(version.back(), '.');
  EXPECT_FALSE(GULAppEnvironmentUtil::isFromAppStore());
  EXPECT_FALSE(GULAppEnvironmentUtil::isAppStoreReceiptSandbox());
  EXPECT_TRUE(GULAppEnvironmentUtil::isSimulator());
  EXPECT_FALSE(GULAppEnvironmentUtil::isJailbroken());
}

}  // namespace
