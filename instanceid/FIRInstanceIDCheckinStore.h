// FIRInstanceIDCheckinStore: keeps the check-in in two places: the metadata
// in a backup-excluded property list, the credentials in a keychain item
// (service: the check-in service, account: the app's bundle identifier). The
// keychain item survives a reinstall, the property list does not; the store
// facade uses that difference to detect a fresh install. An item saved under
// the older service and account is moved to the current ones.
//
// Keychain completions run on the main queue; property-list work is
// synchronous on the caller's thread, serialised by the store's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "instanceid/FIRInstanceIDAuthKeychain.h"
#include "instanceid/FIRInstanceIDBackupExcludedPlist.h"
#include "instanceid/FIRInstanceIDCheckinPreferences.h"

inline constexpr const char* kFIRInstanceIDCheckinKeychainGeneric = "com.rudivoze.iid.keychain";
inline constexpr const char* kFIRInstanceIDCheckinKeychainService = "com.rudivoze.iid.checkin";
inline constexpr const char* kFIRInstanceIDLegacyCheckinKeychainService =
    "com.rudivoze.iid.checkin-legacy";
inline constexpr const char* kFIRInstanceIDLegacyCheckinKeychainAccount =
    "com.rudivoze.iid.checkin-legacy-account";

class FIRInstanceIDCheckinStore {
 public:
  FIRInstanceIDCheckinStore(const std::string& plistFileName, const std::string& subDirectoryName);
  FIRInstanceIDCheckinStore(std::shared_ptr<FIRInstanceIDBackupExcludedPlist> plist,
                            std::shared_ptr<FIRInstanceIDAuthKeychain> keychain);

  // False with `error` set when the list could not be looked at.
  bool hasCheckinPlist(os::ErrorPtr* error = nullptr);
  static std::string bundleIdentifierForKeychainAccount();
  void saveCheckinPreferences(const FIRInstanceIDCheckinPreferencesPtr& preferences,
                              FIRInstanceIDKeychainHandler handler);
  void removeCheckinPreferencesWithHandler(FIRInstanceIDKeychainHandler handler);
  // The stored check-in; nullptr without one. When the keychain or the
  // list could not be read for now, nullptr with `error` set: the caller
  // checks in anew only once they read.
  FIRInstanceIDCheckinPreferencesPtr cachedCheckinPreferences(os::ErrorPtr* error = nullptr);
  void migrateCheckinItemIfNeeded();

  const std::shared_ptr<FIRInstanceIDBackupExcludedPlist>& plist() const { return plist_; }
  const std::shared_ptr<FIRInstanceIDAuthKeychain>& keychain() const { return keychain_; }

 private:
  std::mutex plistMutex_;
  std::shared_ptr<FIRInstanceIDBackupExcludedPlist> plist_;
  std::shared_ptr<FIRInstanceIDAuthKeychain> keychain_;
};
