/*
 * Stores, reads and removes small data values as generic-password items, turning failed keychain
 * statuses into auth errors. The key-based calls build a query from the key and pass it to the
 * query-based calls, which talk to the keychain. A read tries the current naming first and then
 * the legacy one, moving a legacy hit over before deleting it. A per-instance set remembers keys
 * whose legacy item needs no further lookup; it is not saved, so a new instance looks again.
 */
#include "auth/FIRAuthKeychain.h"

#include "auth/FIRAuthErrorUtils.h"
#include "os/security/Keychain.h"

namespace {

using namespace os::security;

constexpr const char* kAccountPrefix = "rudivoze_auth_1_";

void checkKey(const std::string& key) {
  if (key.empty())
    throw os::Exception(os::kInvalidArgumentException, "The key cannot be nil or empty.");
}

// Callers may pass a null error pointer, so results are written through this helper.
void setKeychainError(os::ErrorPtr* error, os::ErrorPtr value) {
  if (error) *error = std::move(value);
}

}  // namespace

FIRAuthKeychain::FIRAuthKeychain(std::string service) : service_(std::move(service)) {}

std::optional<os::Data> FIRAuthKeychain::dataForKey(const std::string& key, os::ErrorPtr* error) {
  checkKey(key);
  setKeychainError(error, nullptr);
  // A local error is needed because nullopt alone is ambiguous: it means both "not found" and
  // "failed", and the caller's pointer may be null.
  os::ErrorPtr readError;
  auto data = itemWithQuery(genericPasswordQueryWithKey(key), &readError);
  if (readError) {
    setKeychainError(error, readError);
    return std::nullopt;
  }
  // This tests presence, not length: an item holding zero bytes is a valid answer and stops the
  // legacy lookup.
  if (data) return data;
  if (legacyEntryDeletedForKey_.count(key)) return std::nullopt;
  auto legacy = itemWithQuery(legacyGenericPasswordQueryWithKey(key), &readError);
  if (readError) {
    setKeychainError(error, readError);
    return std::nullopt;
  }
  if (!legacy) {
    // Remembering the miss spares later reads of an absent key the second keychain query.
    legacyEntryDeletedForKey_.insert(key);
    return std::nullopt;
  }
  // The new item is written before the old one is deleted, so a failed write loses nothing: the
  // legacy item stays, the key is not marked, and the next read tries the move again. setData has
  // already filled in the error.
  if (!setData(*legacy, key, error)) return std::nullopt;
  deleteLegacyItemWithKey(key);
  return legacy;
}

bool FIRAuthKeychain::setData(const os::Data& data, const std::string& key, os::ErrorPtr* error) {
  checkKey(key);
  return setItemWithQuery(genericPasswordQueryWithKey(key),
                          {{kSecValueData, os::Value(data)},
                           {kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly}},
                          error);
}

bool FIRAuthKeychain::removeDataForKey(const std::string& key, os::ErrorPtr* error) {
  checkKey(key);
  if (!deleteItemWithQuery(genericPasswordQueryWithKey(key), error)) return false;
  // Without this, a legacy item not yet moved would be found by the next dataForKey and bring the
  // removed value back.
  deleteLegacyItemWithKey(key);
  return true;
}

std::optional<os::Data> FIRAuthKeychain::itemWithQuery(const os::Dictionary& query,
                                                       os::ErrorPtr* error) {
  setKeychainError(error, nullptr);
  os::Dictionary ask = query;
  ask[kSecReturnData] = true;
  ask[kSecReturnAttributes] = true;
  ask[kSecMatchLimit] = kSecMatchLimitAll;  // two matches are an error
  os::Value result;
  OSStatus status = SecItemCopyMatching(ask, &result);
  if (status == errSecItemNotFound) return std::nullopt;
  if (status != errSecSuccess) {
    setKeychainError(error,
                     FIRAuthErrorUtils::keychainErrorWithFunction("SecItemCopyMatching", status));
    return std::nullopt;
  }
  const os::Array* items = result.getArray();
  // With kSecMatchLimitAll the result is an array. The call itself succeeded, so there is no
  // failing status to report and 0 is used.
  if (!items || items->size() != 1) {
    setKeychainError(error, FIRAuthErrorUtils::keychainErrorWithFunction("SecItemCopyMatching", 0));
    return std::nullopt;
  }
  const os::Value* data = (*items)[0].find(kSecValueData);
  // An item without value data reads as empty data rather than nullopt, so callers still see that
  // the item exists.
  if (!data || !data->isData()) return os::Data{};
  return *data->getData();
}

