/*
 * Saves, loads, moves and deletes the device check-in, whose data is split between a property list
 * and a keychain item. Saving writes the list first and the keychain second, and a failed list
 * write also drops the keychain credentials. Loading goes the other way: it reads the keychain,
 * then the list, picks which credentials win, and applies the list's contents to them. plistMutex_
 * covers only the list access and is released before a handler or keychain call, so a handler may
 * call back into the store.
 */
#include "instanceid/FIRInstanceIDCheckinStore.h"

#include "instanceid/FIRInstanceIDError.h"
#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDUtilities.h"

FIRInstanceIDCheckinStore::FIRInstanceIDCheckinStore(const std::string& plistFileName,
                                                     const std::string& subDirectoryName)
    : FIRInstanceIDCheckinStore(
          std::make_shared<FIRInstanceIDBackupExcludedPlist>(plistFileName, subDirectoryName),
          std::make_shared<FIRInstanceIDAuthKeychain>(kFIRInstanceIDCheckinKeychainGeneric)) {}

FIRInstanceIDCheckinStore::FIRInstanceIDCheckinStore(
    std::shared_ptr<FIRInstanceIDBackupExcludedPlist> plist,
    std::shared_ptr<FIRInstanceIDAuthKeychain> keychain)
    : plist_(std::move(plist)), keychain_(std::move(keychain)) {}

bool FIRInstanceIDCheckinStore::hasCheckinPlist(os::ErrorPtr* error) {
  std::lock_guard lock(plistMutex_);
  return plist_->doesFileExist(error);
}

std::string FIRInstanceIDCheckinStore::bundleIdentifierForKeychainAccount() {
  // Built once on first use and never destroyed, so it stays valid for keychain work that is still
  // running while the process exits.
  static const std::string& account = *new std::string(FIRInstanceIDAppIdentifier());
  return account;
}

// Both contents are taken before anything is written, so null or incomplete preferences end in a
// missing-device-ID error and leave the stored check-in as it was.
void FIRInstanceIDCheckinStore::saveCheckinPreferences(
    const FIRInstanceIDCheckinPreferencesPtr& preferences, FIRInstanceIDKeychainHandler handler) {
  std::string keychainContent = preferences ? preferences->checkinKeychainContent() : "";
  os::Dictionary plistContent =
      preferences ? preferences->checkinPlistContents() : os::Dictionary{};
  if (keychainContent.empty()) {
    FIRInstanceIDLoggerDebug(8000, "Failed to get checkin keychain content from memory.");
    if (handler) handler(errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingDeviceID));
    return;
  }
  if (plistContent.empty()) {
    FIRInstanceIDLoggerDebug(8001, "Failed to get checkin plist contents from memory.");
    if (handler) handler(errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingDeviceID));
    return;
  }
  os::ErrorPtr error;
  bool written;
  {
    std::lock_guard lock(plistMutex_);
    written = plist_->writeDictionary(plistContent, &error);
  }
  if (!written) {
    FIRInstanceIDLoggerDebug(8003,
                             "Failed to save checkin plist contents.Will delete auth credentials");
    // Credentials without their matching list are not kept. The removal's own result is ignored,
    // because the caller gets the write error that led here.
    keychain_->removeItemsMatchingService(kFIRInstanceIDCheckinKeychainService,
                                          bundleIdentifierForKeychainAccount(), nullptr);
    if (handler) handler(error);
    return;
  }
  FIRInstanceIDLoggerDebug(8010, "Checkin plist file is saved");
  // These preferences need no new keychain item: only the list is refreshed, and success is
  // reported at once on the caller's thread.
  if (preferences->hasPreCachedAuthCredentials()) {
    if (handler) handler(nullptr);
    return;
  }
  keychain_->setData(os::Data(keychainContent.begin(), keychainContent.end()),
                     kFIRInstanceIDCheckinKeychainService, "", bundleIdentifierForKeychainAccount(),
                     std::move(handler));
}

