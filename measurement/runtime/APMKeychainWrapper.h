// APMKeychainWrapper: small strings kept as generic-password keychain items:
// service = the app ID, account and generic attribute = the identifier's
// UTF-8 bytes, accessible always, this device only. The engine keeps, for
// example, its previous-first-open marker this way.
//
// An empty identifier or app ID, or an empty value, is refused (false or
// nothing). Reading answers nothing for a missing or empty item, and for a
// keychain that cannot be read (for now, or for damage): the status tells
// the two apart, and a caller that would store a value made from what it
// read stores nothing after a failed read, since the keychain may hold one.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

// What a read found: a value, no value (no item, or an empty one), or a
// keychain that could not be read.
enum class APMKeychainRead { found, absent, failed };

class APMKeychainWrapper {
 public:
  // Adds the item, or updates it when a non-empty value is stored; true on
  // success. False, with nothing stored, when the keychain cannot be read.
  static bool upsertKeychainValue(std::string_view value, std::string_view identifier,
                                  std::string_view appID);
  // `status` says what the read found; `failure`, after a failed read, the
  // keychain's file and the system's reason.
  static std::optional<std::string> keychainValueWithIdentifier(
      std::string_view identifier, std::string_view appID, APMKeychainRead* status = nullptr,
      std::string* failure = nullptr);
  static void deleteKeychainValueWithIdentifier(std::string_view identifier,
                                                std::string_view appID);
  // The query naming the item; nothing for an empty identifier or app ID.
  static std::optional<os::Dictionary> searchDirectoryForIdentifier(std::string_view identifier,
                                                                    std::string_view appID);
  static std::optional<os::Data> keychainDataWithIdentifier(std::string_view identifier,
                                                            std::string_view appID,
                                                            APMKeychainRead* status = nullptr,
                                                            std::string* failure = nullptr);
};