bool FIRAuthKeychain::setItemWithQuery(const os::Dictionary& query,
                                       const os::Dictionary& attributes, os::ErrorPtr* error) {
  setKeychainError(error, nullptr);
  os::Dictionary combined = attributes;
  // Query entries are copied last and win over attributes with the same key, so the added item is
  // one the query can find again.
  for (const auto& [k, v] : query) combined[k] = v;
  OSStatus status = SecItemAdd(combined);
  const char* function = "SecItemAdd";
  if (status == errSecDuplicateItem) {
    // The add failed because the item exists, so only the attributes are changed and the query
    // serves to select it. The function name follows, so that an error names the call that failed.
    status = SecItemUpdate(query, attributes);
    function = "SecItemUpdate";
  }
  if (status == errSecSuccess) return true;
  setKeychainError(error, FIRAuthErrorUtils::keychainErrorWithFunction(function, status));
  return false;
}

bool FIRAuthKeychain::deleteItemWithQuery(const os::Dictionary& query, os::ErrorPtr* error) {
  setKeychainError(error, nullptr);
  OSStatus status = SecItemDelete(query);
  if (status == errSecSuccess || status == errSecItemNotFound) return true;
  setKeychainError(error, FIRAuthErrorUtils::keychainErrorWithFunction("SecItemDelete", status));
  return false;
}

bool FIRAuthKeychain::setItem(const os::Data& item, const os::Dictionary& query,
                              os::ErrorPtr* error) {
  os::ErrorPtr readError;
  // Unlike setItemWithQuery, this looks first and then chooses update or add. A failed read,
  // including one with two matches, stops here before anything is written.
  auto existing = itemWithQuery(query, &readError);
  if (readError) {
    setKeychainError(error, readError);
    return false;
  }
  OSStatus status;
  const char* function;
  if (existing) {
    status = SecItemUpdate(query, {{kSecValueData, os::Value(item)}});
    function = "SecItemUpdate";
  } else {
    // The new item gets only what the query holds plus the data; no accessibility is added here,
    // unlike in setData.
    os::Dictionary combined = query;
    combined[kSecValueData] = os::Value(item);
    status = SecItemAdd(combined);
    function = "SecItemAdd";
  }
  if (status == errSecSuccess) {
    setKeychainError(error, nullptr);
    return true;
  }
  setKeychainError(error, FIRAuthErrorUtils::keychainErrorWithFunction(function, status));
  return false;
}

bool FIRAuthKeychain::removeItemWithQuery(const os::Dictionary& query, os::ErrorPtr* error) {
  return deleteItemWithQuery(query, error);
}

void FIRAuthKeychain::deleteLegacyItemWithKey(const std::string& key) {
  if (legacyEntryDeletedForKey_.count(key)) return;
  SecItemDelete(legacyGenericPasswordQueryWithKey(key));
  legacyEntryDeletedForKey_.insert(key);
}

// For the key "user" the account is "rudivoze_auth_1_user". Changing the prefix or the service
// would make items already stored unreachable.
os::Dictionary FIRAuthKeychain::genericPasswordQueryWithKey(const std::string& key) const {
  return {{kSecClass, kSecClassGenericPassword},
          {kSecAttrAccount, std::string(kAccountPrefix) + key},
          {kSecAttrService, service_}};
}

// No service is given, so the account matches under any service; if two services each hold an
// account "user", the read fails with status 0.
os::Dictionary FIRAuthKeychain::legacyGenericPasswordQueryWithKey(const std::string& key) {
  return {{kSecClass, kSecClassGenericPassword}, {kSecAttrAccount, key}};
}
