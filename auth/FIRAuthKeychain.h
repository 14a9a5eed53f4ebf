// FIRAuthKeychain: a small key-value store over the generic-password items
// of one keychain service (the saved user, the app verification
// credentials). A key K lives in the item of account "rudivoze_auth_1_" + K,
// accessible after first unlock on this device only; an item written under
// the older naming (account K, any service) moves to the current naming at
// its first read.
//
// What a caller may rely on:
//  - Failures are auth keychain errors (17995, "<function> (<status>)");
//    "not found" is never an error: a missing key reads as nullopt and
//    removing it succeeds.
//  - Two items matching one read are an error with status 0.
//  - An empty key throws NSInvalidArgumentException "The key cannot be nil
//    or empty.".
//  - No locks of its own: use it from the auth global work queue.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class FIRAuthKeychain {
 public:
  explicit FIRAuthKeychain(std::string service);  // initWithService

  std::optional<os::Data> dataForKey(const std::string& key, os::ErrorPtr* error);
  bool setData(const os::Data& data, const std::string& key, os::ErrorPtr* error);
  bool removeDataForKey(const std::string& key, os::ErrorPtr* error);

  // The value data of the one item matching a query.
  std::optional<os::Data> itemWithQuery(const os::Dictionary& query, os::ErrorPtr* error);
  std::optional<os::Data> getItemWithQuery(const os::Dictionary& query, os::ErrorPtr* error) {
    return itemWithQuery(query, error);
  }
  bool setItemWithQuery(const os::Dictionary& query, const os::Dictionary& attributes,
                        os::ErrorPtr* error);
  bool deleteItemWithQuery(const os::Dictionary& query, os::ErrorPtr* error);
  bool setItem(const os::Data& item, const os::Dictionary& query, os::ErrorPtr* error);
  bool removeItemWithQuery(const os::Dictionary& query, os::ErrorPtr* error);

  void deleteLegacyItemWithKey(const std::string& key);
  os::Dictionary genericPasswordQueryWithKey(const std::string& key) const;
  static os::Dictionary legacyGenericPasswordQueryWithKey(const std::string& key);

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  std::set<std::string> legacyEntryDeletedForKey_;
};
