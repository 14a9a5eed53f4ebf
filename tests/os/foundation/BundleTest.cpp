#include <gtest/gtest.h>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"

namespace os {
namespace {

TEST(BundleTest, ReadsInfoPlistAndFindsResources) {
  std::string dir = Container::useTemporaryRoot() + "/App.bundle";
  ASSERT_TRUE(FileManager::createDirectories(dir + "/sounds"));
  ASSERT_TRUE(PropertyList::writeFile(
      Value(Dictionary{{"CFBundleIdentifier", "com.example.alarm"}, {"Version", 3}}),
      dir + "/Info.plist", PropertyListFormat::XML));
  ASSERT_TRUE(FileManager::writeAtomically(dir + "/Main.json", std::string_view("{}")));
  ASSERT_TRUE(FileManager::writeAtomically(dir + "/sounds/alarm.mp3", std::string_view("x")));

  Bundle::setMainBundlePath(dir + "/");
  auto bundle = Bundle::mainBundle();
  EXPECT_EQ(bundle->bundlePath(), dir);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.alarm");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("Version"), Value(3));
  EXPECT_TRUE(bundle->objectForInfoDictionaryKey("Absent").isNull());

  EXPECT_EQ(bundle->pathForResource("Main", "json"), dir + "/Main.json");
  EXPECT_EQ(bundle->pathForResource("Main.json", ""), dir + "/Main.json");
  EXPECT_EQ(bundle->pathForResource("alarm", ".mp3", "sounds"), dir + "/sounds/alarm.mp3");
  EXPECT_EQ(bundle->pathForResource("alarm", "mp3"), "");
  EXPECT_EQ(bundle->pathForResource("Main", "xml"), "");

  bundle->setInfoDictionaryValue("Extra", "yes");
  bundle->setInfoDictionaryValue("Version", Value());
  EXPECT_EQ(Bundle::mainBundle()->objectForInfoDictionaryKey("Extra"), Value("yes"));
  EXPECT_TRUE(bundle->objectForInfoDictionaryKey("Version").isNull());
  bundle->setInfoDictionary({{"CFBundleIdentifier", "other"}});
  EXPECT_EQ(bundle->bundleIdentifier(), "other");

  // A folder without Info.plist is a bundle with an empty dictionary.
  Bundle::setMainBundlePath(dir + "/sounds");
  EXPECT_TRUE(Bundle::mainBundle()->infoDictionary().empty());
  EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "");
  EXPECT_EQ(Bundle::bundleWithPath(dir + "/nope"), nullptr);
}

}  // namespace
}  // namespace os
