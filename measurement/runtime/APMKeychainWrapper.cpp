/*
 * Stores, reads and deletes short strings in the keychain, addressing an item by one query
 * dictionary built from its identifier and app ID. A string read goes through the raw-bytes read,
 * which sorts the keychain's answer into found, absent or failed. A write starts with such a read,
 * and its outcome selects update, add or refusal. Nothing is cached here, so each call asks the
 * keychain again.
 */
#include "measurement/runtime/APMKeychainWrapper.h"

#include "os/security/Keychain.h"

namespace {

// The platform's "always, this device only" accessibility.
constexpr const char* kAccessibleAlwaysThisDeviceOnly = "dku";

}  // namespace

namespace sec = os::security;

std::optional<os::Dictionary> APMKeychainWrapper::searchDirectoryForIdentifier(
    std::string_view identifier, std::string_view appID) {
  if (identifier.empty() || appID.empty()) return std::nullopt;
  const os::Data account(identifier.begin(), identifier.end());
  return os::Dictionary{{sec::kSecClass, os::Value(sec::kSecClassGenericPassword)},
                        {sec::kSecAttrService, os::Value(appID)},
                        {sec::kSecAttrAccount, os::Value(std::string(identifier))},
                        {sec::kSecAttrGeneric, os::Value(account)}};
}

std::optional<os::Data> APMKeychainWrapper::keychainDataWithIdentifier(std::string_view identifier,
                                                                       std::string_view appID,
                                                                       APMKeychainRead* status,
                                                                       std::string* failure) {
  // Set before the first return, so a refused identifier, a missing item and an empty one report
  // absent without further assignments.
  if (status) *status = APMKeychainRead::absent;
  auto query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  (*query)[sec::kSecMatchLimit] = os::Value(sec::kSecMatchLimitOne);
  (*query)[sec::kSecReturnData] = os::Value(true);
  os::Value result;
  const sec::OSStatus copied = sec::SecItemCopyMatching(*query, &result);
  // A missing item is an ordinary answer: it leaves before the failure branch, so `failure` stays
  // untouched.
  if (copied == sec::errSecItemNotFound) return std::nullopt;
  if (copied != sec::errSecSuccess) {
    // Not "no item": the keychain may hold one it could not give now.
    if (status) *status = APMKeychainRead::failed;
    if (failure) {
      *failure = copied == sec::errSecIO || copied == sec::errSecDecode
                     ? sec::Keychain::lastFailure()
                     : sec::SecCopyErrorMessageString(copied);
    }
    return std::nullopt;
  }
  if (const os::Data* data = result.getData()) {
    // An empty item comes back as empty data while the status stays absent;
    // keychainValueWithIdentifier() then turns that data into nothing.
    if (status && !data->empty()) *status = APMKeychainRead::found;
    return *data;
  }
  return std::nullopt;
}

std::optional<std::string> APMKeychainWrapper::keychainValueWithIdentifier(
    std::string_view identifier, std::string_view appID, APMKeychainRead* status,
    std::string* failure) {
  auto data = keychainDataWithIdentifier(identifier, appID, status, failure);
  if (!data || data->empty()) return std::nullopt;
  return std::string(data->begin(), data->end());
}

bool APMKeychainWrapper::upsertKeychainValue(std::string_view value, std::string_view identifier,
                                             std::string_view appID) {
  auto query = searchDirectoryForIdentifier(identifier, appID);
  if (value.empty() || !query) return false;
  const os::Data bytes(value.begin(), value.end());
  APMKeychainRead read = APMKeychainRead::absent;
  // The string is dropped because only the status matters: found leads to an update, absent to an
  // add.
  keychainValueWithIdentifier(identifier, appID, &read);
  if (read == APMKeychainRead::failed) return false;  // never added over what could not be read
  if (read == APMKeychainRead::found) {
    // Only the new bytes are passed, so this call does not set the accessibility again.
    return sec::SecItemUpdate(*query, {{sec::kSecValueData, os::Value(bytes)}}) ==
           sec::errSecSuccess;
  }
  (*query)[sec::kSecValueData] = os::Value(bytes);
  (*query)[sec::kSecAttrAccessible] = os::Value(kAccessibleAlwaysThisDeviceOnly);
  // By now the query doubles as the new item's attributes: class, service, account and generic
  // attribute, plus the value and accessibility just added.
  return sec::SecItemAdd(*query) == sec::errSecSuccess;
}

void APMKeychainWrapper::deleteKeychainValueWithIdentifier(std::string_view identifier,
                                                           std::string_view appID) {
  if (auto query = searchDirectoryForIdentifier(identifier, appID)) sec::SecItemDelete(*query);
}
