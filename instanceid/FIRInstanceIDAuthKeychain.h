// FIRInstanceIDAuthKeychain: generic-password items of the instance identity
// client, addressed by service and account, with "*" as a wildcard for either
// (the check-in item and the token cache). Every item carries this keychain's
// generic attribute, so two auth keychains never see each other's items.
//
// What a caller may rely on:
//  - Reads are cached per (service, account), misses included: a second read
//    of the same pair does not query the keychain again until it is written
//    or removed. Wildcard reads always query and are not cached.
//  - A write shows in reads at once, before the keychain has stored it; a
//    write under "*" fails with code -1301 and changes nothing.
//  - The cache is guarded by a lock: the check-in and token stores reach it
//    from several queues at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instanceid/FIRInstanceIDKeychain.h"

class FIRInstanceIDAuthKeychain {
 public:
  explicit FIRInstanceIDAuthKeychain(std::string generic);

  static os::Dictionary keychainQueryForService(const std::string& service,
                                                const std::string& account,
                                                const std::string& generic);
  os::Dictionary keychainQueryForService(const std::string& service,
                                         const std::string& account) const;

  // The items' data, cached per service and account (a miss too). A
  // keychain that could not be read answers nothing with `error` set (a
  // keychain error with its status), and nothing is cached for it: the next
  // call reads again.
  std::vector<os::Data> itemsMatchingService(const std::string& service, const std::string& account,
                                             os::ErrorPtr* error = nullptr);
  std::optional<os::Data> dataForService(const std::string& service, const std::string& account,
                                         os::ErrorPtr* error = nullptr);
  void removeItemsMatchingService(const std::string& service, const std::string& account,
                                  FIRInstanceIDKeychainHandler handler);
  // `accessibility` empty: kSecAttrAccessibleAlwaysThisDeviceOnly.
  void setData(const os::Data& data, const std::string& service, const std::string& accessibility,
               const std::string& account, FIRInstanceIDKeychainHandler handler);

  const std::string& generic() const { return generic_; }

 private:
  std::string generic_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::vector<os::Data>>> cache_;
};
