// FIRAuthUserDefaultsStorage and FIRAuthStoredUserManager: the saved user in
// a shared keychain access group, so that apps of one developer share the
// signed-in user. The access group in use is remembered in a private
// user-defaults domain ("com.rudivoze.auth.user_defaults." + service name)
// under "rudivoze_auth_stored_user_access_group" (its UTF-8 text as data).
// The user is archived under "rudivoze_auth_stored_user_coder_key" in the
// item of service = project identifier (the API key), account
// "rudivoze_auth_rudivoze_user" and the access group.
//
// No locks of their own: use them from the auth global work queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/FIRAuthKeychain.h"
#include "auth/FIRUser.h"
#include "os/foundation/UserDefaults.h"

class FIRAuthUserDefaultsStorage {
 public:
  explicit FIRAuthUserDefaultsStorage(const std::string& service);  // initWithService
  std::optional<os::Data> dataForKey(const std::string& key, os::ErrorPtr* error);
  bool setData(const os::Data& data, const std::string& key, os::ErrorPtr* error);
  bool removeDataForKey(const std::string& key, os::ErrorPtr* error);
  void clear();
  const std::string& persistentDomainName() const { return persistentDomainName_; }

 private:
  std::string persistentDomainName_;
  std::shared_ptr<os::UserDefaults> storage_;
};

class FIRAuthStoredUserManager {
 public:
  explicit FIRAuthStoredUserManager(const std::string& serviceName);  // initWithServiceName

  std::optional<std::string> getStoredUserAccessGroupWithError(os::ErrorPtr* error);
  bool setStoredUserAccessGroup(const std::optional<std::string>& accessGroup, os::ErrorPtr* error);
  FIRUserPtr getStoredUserForAccessGroup(const std::string& accessGroup,
                                         const std::string& projectIdentifier, os::ErrorPtr* error);
  bool setStoredUser(const FIRUserPtr& user, const std::string& accessGroup,
                     const std::string& projectIdentifier, os::ErrorPtr* error);
  bool removeStoredUserForAccessGroup(const std::string& accessGroup,
                                      const std::string& projectIdentifier, os::ErrorPtr* error);

  FIRAuthKeychain& keychain() { return keychain_; }
  FIRAuthUserDefaultsStorage& userDefaults() { return userDefaults_; }

 private:
  FIRAuthKeychain keychain_;
  FIRAuthUserDefaultsStorage userDefaults_;
};
