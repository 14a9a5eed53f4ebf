// FIRInstanceIDKeyPairStore: the installation's one RSA key pair in the
// keychain. It loads the pair, generates and saves it when there is none,
// records its creation time in a backup-excluded property list, moves a pair
// stored under the older tags to the current ones, and deletes it when the
// identity is deleted or a fresh install is detected.
//
// What a caller may rely on:
//  - loadKeyPairWithError() is serialised by the store's lock: racing first
//    loads generate one pair.
//  - A pair is used only when its creation time is recorded; otherwise (a
//    pair left by an earlier installation, or a damaged record) it is
//    replaced by a new one under the same tags.
//  - Keychain writes and deletions complete on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "instanceid/FIRInstanceIDBackupExcludedPlist.h"
#include "instanceid/FIRInstanceIDKeyPair.h"
#include "instanceid/FIRInstanceIDKeychain.h"

std::string FIRInstanceIDPublicKeyTag(const std::string& subtype);
std::string FIRInstanceIDPrivateKeyTag(const std::string& subtype);
std::string FIRInstanceIDLegacyPublicKeyTag(const std::string& subtype);
std::string FIRInstanceIDLegacyPrivateKeyTag(const std::string& subtype);
bool FIRInstanceIDKeyDataMatchesForTags(const std::string& tag1, const std::string& tag2);
os::Data FIRInstanceIDSHA1(const os::Data& data);
std::string FIRInstanceIDWebSafeBase64WithoutPadding(const os::Data& data);
// The instance identifier of a pair: 11 base64url characters from the SHA-1
// of the public key (first byte 0x70 | low nibble, first 8 bytes); "" without
// a public key.
std::string FIRInstanceIDAppIdentity(const FIRInstanceIDKeyPairPtr& keyPair);

class FIRInstanceIDKeyPairStore {
 public:
  FIRInstanceIDKeyPairStore();

  bool invalidateKeyPairsIfNeeded();
  bool hasCachedKeyPairs();
  std::optional<std::string> appIdentityWithError(os::ErrorPtr* error);
  FIRInstanceIDKeyPairPtr loadKeyPairWithError(os::ErrorPtr* error);
  FIRInstanceIDKeyPairPtr generateAndSaveKeyWithSubtype(const std::string& subtype,
                                                        int64_t creationTime, os::ErrorPtr* error);
  FIRInstanceIDKeyPairPtr validCachedKeyPairWithSubtype(const std::string& subtype,
                                                        os::ErrorPtr* error);
  FIRInstanceIDKeyPairPtr cachedKeyPairWithSubtype(const std::string& subtype, os::ErrorPtr* error);
  void migrateKeyPairCacheIfNeededWithHandler(FIRInstanceIDKeychainHandler handler);
  void updateKeyRef(const os::security::SecKeyRef& keyRef, const std::string& tag,
                    FIRInstanceIDKeychainHandler handler);
  void deleteSavedKeyPairWithSubtype(const std::string& subtype,
                                     FIRInstanceIDKeychainHandler handler);
  bool removeKeyPairCreationTimePlistWithError(os::ErrorPtr* error);

  static FIRInstanceIDKeyPairPtr keyPairForPrivateKeyTag(const std::string& privateTag,
                                                         const std::string& publicTag,
                                                         os::ErrorPtr* error);
  static void deleteKeyPairWithPrivateTag(const std::string& privateTag,
                                          const std::string& publicTag,
                                          FIRInstanceIDKeychainHandler handler);
  static std::string keyStoreFileName();

  FIRInstanceIDKeyPairPtr keyPair() const;
  void setKeyPair(FIRInstanceIDKeyPairPtr keyPair);
  int keychainEntitlementsErrorCount() const { return keychainEntitlementsErrorCount_; }

 private:
  std::mutex loadMutex_;
  mutable std::mutex keyPairMutex_;
  std::mutex plistMutex_;
  FIRInstanceIDBackupExcludedPlist plist_;
  FIRInstanceIDKeyPairPtr keyPair_;
  int keychainEntitlementsErrorCount_ = 0;
};
