/*
 * Checks that GULUserDefaults keeps each suite in a domain of its own on disk, shares values
 * between instances of one suite, and follows the container in use.
 */
#include <gtest/gtest.h>

#include "os/foundation/Container.h"
#include "os/foundation/PropertyList.h"
#include "os/rarivu/GULUserDefaults.h"

namespace {

class GULUserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh root and a reset give each test empty defaults.
    os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
  }
  void TearDown() override { os::UserDefaults::resetAll(); }
};

TEST_F(GULUserDefaultsTest, SuiteIsItsOwnDomainOnDisk) {
  GULUserDefaults suite("com.rarivu.diagnostics.test");
  suite.setObject(os::Value(os::Date{1700000000.5}), "last");
  suite.setInteger(42, "count");
  suite.setBool(true, "flag");
  ASSERT_TRUE(suite.synchronize());

  EXPECT_TRUE(GULUserDefaults::standardUserDefaults()->objectForKey("last").isNull());
  // Reads the property list directly, after synchronize, so the values are proved to be in the
  // file.
  auto onDisk =
      os::PropertyList::readFile(os::UserDefaults::pathForDomain("com.rarivu.diagnostics.test"));
  EXPECT_EQ(onDisk["last"], os::Value(os::Date{1700000000.5}));
  EXPECT_EQ(onDisk["count"], os::Value(42));

  // Another instance on the same suite sees the same values.
  GULUserDefaults again("com.rarivu.diagnostics.test");
  EXPECT_EQ(again.integerForKey("count"), 42);
  EXPECT_TRUE(again.boolForKey("flag"));
  again.removeObjectForKey("flag");
  // The removal made through the other instance is seen here: the flag was true, and a missing key
  // reads as false.
  EXPECT_FALSE(suite.boolForKey("flag"));
}

TEST_F(GULUserDefaultsTest, StandardFollowsTheCurrentContainer) {
  auto standard = GULUserDefaults::standardUserDefaults();
  standard->setDouble(2.5, "x");
  EXPECT_EQ(standard->doubleForKey("x"), 2.5);
  // The object obtained earlier is kept across the switch, so it has to look up the current
  // container on later reads.
  os::Container::useTemporaryRoot();
  os::UserDefaults::resetAll();
  EXPECT_TRUE(standard->objectForKey("x").isNull());
  EXPECT_FALSE(standard->stringForKey("x").has_value());
}

}  // namespace
