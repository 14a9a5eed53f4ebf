// The kit's defaults file: typed reads, writes only on change, a failed
// write that is tried again, a directory in the file's place (moved aside),
// migration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kit/CLSUserDefaults.h"
#include "tests/kit/KitTestSupport.h"
#include "tests/support/StderrCapture.h"

namespace {

using namespace kit_test;

class CLSUserDefaultsTest : public testing::Test {
 protected:
  std::string dir() const { return env.root() + "/store"; }
  KitEnvironment env;
};

TEST_F(CLSUserDefaultsTest, TypedReadsAndRemoval) {
  CLSUserDefaults store(dir());
  store.setString("s", "string");
  store.setBool(true, "bool");
  store.setInteger(7, "int");
  store.setObject(os::Value(os::Array{1, 2}), "array");
  EXPECT_EQ("s", store.stringForKey("string"));
  EXPECT_EQ(std::nullopt, store.stringForKey("int"));
  EXPECT_TRUE(store.boolForKey("bool"));
  EXPECT_FALSE(store.boolForKey("string")) << "a string is no boolean here";
  EXPECT_FALSE(store.boolForKey("missing"));
  EXPECT_EQ(7, store.integerForKey("int"));
  EXPECT_EQ(0, store.integerForKey("string"));
  store.setObject(os::Value(), "array");
  EXPECT_TRUE(store.objectForKey("array").isNull());
  EXPECT_EQ(3u, store.dictionaryRepresentation().size());
  store.removeAllObjects();
  EXPECT_TRUE(store.dictionaryRepresentation().empty());
}

TEST_F(CLSUserDefaultsTest, WritesOnlyOnChangeAndAFailedWriteIsTriedAgain) {
  std::filesystem::create_directories(env.root());
  // A plain file where a folder above the store's belongs: the write must
  // fail (one in the store's own place would be moved aside).
  const std::string blocker = env.root() + "/blocked";
  const std::string where = blocker + "/store";
  std::ofstream(blocker) << "in the way";
  CLSUserDefaults store(where);
  store.setString("ID-1", "install");
  store.synchronize();
  EXPECT_FALSE(store.synchronizeWroteToDisk());
  EXPECT_TRUE(store.persistedDataDictionary().empty()) << "not written, not taken for written";
  EXPECT_EQ("in the way", slurp(blocker));
  std::filesystem::remove(blocker);
  store.synchronize();
  EXPECT_TRUE(store.synchronizeWroteToDisk());
  EXPECT_EQ(store.dictionaryRepresentation(), store.persistedDataDictionary());
  auto judged = morvi_test::runTool({"/usr/bin/python3", "-c",
                                     "import plistlib,sys\n"
                                     "print(plistlib.load(open(sys.argv[1],'rb')))",
                                     store.fileURL()});
  EXPECT_EQ("{'install': 'ID-1'}\n", judged.output);
  auto modified = std::filesystem::last_write_time(store.fileURL());
  store.synchronize();
  EXPECT_FALSE(store.synchronizeWroteToDisk());
  EXPECT_EQ(modified, std::filesystem::last_write_time(store.fileURL()));

  CLSUserDefaults reopened(where);
  EXPECT_EQ("ID-1", reopened.stringForKey("install"));
}

// The lines of a failed write name the folder and the file as valid text,
// their stray bytes escaped.
TEST_F(CLSUserDefaultsTest, AFailedWriteNamesItsFileAsValidText) {
  const std::string odd = env.root() + "/blocked\xff";
  std::filesystem::create_directories(env.root());
  std::ofstream(odd) << "in the way";
  std::string said;
  {
    morvi_test::StderrCapture capture(env.root() + "/stderr");
    CLSUserDefaults store(odd + "/store");
    store.setString("ID-1", "install");
    store.synchronize();
    EXPECT_FALSE(store.synchronizeWroteToDisk());
    said = capture.text();
  }
  const std::string shown = env.root() + "/blocked\\xff";
  EXPECT_NE(said.find("failed to create directory with error:"), std::string::npos) << said;
  EXPECT_NE(said.find("Unable to open file for writing at path " + shown + "/"), std::string::npos)
      << said;
  EXPECT_NE(said.find(shown), said.rfind(shown)) << "named in both lines: " << said;
  EXPECT_EQ(said.find('\xff'), std::string::npos) << said;
}

TEST_F(CLSUserDefaultsTest, ADirectoryInTheFilesPlaceIsMovedAsideWholeAndTheStoreStartsEmpty) {
  std::filesystem::create_directories(dir() + "/CLSUserDefaults.plist/inner");
  std::ofstream(dir() + "/CLSUserDefaults.plist/inner/note") << "the user's";
  CLSUserDefaults store(dir());
  EXPECT_TRUE(store.dictionaryRepresentation().empty());
  EXPECT_FALSE(std::filesystem::exists(dir() + "/CLSUserDefaults.plist"));
  EXPECT_EQ("the user's", slurp(dir() + "/CLSUserDefaults.plist.moved-aside/inner/note"));
  std::ofstream(dir() + "/CLSUserDefaults.plist") << "not a plist";
  CLSUserDefaults unreadable(dir());
  EXPECT_TRUE(unreadable.dictionaryRepresentation().empty());
}

TEST_F(CLSUserDefaultsTest, ValuesOfTheSystemDefaultsMoveOverOnce) {
  auto standard = os::UserDefaults::standard();
  ASSERT_NE(nullptr, standard);
  standard->setObject(os::Value("old"), "a");
  standard->setObject(os::Value(3), "b");
  CLSUserDefaults store(dir());
  EXPECT_EQ(os::Value("old"), store.objectForKeyByMigratingFromNSUserDefaults("a"));
  EXPECT_TRUE(standard->objectForKey("a").isNull());
  EXPECT_TRUE(store.objectForKeyByMigratingFromNSUserDefaults("").isNull());
  store.migrateFromNSUserDefaults({"b", "c"});
  EXPECT_EQ(3, store.integerForKey("b"));
  EXPECT_TRUE(standard->objectForKey("b").isNull());
  EXPECT_EQ(store.dictionaryRepresentation(), store.persistedDataDictionary());
}

}  // namespace
