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
                                                                       std::string_view appID) {
  auto query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  (*query)[sec::kSecMatchLimit] = os::Value(sec::kSecMatchLimitOne);
  (*query)[sec::kSecReturnData] = os::Value(true);
  os::Value result;
  if (sec::SecItemCopyMatching(*query, &result) != sec::errSecSuccess) return std::nullopt;
  if (const os::Data* data = result.getData()) return *data;
  return std::nullopt;
}

std::optional<std::string> APMKeychainWrapper::keychainValueWithIdentifier(
    std::string_view identifier, std::string_view appID) {
  auto data = keychainDataWithIdentifier(identifier, appID);
  if (!data || data->empty()) return std::nullopt;
  return std::string(data->begin(), data->end());
}

bool APMKeychainWrapper::upsertKeychainValue(std::string_view value, std::string_view identifier,
                                             std::string_view appID) {
  auto query = searchDirectoryForIdentifier(identifier, appID);
  if (value.empty() || !query) return false;
  const os::Data bytes(value.begin(), value.end());
  if (auto existing = keychainValueWithIdentifier(identifier, appID); existing) {
    return sec::SecItemUpdate(*query, {{sec::kSecValueData, os::Value(bytes)}}) ==
           sec::errSecSuccess;
  }
  (*query)[sec::kSecValueData] = os::Value(bytes);
  (*query)[sec::kSecAttrAccessible] = os::Value(kAccessibleAlwaysThisDeviceOnly);
  return sec::SecItemAdd(*query) == sec::errSecSuccess;
}

void APMKeychainWrapper::deleteKeychainValueWithIdentifier(std::string_view identifier,
                                                           std::string_view appID) {
  if (auto query = searchDirectoryForIdentifier(identifier, appID)) sec::SecItemDelete(*query);
}
