#include "CoreTestSupport.h"
#include "app/core/PinStore.h"
#include "app/core/UserDefaultManager.h"

namespace app {
namespace {

class PinStoreTest : public testing::CoreTest {};

TEST_F(PinStoreTest, DefaultAndFallbackPinsComeFromTheBundleSettings) {
  // The app's own bundle carries both settings.
  EXPECT_EQ(PinStore::defaultPin(), "123");
  EXPECT_EQ(PinStore::fallbackPin(), "000");
  EXPECT_EQ(PinStore::storedPin(), std::nullopt);
  EXPECT_EQ(PinStore::pinOrDefault(), "123");
  auto bundle = os::Bundle::mainBundle();
  bundle->setInfoDictionaryValue(kDefaultPinInfoKey, os::Value("909"));
  bundle->setInfoDictionaryValue(kFallbackPinInfoKey, os::Value("818"));
  EXPECT_EQ(PinStore::defaultPin(), "909");
  EXPECT_EQ(PinStore::fallbackPin(), "818");
  EXPECT_EQ(PinStore::pinOrDefault(), "909");
  PinStore::savePin("246");
  EXPECT_EQ(PinStore::pinOrDefault(), "246") << "a stored PIN wins over the setting";
}

TEST_F(PinStoreTest, MissingOrUnusableSettingsGiveTheBuiltInPins) {
  // Without a built-in value an absent setting would leave no PIN that
  // disarms: the empty PIN matches no entry.
  struct Case {
    const char* what;
    os::Value value;
  };
  for (const Case& c : {Case{"absent", os::Value()}, Case{"empty", os::Value("")},
                        Case{"not text", os::Value(int64_t(456))}}) {
    auto bundle = os::Bundle::mainBundle();
    bundle->setInfoDictionaryValue(kDefaultPinInfoKey, c.value);
    bundle->setInfoDictionaryValue(kFallbackPinInfoKey, c.value);
    EXPECT_EQ(PinStore::defaultPin(), "123") << c.what;
    EXPECT_EQ(PinStore::fallbackPin(), "000") << c.what;
    EXPECT_EQ(PinStore::pinOrDefault(), "123") << c.what;
  }

  // A bundle with no information property list at all.
  auto empty = std::filesystem::path(root_ + "-bundle without plist");
  std::filesystem::create_directories(empty);
  os::Bundle::setMainBundlePath(empty.string());
  ASSERT_TRUE(os::Bundle::mainBundle()->infoDictionary().empty());
  EXPECT_EQ(PinStore::defaultPin(), "123");
  EXPECT_EQ(PinStore::fallbackPin(), "000");
  std::filesystem::remove_all(empty);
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
