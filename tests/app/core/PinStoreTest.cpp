#include "CoreTestSupport.h"
#include "app/core/PinStore.h"
#include "app/core/UserDefaultManager.h"

namespace app {
namespace {

class PinStoreTest : public testing::CoreTest {};

TEST_F(PinStoreTest, DefaultAndFallbackPinsComeFromTheBundleSettings) {
  EXPECT_EQ(PinStore::defaultPin(), "123");
  EXPECT_EQ(PinStore::fallbackPin(), "000");
  EXPECT_EQ(PinStore::storedPin(), std::nullopt);
  EXPECT_EQ(PinStore::pinOrDefault(), "123");
  os::Bundle::mainBundle()->setInfoDictionaryValue(kDefaultPinInfoKey, os::Value("909"));
  EXPECT_EQ(PinStore::pinOrDefault(), "909");
  os::Bundle::mainBundle()->setInfoDictionaryValue(kDefaultPinInfoKey, os::Value());
  EXPECT_EQ(PinStore::defaultPin(), "");
  os::Bundle::setMainBundlePath(std::string(MORVI_SOURCE_DIR) + "/resources");
}

TEST_F(PinStoreTest, ClearTextPinFromAnEarlierVersionMovesIntoTheKeychain) {
  auto d = os::UserDefaults::standard();
  d->setObject(os::Value("731"), kPasswordKey);
  EXPECT_EQ(PinStore::storedPin(), "731");
  EXPECT_TRUE(d->objectForKey(kPasswordKey).isNull());
  EXPECT_EQ(PinStore::storedPin(), "731");

  // A keychain that cannot be written keeps the clear copy instead of losing it.
  d->setObject(os::Value("555"), kPasswordKey);
  os::security::Keychain::setStoreDirectory("/proc/no-such-place");
  PinStore::migrateFromDefaults();
  EXPECT_EQ(d->objectForKey(kPasswordKey), os::Value("555"));
  os::security::Keychain::setStoreDirectory(keychainDir_);
  EXPECT_EQ(PinStore::storedPin(), "555");
  EXPECT_TRUE(d->objectForKey(kPasswordKey).isNull());
}

TEST_F(PinStoreTest, EmptyPinIsNeverStored) {
  EXPECT_FALSE(PinStore::savePin(""));
  EXPECT_EQ(PinStore::storedPin(), std::nullopt);
  EXPECT_TRUE(PinStore::savePin("246"));
  EXPECT_FALSE(PinStore::savePin(""));
  EXPECT_EQ(PinStore::storedPin(), "246");
}

}  // namespace
}  // namespace app