// The list goes first. If it cannot be deleted, the keychain is left alone and the handler gets
// that error.
void FIRInstanceIDCheckinStore::removeCheckinPreferencesWithHandler(
    FIRInstanceIDKeychainHandler handler) {
  os::ErrorPtr error;
  bool deleted;
  {
    std::lock_guard lock(plistMutex_);
    deleted = plist_->deleteFile(&error);
  }
  if (!deleted) {
    if (handler) handler(error);
    return;
  }
  FIRInstanceIDLoggerDebug(8009, "Deleted checkin plist file.");
  // The copied pointer keeps the keychain object alive until the completion has run, even if the
  // store is gone by then.
  auto keychain = keychain_;
  keychain_->removeItemsMatchingService(
      kFIRInstanceIDCheckinKeychainService, bundleIdentifierForKeychainAccount(),
      [keychain, handler](os::ErrorPtr error) {
        // The legacy item is removed too, or migrateCheckinItemIfNeeded could bring the deleted
        // credentials back. Its result is not reported; the handler gets the error of the current
        // item's removal.
        keychain->removeItemsMatchingService(kFIRInstanceIDLegacyCheckinKeychainService,
                                             kFIRInstanceIDLegacyCheckinKeychainAccount, nullptr);
        if (handler) handler(error);
      });
}

FIRInstanceIDCheckinPreferencesPtr FIRInstanceIDCheckinStore::cachedCheckinPreferences(
    os::ErrorPtr* error) {
  if (error) *error = nullptr;
  os::ErrorPtr keychainError;
  auto data = keychain_->dataForService(kFIRInstanceIDCheckinKeychainService,
                                        bundleIdentifierForKeychainAccount(), &keychainError);
  if (keychainError) {
    if (error) *error = keychainError;
    return nullptr;
  }
  FIRInstanceIDCheckinPreferencesPtr fromKeychain;
  if (data) {
    fromKeychain = FIRInstanceIDCheckinPreferences::preferencesFromKeychainContents(
        std::string(data->begin(), data->end()));
  }
  os::Dictionary plist;
  os::ErrorPtr plistError;
  {
    std::lock_guard lock(plistMutex_);
    plist = plist_->contentAsDictionary(&plistError).value_or(os::Dictionary{});
  }
  // The list may hold credentials, and holds the check-in's age: unread,
  // it is no "no check-in" and no stale one either.
  if (plistError) {
    if (error) *error = plistError;
    return nullptr;
  }
  auto stringAt = [&](const char* key) {
    auto it = plist.find(key);
    return it != plist.end() ? it->second.asString() : std::string();
  };
  std::string plistDeviceID = stringAt(kFIRInstanceIDDeviceAuthIdKey);
  std::string plistSecret = stringAt(kFIRInstanceIDSecretTokenKey);
  bool plistHasCredentials = !plistDeviceID.empty() && !plistSecret.empty();

  FIRInstanceIDCheckinPreferencesPtr chosen = fromKeychain;
  // The keychain result is passed over only when both its fields are empty; one non-empty field is
  // enough to keep it.
  if (!fromKeychain || (fromKeychain->deviceID().empty() && fromKeychain->secretToken().empty())) {
    if (!plistHasCredentials) return nullptr;
    chosen = std::make_shared<FIRInstanceIDCheckinPreferences>(plistDeviceID, plistSecret);
  } else if (plist.size() == 6 && plistHasCredentials) {
    // A list of exactly six entries with both credentials beats the keychain. With seven entries,
    // the keychain's credentials stay chosen even if the list has its own.
    chosen = std::make_shared<FIRInstanceIDCheckinPreferences>(plistDeviceID, plistSecret);
  }
  // This also runs with an empty list, so keychain credentials come back even when no list is
  // stored.
  chosen->updateWithCheckinPlistContents(plist);
  return chosen;
}

void FIRInstanceIDCheckinStore::migrateCheckinItemIfNeeded() {
  auto legacy = keychain_->dataForService(kFIRInstanceIDLegacyCheckinKeychainService,
                                          kFIRInstanceIDLegacyCheckinKeychainAccount);
  // An absent or empty legacy item ends the migration, so repeated calls do nothing once the item
  // has been moved.
  if (!legacy || legacy->empty()) return;
  keychain_->setData(*legacy, kFIRInstanceIDCheckinKeychainService, "",
                     bundleIdentifierForKeychainAccount(), nullptr);
  keychain_->removeItemsMatchingService(kFIRInstanceIDLegacyCheckinKeychainService,
                                        kFIRInstanceIDLegacyCheckinKeychainAccount, nullptr);
}
