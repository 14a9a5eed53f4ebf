#include <cerrno>
#include <cstring>
#include <fstream>

#include "CoreTestSupport.h"
#include "app/core/PinStore.h"
#include "app/core/UserDefaultManager.h"
#include "os/foundation/FileManager.h"
#include "os/security/Keychain.h"
#include "app/core/PasswordPopupVM.h"
#include "tests/support/FailingReads.h"
#include "tests/support/StderrCapture.h"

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

// A PIN the keychain cannot take is not reported as stored, and the line
// says which file or folder refused it and the system's reason.
TEST_F(PinStoreTest, APinThatCannotBeStoredIsNamedWithTheFileAndTheReason) {
  ASSERT_TRUE(PinStore::savePin("246"));
  const std::string blocker = root_ + "-keychain-blocker";
  std::ofstream(blocker) << "x";
  os::security::Keychain::setStoreDirectory(blocker + "/store");
  {
    morvi_test::StderrCapture console(root_ + "-stderr");
    EXPECT_FALSE(PinStore::savePin("427"));
    EXPECT_EQ(PinStore::storedPin(), std::nullopt);
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u) << console.text();
    EXPECT_EQ(lines[0].rfind("PinStore: cannot store the PIN: Could not create folder", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(blocker), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::strerror(ENOTDIR)), std::string::npos) << lines[0];
  }
  os::security::Keychain::setStoreDirectory(keychainDir_);
  std::filesystem::remove(blocker);
  EXPECT_EQ(PinStore::storedPin(), "246") << "the PIN stored before is kept";

  // A store that does not read names its file as well.
  ASSERT_TRUE(os::FileManager::writeAtomically(os::security::Keychain::keyPath(),
                                               os::Data(32, 0x5a)));
  morvi_test::StderrCapture console(root_ + "-stderr");
  EXPECT_EQ(PinStore::storedPin(), std::nullopt);
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 1u) << console.text();
  EXPECT_NE(lines[0].find("PinStore: cannot read the PIN: Could not read"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(os::security::Keychain::storePath()), std::string::npos) << lines[0];
}

// A stored PIN that cannot be read for now is not "no PIN stored": the
// default PIN never disarms meanwhile, and once the keychain reads again
// the stored PIN is the one that disarms.
TEST_F(PinStoreTest, APinThatCannotBeReadForNowIsNeverTheDefault) {
  MORVI_UNDER_FAILING_READS();
  struct Case {
    const char* file;
    const char* calls;
    int error;
  };
  for (const Case& c : {Case{"keychain.sealed", "read", EIO}, Case{"keychain.sealed", "read", ENOMEM},
                        Case{"keychain.key", "read", EIO}, Case{"keychain.sealed", "fstat", EIO},
                        Case{"keychain.sealed", "open", EMFILE}}) {
    SCOPED_TRACE(std::string(c.file) + " " + c.calls + " " + std::strerror(c.error));
    ASSERT_TRUE(PinStore::savePin("482"));
    setAlarmState(AlarmState::fired);
    os::rx::PublishSubject<std::string> keys;
    int disarms = 0;
    os::rx::DisposeBag bag;
    auto popup = std::make_shared<PasswordPopupVM>();
    {
      morvi_test::StderrCapture console(root_ + "-stderr");
      morvi_test::ScopedFailingReads failing({keychainDir_ + "/" + c.file, c.calls, c.error});
      EXPECT_EQ(PinStore::pinOrDefault(), "");
      popup = std::make_shared<PasswordPopupVM>();
      popup->bind(keys);
      popup->disarmAlarmSubject.subscribe([&](const os::rx::Unit&) { ++disarms; }).disposed(bag);
      for (char k : std::string("123")) keys.onNext(std::string(1, k));
      vt_.advance(0.1);
      EXPECT_EQ(disarms, 0) << "the default PIN disarmed while the stored one could not be read";

      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
      const std::string text = console.text();
      EXPECT_NE(text.find("PinStore: cannot read the PIN"), std::string::npos) << text;
      EXPECT_NE(text.find(std::strerror(c.error)), std::string::npos) << text;
    }
    EXPECT_EQ(PinStore::storedPin(), "482") << "the stored PIN is kept";
    // Read again at the next key press: the stored PIN disarms.
    for (char k : std::string("482")) keys.onNext(std::string(1, k));
    vt_.advance(0.1);
    EXPECT_EQ(disarms, 1);
    setAlarmState(AlarmState::disarmed);
  }
}

}  // namespace
}  // namespace app
