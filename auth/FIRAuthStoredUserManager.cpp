/*
 * Keeps a signed-in user in a keychain access group and remembers, per service name, which group
 * is in use. The group name goes through a small key-value store laid over one user-defaults
 * domain, while the user is archived into a keychain item addressed by group and project. The two
 * halves are independent: storing a user does not record its group, and changing the group neither
 * moves nor deletes a user, so the caller must keep them in step.
 */
#include "auth/FIRAuthStoredUserManager.h"

#include "os/foundation/KeyedArchiver.h"
#include "os/security/Keychain.h"

namespace {

using namespace os::security;

constexpr const char* kDomainPrefix = "com.rudivoze.auth.user_defaults.";
constexpr const char* kAccessGroupKey = "rudivoze_auth_stored_user_access_group";
constexpr const char* kStoredUserAccount = "rudivoze_auth_rudivoze_user";
constexpr const char* kStoredUserCoderKey = "rudivoze_auth_stored_user_coder_key";

// Reading, writing and deleting share this address, so they agree on the item. The account is
// fixed, so within one access group only the project tells stored users apart.
os::Dictionary storedUserQuery(const std::string& accessGroup, const std::string& project) {
  return {{kSecClass, kSecClassGenericPassword},
          {kSecAttrAccessGroup, accessGroup},
          {kSecAttrService, project},
          {kSecAttrAccount, kStoredUserAccount}};
}

}  // namespace

// Service "app1" gets the domain "com.rudivoze.auth.user_defaults.app1", which keeps the keys of
// different services apart.
FIRAuthUserDefaultsStorage::FIRAuthUserDefaultsStorage(const std::string& service)
    : persistentDomainName_(kDomainPrefix + service),
      storage_(std::make_shared<os::UserDefaults>("")) {}

std::optional<os::Data> FIRAuthUserDefaultsStorage::dataForKey(const std::string& key,
                                                               os::ErrorPtr* error) {
  if (error) *error = nullptr;
  os::Dictionary domain = storage_->persistentDomainForName(persistentDomainName_);
  auto it = domain.find(key);
  // A value of another type counts as absent. Neither case sets an error.
  if (it == domain.end() || !it->second.isData()) return std::nullopt;
  return *it->second.getData();
}

bool FIRAuthUserDefaultsStorage::setData(const os::Data& data, const std::string& key,
                                         os::ErrorPtr* error) {
  if (error) *error = nullptr;
  // The domain is written back whole, so its other entries must be read first; writing only the
  // new pair would drop them. Two interleaved writers could lose an update.
  os::Dictionary domain = storage_->persistentDomainForName(persistentDomainName_);
  domain[key] = os::Value(data);
  storage_->setPersistentDomain(domain, persistentDomainName_);
  return true;
}

bool FIRAuthUserDefaultsStorage::removeDataForKey(const std::string& key, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  os::Dictionary domain = storage_->persistentDomainForName(persistentDomainName_);
  // Erasing an absent key changes nothing, so removal succeeds for it too.
  domain.erase(key);
  storage_->setPersistentDomain(domain, persistentDomainName_);
  return true;
}

void FIRAuthUserDefaultsStorage::clear() {
  storage_->setPersistentDomain({}, persistentDomainName_);
}

FIRAuthStoredUserManager::FIRAuthStoredUserManager(const std::string& serviceName)
    : keychain_(serviceName), userDefaults_(serviceName) {}

std::optional<std::string> FIRAuthStoredUserManager::getStoredUserAccessGroupWithError(
    os::ErrorPtr* error) {
  auto data = userDefaults_.dataForKey(kAccessGroupKey, error);
  if (!data) return std::nullopt;
  // An empty stored value comes back as an empty string, distinct from nullopt, which means no
  // group was found.
  return std::string(data->begin(), data->end());
}

bool FIRAuthStoredUserManager::setStoredUserAccessGroup(
    const std::optional<std::string>& accessGroup, os::ErrorPtr* error) {
  // Passing nullopt forgets the group, so the next read returns nullopt.
  if (!accessGroup) return userDefaults_.removeDataForKey(kAccessGroupKey, error);
  return userDefaults_.setData(os::Data(accessGroup->begin(), accessGroup->end()), kAccessGroupKey,
                               error);
}

FIRUserPtr FIRAuthStoredUserManager::getStoredUserForAccessGroup(
    const std::string& accessGroup, const std::string& projectIdentifier, os::ErrorPtr* error) {
  auto data = keychain_.getItemWithQuery(storedUserQuery(accessGroup, projectIdentifier), error);
  if (!data) return nullptr;
  auto node = os::KeyedUnarchiver::unarchivedObject(*data, kStoredUserCoderKey,
                                                    FIRUser::allowedArchiveClasses(), error);
  // The root must be a user object before its node is decoded as one; anything else gives null.
  if (!node || node->kind != os::ArchiveNode::Kind::Object ||
      node->className != kFIRUserClassName) {
    return nullptr;
  }
  return FIRUser::initWithCoder(*node);
}

bool FIRAuthStoredUserManager::setStoredUser(const FIRUserPtr& user, const std::string& accessGroup,
                                             const std::string& projectIdentifier,
                                             os::ErrorPtr* error) {
  // The user is dereferenced unchecked and must not be null.
  os::Data archive = os::KeyedArchiver::archivedDataWithRootObject(kStoredUserCoderKey,
                                                                   user->encodeWithCoder(), error);
  // An empty archive means encoding failed; returning here leaves the item already in the keychain
  // untouched.
  if (archive.empty()) return false;
  os::Dictionary query = storedUserQuery(accessGroup, projectIdentifier);
  // Set only when writing, because it is a property of the item and not part of its address. The
  // item becomes readable after the first unlock following a restart, even while the screen is
  // locked, and does not migrate to another device.
  query[kSecAttrAccessible] = kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
  return keychain_.setItem(archive, query, error);
}

bool FIRAuthStoredUserManager::removeStoredUserForAccessGroup(const std::string& accessGroup,
                                                              const std::string& projectIdentifier,
                                                              os::ErrorPtr* error) {
  return keychain_.removeItemWithQuery(storedUserQuery(accessGroup, projectIdentifier), error);
}
