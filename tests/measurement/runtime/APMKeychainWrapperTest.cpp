/*
 * Runs one keychain item through its life: absent, added, updated, read back, refused bad input,
 * and deleted. The wrapper does the writing, while one read goes to the platform keychain directly
 * to see the bytes it keeps.
 */
#include <gtest/gtest.h>

#include "measurement/runtime/APMKeychainWrapper.h"
#include "os/security/Keychain.h"
#include "tests/support/TempDir.h"

namespace {

TEST(APMKeychainWrapperTest, UpsertReadAndDelete) {
  morvi_test::ScopedTempDir dir("apm-keychain");
  // Points the store at a temporary directory before the first wrapper call, so the opening lookup
  // finds nothing.
  os::security::Keychain::setStoreDirectory(dir.path().string());
  const char* app = "com.example.morvi";
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", app), std::nullopt);
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("1", "_pfo", app));
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", app), "1");
  EXPECT_TRUE(APMKeychainWrapper::upsertKeychainValue("2", "_pfo", app));  // an update
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", app), "2");
  // Items are told apart by app ID and identifier.
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", "com.example.other"),
            std::nullopt);
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("other", app), std::nullopt);
  // The item is stored as the platform keeps it.
  auto stored = os::security::Keychain::password(app, "_pfo");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "2");

  // An empty value, identifier or app ID makes the upsert return false. A lookup with an empty
  // identifier gives no value.
  EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("", "_pfo", app));
  EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("x", "", app));
  EXPECT_FALSE(APMKeychainWrapper::upsertKeychainValue("x", "_pfo", ""));
  EXPECT_EQ(APMKeychainWrapper::searchDirectoryForIdentifier("", app), std::nullopt);

  APMKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", app);
  EXPECT_EQ(APMKeychainWrapper::keychainValueWithIdentifier("_pfo", app), std::nullopt);
}

}  // namespace
