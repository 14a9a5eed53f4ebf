/*
 * Checks how resources, URL schemes and bundle identifiers are looked up across a list of bundles.
 * The fixture writes small bundle folders under the test's root, each with an Info.plist, and the
 * tests pass them in directly or make one the main bundle. The suffix of the folder's name
 * matters: an .appex folder is treated as an extension, which changes how identifiers are
 * compared.
 */
#include "CoreTestSupport.h"
#include "platform/core/FIRBundleUtil.h"

namespace {

using coretest::CoreTest;

class FIRBundleUtilTest : public CoreTest {
 protected:
  // A bundle folder of its own with the given identifier.
  std::shared_ptr<os::Bundle> makeBundle(const std::string& folder, const std::string& identifier) {
    std::string path = os::FileManager::join(root_, folder);
    // Has to succeed for a folder that is already there too, because a test may ask for the same
    // folder several times.
    EXPECT_TRUE(os::FileManager::createDirectories(path));
    os::Dictionary info;
    // An empty identifier leaves the key out of the Info.plist altogether instead of storing an
    // empty string.
    if (!identifier.empty()) info["CFBundleIdentifier"] = identifier;
    EXPECT_TRUE(os::PropertyList::writeFile(os::Value(info), path + "/Info.plist",
                                            os::PropertyListFormat::XML));
    return os::Bundle::bundleWithPath(path);
  }
};

TEST_F(FIRBundleUtilTest, FindsTheResourceInBundleOrder) {
  auto first = makeBundle("First.bundle", "a.first");
  auto second = makeBundle("Second.bundle", "a.second");
  // The content need not be a property list, since the lookup is checked by the path it answers.
  ASSERT_TRUE(
      os::FileManager::writeAtomically(second->bundlePath() + "/R.plist", std::string("x")));
  EXPECT_EQ(FIRBundleUtil::optionsDictionaryPathWithResourceName("R", "plist", {first, second}),
            second->bundlePath() + "/R.plist");
  // With the file now in both bundles, the earlier one in the list has to win.
  ASSERT_TRUE(os::FileManager::writeAtomically(first->bundlePath() + "/R.plist", std::string("x")));
  EXPECT_EQ(FIRBundleUtil::optionsDictionaryPathWithResourceName("R", "plist", {first, second}),
            first->bundlePath() + "/R.plist");
  EXPECT_EQ(FIRBundleUtil::optionsDictionaryPathWithResourceName("Q", "plist", {first, second}),
            "");
}

TEST_F(FIRBundleUtilTest, RelevantBundlesAreTheProgramsBundle) {
  auto bundles = FIRBundleUtil::relevantBundles();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0]->bundlePath(), bundle_);
  EXPECT_EQ(bundles[1]->bundlePath(), bundle_);
}

TEST_F(FIRBundleUtilTest, URLSchemesOfEveryRelevantBundleInOrder) {
  std::vector<std::string> once = {"morvi", "net.morvi.alarm", "rdv-123"};
  std::vector<std::string> expected = once;
  // The program's bundle is listed twice among the relevant bundles, so its schemes come twice;
  // duplicates are kept.
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(FIRBundleUtil::relevantURLSchemes(), expected);
}

TEST_F(FIRBundleUtilTest, RemovingTheLastPart) {
  EXPECT_EQ(FIRBundleUtil::bundleIdentifierByRemovingLastPartFrom("a.b.c"), "a.b");
  // The last part is the empty text after the final dot, so just that dot goes.
  EXPECT_EQ(FIRBundleUtil::bundleIdentifierByRemovingLastPartFrom("a.b."), "a.b");
  EXPECT_EQ(FIRBundleUtil::bundleIdentifierByRemovingLastPartFrom("abc"), "");
}

TEST_F(FIRBundleUtilTest, BundleIdentifierPrefixInAppAndExtension) {
  // An app needs the identifier itself. An extension first drops the last part of the options'
  // identifier: "a.b.ext.x" becomes "a.b.ext" and matches, while "a.b.ext" becomes "a.b" and does
  // not.
  struct Case {
    bool extension;
    const char* optionsBundleID;
    bool matches;
  } cases[] = {
      {false, "a.b.ext", true}, {false, "a.b.ext.x", false}, {false, "a.b", false},
      {true, "a.b.ext", false}, {true, "a.b.ext.x", true},   {true, "ext", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extension ? "extension " : "app ") + c.optionsBundleID);
    std::string folder = c.extension ? "Widget.appex" : "Host.app";
    auto bundle = makeBundle(folder, "a.b.ext");
    // The main bundle has to be switched before relevantBundles() is called below, as the list is
    // built from it.
    os::Bundle::setMainBundlePath(bundle->bundlePath());
    EXPECT_EQ(FIRBundleUtil::hasBundleIdentifierPrefix(c.optionsBundleID,
                                                       FIRBundleUtil::relevantBundles()),
              c.matches);
  }
}

TEST_F(FIRBundleUtilTest, BundleWithoutIdentifierMatchesNothing) {
  auto bare = makeBundle("Bare.appex", "");
  os::Bundle::setMainBundlePath(bare->bundlePath());
  // In an extension "ext" loses its only part and becomes "".
  EXPECT_FALSE(FIRBundleUtil::hasBundleIdentifierPrefix("ext", {bare}));
  EXPECT_FALSE(FIRBundleUtil::hasBundleIdentifierPrefix("", {bare}));
}

}  // namespace
