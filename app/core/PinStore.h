// PinStore: where the one disarm PIN lives. It is a secret, so it is kept in
// the keychain (one generic-password item: service the app's bundle
// identifier, account "Morvi_Password"), never in the user defaults.
//
// What a caller may rely on:
//  - storedPin() first moves a PIN that an earlier version left in the clear
//    under the user-defaults key "Morvi_Password" into the keychain and
//    removes it from the defaults (only once the keychain holds it); then
//    answers the keychain's PIN, or nullopt when none is stored or the
//    keychain cannot be read (logged on standard error).
//  - A PIN that cannot be read for now (the keychain's file, or the bundle's
//    Info.plist that names the keychain item, fails to read) is not "none
//    stored": pinOrDefault() then answers the empty text, which disarms
//    nothing, never the default PIN, and each later call reads again.
//  - savePin() never stores the empty text: an empty PIN keeps what is stored.
//  - The default PIN (used while none is stored) and the fallback PIN (the
//    editor's replacement for a PIN it cannot edit) are settings of the app
//    bundle's information property list: "MorviDefaultPIN" and
//    "MorviFallbackPIN". A setting that is absent, not text or empty gives the
//    built-in value ("123" and "000"), so there is always a PIN that disarms.
// Main thread only.
#pragma once

#include <optional>
#include <string>

namespace app {

inline constexpr const char* kDefaultPinInfoKey = "MorviDefaultPIN";
inline constexpr const char* kFallbackPinInfoKey = "MorviFallbackPIN";
inline constexpr const char* kPinKeychainAccount = "Morvi_Password";
inline constexpr const char* kBuiltInDefaultPin = "123";
inline constexpr const char* kBuiltInFallbackPin = "000";

class PinStore {
 public:
  enum class Read { stored, absent, unreadable };
  // The keychain's PIN into `pin` when stored; one line when unreadable.
  static Read readPin(std::string* pin);
  static std::optional<std::string> storedPin();
  // storedPin(), the default PIN when none is stored, or the empty text when
  // the PIN cannot be read for now.
  static std::string pinOrDefault();
  // False when nothing was stored (empty PIN, keychain failure, or an item
  // the unreadable bundle cannot name).
  static bool savePin(const std::string& pin);
  // The move out of the user defaults; safe to call any number of times.
  static void migrateFromDefaults();

  static std::string defaultPin();
  static std::string fallbackPin();
  static std::string keychainService();
};

}  // namespace app
