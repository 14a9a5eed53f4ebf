/*
 * Checks how a Bundle reads its Info.plist, finds resource files and turns text that is not UTF-8
 * into UTF-8. The tests write small bundles below a temporary root and then open them, either as
 * the main bundle, which is state shared by the process, or directly by path. Lookups that find
 * nothing answer an empty string or a null value.
 */
#include <gtest/gtest.h>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"
#include "tests/support/ExternalTool.h"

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

  // The trailing slash is dropped: bundlePath() and the resource paths below are built on plain
  // dir.
  Bundle::setMainBundlePath(dir + "/");
  auto bundle = Bundle::mainBundle();
  EXPECT_EQ(bundle->bundlePath(), dir);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.alarm");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("Version"), Value(3));
  EXPECT_TRUE(bundle->objectForInfoDictionaryKey("Absent").isNull());

  EXPECT_EQ(bundle->pathForResource("Main", "json"), dir + "/Main.json");
  // The extension may be part of the name, and in the next call it may come with its dot.
  EXPECT_EQ(bundle->pathForResource("Main.json", ""), dir + "/Main.json");
  EXPECT_EQ(bundle->pathForResource("alarm", ".mp3", "sounds"), dir + "/sounds/alarm.mp3");
  // The search does not descend into folders: alarm.mp3 lies in sounds and is found only when that
  // folder is named.
  EXPECT_EQ(bundle->pathForResource("alarm", "mp3"), "");
  EXPECT_EQ(bundle->pathForResource("Main", "xml"), "");

  bundle->setInfoDictionaryValue("Extra", "yes");
  // A key set to null afterwards reads like one that was never there.
  bundle->setInfoDictionaryValue("Version", Value());
  // Read through mainBundle() again to show that the change reached the shared main bundle and not
  // a copy.
  EXPECT_EQ(Bundle::mainBundle()->objectForInfoDictionaryKey("Extra"), Value("yes"));
  EXPECT_TRUE(bundle->objectForInfoDictionaryKey("Version").isNull());
  // The identifier follows the current dictionary; the value read from the file earlier is not
  // kept.
  bundle->setInfoDictionary({{"CFBundleIdentifier", "other"}});
  EXPECT_EQ(bundle->bundleIdentifier(), "other");

  // A folder without Info.plist is a bundle with an empty dictionary.
  Bundle::setMainBundlePath(dir + "/sounds");
  EXPECT_TRUE(Bundle::mainBundle()->infoDictionary().empty());
  EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "");
  // A path that does not exist gives no bundle at all, unlike a folder that merely lacks an
  // Info.plist.
  EXPECT_EQ(Bundle::bundleWithPath(dir + "/nope"), nullptr);
}

// An Info.plist whose strings are not UTF-8 (an XML file written as
// Latin-1; a binary one whose byte strings hold bytes above 127, as python's
// plistlib writes them and then patched) answers text: those bytes read as
// Latin-1, keys and nested values too. So do the test hooks.
TEST(BundleTest, StringsThatAreNotUTF8ComeOutAsText) {
  const std::string root = Container::useTemporaryRoot();
  const std::string xml = root + "/Xml.bundle", binary = root + "/Binary.bundle";
  ASSERT_TRUE(FileManager::createDirectories(xml));
  ASSERT_TRUE(FileManager::createDirectories(binary));
  // A lone E9 byte is valid Latin-1 but not UTF-8, although the header claims UTF-8. Plain already
  // holds the correct pair C3 A9 and must not be converted a second time.
  ASSERT_TRUE(FileManager::writeAtomically(
      xml + "/Info.plist",
      std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleShortVersionString</key><string>1.0\xE9</string>"
                       "<key>Caf\xE9</key><array><string>r\xE9sum\xE9</string></array>"
                       "<key>Plain</key><string>caf\xC3\xA9</string>"
                       "</dict></plist>\n")));
  // '~' stands in for the byte E9. Both are one byte long, so the patch leaves the lengths and
  // offsets of the binary file valid. plistlib stores the text of Plain as UTF-16 because it is
  // not ASCII, so the patch does not touch it.
  auto written = morvi_test::runPython(
      "import plistlib, sys\n"
      "data = plistlib.dumps({'CFBundleShortVersionString': '1.0~', 'Caf~': ['r~sum~'],\n"
      "                       'Plain': 'caf\\u00e9'}, fmt=plistlib.FMT_BINARY)\n"
      "open(sys.argv[1], 'wb').write(data.replace(b'~', b'\\xe9'))\n",
      {binary + "/Info.plist"});
  ASSERT_EQ(written.exitCode(), 0) << written.output;
  for (const std::string& dir : {xml, binary}) {
    SCOPED_TRACE(dir);
    Bundle bundle(dir);
    // E9 read as Latin-1 is U+00E9, which UTF-8 writes as C3 A9.
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"),
              Value("1.0\xC3\xA9"));
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("Caf\xC3\xA9"),
              Value(Array{Value("r\xC3\xA9sum\xC3\xA9")}));
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("Plain"), Value("caf\xC3\xA9"));
    // Three entries as written: the converted key takes the place of the raw one instead of
    // joining it.
    EXPECT_EQ(bundle.infoDictionary().size(), 3u);
  }
  Bundle hooked(xml);
  // FF never occurs in UTF-8; as Latin-1 it is U+00FF and becomes C3 BF.
  hooked.setInfoDictionaryValue("CFBundleVersion", Value("7\xFF"));
  EXPECT_EQ(hooked.objectForInfoDictionaryKey("CFBundleVersion"), Value("7\xC3\xBF"));
  // Replacing the dictionary converts as well, down to the key and the value inside the nested
  // one.
  hooked.setInfoDictionary({{"K\xE9", Value(Dictionary{{"v", Value("\xE9")}})}});
  EXPECT_EQ(hooked.infoDictionary(),
            (Dictionary{{"K\xC3\xA9", Value(Dictionary{{"v", Value("\xC3\xA9")}})}}));
}

}  // namespace
}  // namespace os
