#include "app/core/PinStore.h"

#include <cstdio>

#include "app/core/UserDefaultManager.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Strings.h"
#include "os/foundation/UserDefaults.h"
#include "os/security/Keychain.h"

namespace app {
namespace {

// The bundle setting, or `builtIn` when the bundle does not give one: an empty
// PIN would match no entry and leave the alarm impossible to disarm.
std::string infoString(const char* key, const char* builtIn) {
  auto bundle = os::Bundle::mainBundle();
  if (!bundle) return builtIn;
  const os::Value value = bundle->objectForInfoDictionaryKey(key);
  const std::string* text = value.getString();
  return text && !text->empty() ? *text : std::string(builtIn);
}

os::Data bytes(const std::string& s) {
  return os::Data(s.begin(), s.end());
}

// Why a keychain call failed: the file and the system's reason when the
// keychain knows them, else its status's text.
std::string keychainReason(os::security::OSStatus status) {
  std::string why;
  if (status == os::security::errSecIO || status == os::security::errSecDecode) {
    why = os::security::Keychain::lastFailure();
  }
  if (why.empty()) why = os::security::SecCopyErrorMessageString(status);
  return os::Strings::escapingStrayBytes(why);
}

}  // namespace

std::string PinStore::keychainService() {
  std::string id = os::Bundle::mainBundle()->bundleIdentifier();
  return id.empty() ? "morvi" : id;
}

void PinStore::migrateFromDefaults() {
  auto defaults = os::UserDefaults::standard();
  os::Value legacy = defaults->objectForKey(kPasswordKey);
  if (legacy.isNull()) return;
  if (const std::string* pin = legacy.getString(); pin && !pin->empty()) {
    os::security::OSStatus status =
        os::security::Keychain::setPassword(keychainService(), kPinKeychainAccount, bytes(*pin));
    if (status != os::security::errSecSuccess) {
      // Keep the clear copy rather than lose the PIN; the next call retries.
      std::fprintf(stderr, "PinStore: cannot move the PIN into the keychain: %s\n",
                   keychainReason(status).c_str());
      return;
    }
  }
  defaults->removeObjectForKey(kPasswordKey);
}

PinStore::Read PinStore::readPin(std::string* pin) {
  // The item is named by the bundle's identifier: a bundle that cannot be
  // read for now names another item, which would answer "none stored".
  if (auto bundle = os::Bundle::mainBundle()) {
    if (auto why = bundle->infoReadFailure()) {
      std::fprintf(stderr, "PinStore: cannot read the PIN: the bundle's settings cannot be read (%s)\n",
                   os::Strings::escapingStrayBytes(*why).c_str());
      return Read::unreadable;
    }
  }
  migrateFromDefaults();
  os::security::OSStatus status = 0;
  auto data = os::security::Keychain::password(keychainService(), kPinKeychainAccount, &status);
  if (!data) {
    if (status == os::security::errSecItemNotFound) return Read::absent;
    std::fprintf(stderr, "PinStore: cannot read the PIN: %s\n", keychainReason(status).c_str());
    return Read::unreadable;
  }
  *pin = std::string(data->begin(), data->end());
  return Read::stored;
}

std::optional<std::string> PinStore::storedPin() {
  std::string pin;
  if (readPin(&pin) != Read::stored) return std::nullopt;
  return pin;
}

std::string PinStore::pinOrDefault() {
  std::string pin;
  switch (readPin(&pin)) {
    case Read::stored: return pin;
    case Read::absent: return defaultPin();
    case Read::unreadable: break;
  }
  // Not the default PIN: one is stored that could not be read.
  return std::string();
}

bool PinStore::savePin(const std::string& pin) {
  if (pin.empty()) return false;
  if (auto bundle = os::Bundle::mainBundle()) {
    if (auto why = bundle->infoReadFailure()) {
      std::fprintf(stderr,
                   "PinStore: cannot store the PIN: the bundle's settings cannot be read (%s); "
                   "the stored PIN is kept\n",
                   os::Strings::escapingStrayBytes(*why).c_str());
      return false;
    }
  }
  migrateFromDefaults();
  os::security::OSStatus status =
      os::security::Keychain::setPassword(keychainService(), kPinKeychainAccount, bytes(pin));
  if (status != os::security::errSecSuccess) {
    std::fprintf(stderr, "PinStore: cannot store the PIN: %s\n", keychainReason(status).c_str());
    return false;
  }
  return true;
}

std::string PinStore::defaultPin() {
  return infoString(kDefaultPinInfoKey, kBuiltInDefaultPin);
}
std::string PinStore::fallbackPin() {
  return infoString(kFallbackPinInfoKey, kBuiltInFallbackPin);
}

}  // namespace app
