// APMKeychainWrapper: small strings kept as generic-password keychain items:
// service = the app ID, account and generic attribute = the identifier's
// UTF-8 bytes, accessible always, this device only. The engine keeps, for
// example, its previous-first-open marker this way.
//
// An empty identifier or app ID, or an empty value, is refused (false or
// nothing). Reading answers nothing for a missing or empty item. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

class APMKeychainWrapper {
 public:
  // Adds the item, or updates it when a non-empty value is stored; true on
  // success.
  static bool upsertKeychainValue(std::string_view value, std::string_view identifier,
                                  std::string_view appID);
  static std::optional<std::string> keychainValueWithIdentifier(std::string_view identifier,
                                                                std::string_view appID);
  static void deleteKeychainValueWithIdentifier(std::string_view identifier,
                                                std::string_view appID);
  // The query naming the item; nothing for an empty identifier or app ID.
  static std::optional<os::Dictionary> searchDirectoryForIdentifier(std::string_view identifier,
                                                                    std::string_view appID);
  static std::optional<os::Data> keychainDataWithIdentifier(std::string_view identifier,
                                                            std::string_view appID);
};
