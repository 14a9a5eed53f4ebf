// FIRInstanceIDStore: the one storage object of the token manager and the
// auth service. It forwards check-in storage to the check-in store and token
// storage to the token store, owns the client's Application Support
// subdirectory, and at creation detects a fresh install (keychain credentials
// of an earlier installation present, property list gone): it clears them
// and tells its delegate, so the old installation's server registrations can
// be deleted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "instanceid/FIRInstanceIDCheckinStore.h"
#include "instanceid/FIRInstanceIDTokenStore.h"

class FIRInstanceIDStore;

class FIRInstanceIDStoreDelegate {
 public:
  virtual ~FIRInstanceIDStoreDelegate() = default;
  virtual void storeDidDeleteRCMScopedTokensForCheckin(
      FIRInstanceIDStore& store, const FIRInstanceIDCheckinPreferencesPtr& preferences) = 0;
};

inline constexpr const char* kFIRInstanceIDCheckinFileName = "g-checkin";

class FIRInstanceIDStore : public std::enable_shared_from_this<FIRInstanceIDStore> {
 public:
  // A check-in store on "g-checkin" in the client's subdirectory and the
  // default token store; runs resetCredentialsIfNeeded().
  static std::shared_ptr<FIRInstanceIDStore> initWithDelegate(
      std::weak_ptr<FIRInstanceIDStoreDelegate> delegate);
  static std::shared_ptr<FIRInstanceIDStore> initWithCheckinStore(
      std::shared_ptr<FIRInstanceIDCheckinStore> checkinStore,
      std::shared_ptr<FIRInstanceIDTokenStore> tokenStore,
      std::weak_ptr<FIRInstanceIDStoreDelegate> delegate);

  void resetCredentialsIfNeeded();
  FIRInstanceIDTokenInfoPtr tokenInfoWithAuthorizedEntity(const std::string& entity,
                                                          const std::string& scope);
  std::vector<FIRInstanceIDTokenInfoPtr> cachedTokenInfos();
  void saveTokenInfo(const FIRInstanceIDTokenInfoPtr& info, FIRInstanceIDKeychainHandler handler);
  void removeCachedTokenWithAuthorizedEntity(const std::string& entity, const std::string& scope);
  void removeAllCachedTokensWithHandler(FIRInstanceIDKeychainHandler handler);
  void saveCheckinPreferences(const FIRInstanceIDCheckinPreferencesPtr& preferences,
                              FIRInstanceIDKeychainHandler handler);
  // As the check-in store's: `error` tells credentials that could not be
  // read for now from none stored.
  FIRInstanceIDCheckinPreferencesPtr cachedCheckinPreferences(os::ErrorPtr* error = nullptr);
  void removeCheckinPreferencesWithHandler(FIRInstanceIDKeychainHandler handler);

  static bool hasSubDirectory(const std::string& name);
  static std::string supportedDirectory();
  static std::string pathForSupportSubDirectory(const std::string& name);
  static bool createSubDirectory(const std::string& name);
  // The claim of the subdirectory `name` at the client's start: made where
  // absent (createSubDirectory()), then what a kill left there of the
  // client's own writes and removals of the entries `ownNames` (an atomic
  // write's temporary, a removal's hidden name) is taken away when it is a
  // file of the client's own; anything else bearing such a name (a link, a
  // FIFO, a file another name shares, a folder) is named and left as it
  // is. Both are said in one line (I-IID013005). False when the folder
  // cannot be made or entered.
  static bool claimSubDirectory(const std::string& name, const std::vector<std::string>& ownNames);
  static bool removeSubDirectory(const std::string& name, os::ErrorPtr* error);

  const std::shared_ptr<FIRInstanceIDCheckinStore>& checkinStore() const { return checkinStore_; }
  const std::shared_ptr<FIRInstanceIDTokenStore>& tokenStore() const { return tokenStore_; }

 private:
  FIRInstanceIDStore() = default;
  std::weak_ptr<FIRInstanceIDStoreDelegate> delegate_;
  std::shared_ptr<FIRInstanceIDCheckinStore> checkinStore_;
  std::shared_ptr<FIRInstanceIDTokenStore> tokenStore_;
};
