/*
 * Puts one profile after another into a temporary folder that serves as the main bundle and checks
 * what isDebugBuild() answers for each. The answer must follow the file as it stands at each call:
 * a result kept from an earlier call would fail the later rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "DurudirKit/FBSDKMarketingKitUtility.h"
#include "os/foundation/Bundle.h"
#include "tests/support/TempDir.h"

namespace {

// A development build is told by the provisioning profile's entitlement,
// whatever whitespace (line breaks, tabs, no-break spaces) lies between
// its tags.
TEST(FBSDKMarketingKitUtilityTest, DebugBuildIsReadFromTheProvisioningProfile) {
  morvi_test::ScopedTempDir dir("morvi-provisioning");
  os::Bundle::setMainBundlePath(dir.path().string());
  struct Case {
    const char* what;
    std::optional<std::string> profile;  // none: no file
    bool debug;
  };
  // The length is given because the bytes hold a zero: built from the pointer alone, the string
  // would end after six bytes.
  const std::string binary("\x30\x82\x0b\x1a\x06\x09\x00\xff", 8);
  const Case cases[] = {
      {"no profile", std::nullopt, false},
      {"allowed", "<dict><key>get-task-allow</key><true/></dict>", true},
      {"allowed across lines, inside signed bytes",
       binary + "<key>get-task-allow</key>\r\n\t\t<true/>" + binary, true},
      {"Latin-1 spaces", "<key>get-task-allow</key>\xa0\x85<true/>", true},
      {"split inside the tag", "<key>get-task-\n allow</key><true/>", true},
      {"not allowed", "<key>get-task-allow</key><false/>", false},
      {"another key", "<key>beta-reports-active</key><true/>", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir.path() / "embedded.mobileprovision");
    // The temporary stream closes at the end of its statement, so the bytes are written out before
    // the check reads them.
    if (c.profile)
      std::ofstream(dir.path() / "embedded.mobileprovision", std::ios::binary) << *c.profile;
    EXPECT_EQ(FBSDKMarketingKitUtility::isDebugBuild(), c.debug);
  }
  std::filesystem::remove(dir.path() / "embedded.mobileprovision");
  // The path now exists but holds no readable file, which must count as no development build.
  std::filesystem::create_directory(dir.path() / "embedded.mobileprovision");
  EXPECT_FALSE(FBSDKMarketingKitUtility::isDebugBuild()) << "a folder in its place";
}

}  // namespace
