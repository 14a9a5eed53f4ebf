/*
 * Keeps the installation's RSA key pair and derives the app identity from it. The keys live in the
 * keychain under fixed tags, a property list records when each pair was made, and keyPair_ caches
 * the loaded pair. A load tries memory, then the recorded keychain pair, and makes a new pair only
 * when the stored one is known to be missing or unusable. loadMutex_ covers a whole load, while
 * plistMutex_ and keyPairMutex_ are held briefly inside it. Keychain removals and additions report
 * through handlers, so steps that depend on each other are issued in order or chained.
 */
#include "instanceid/FIRInstanceIDKeyPairStore.h"

#include <openssl/evp.h>

#include "instanceid/FIRInstanceIDError.h"
#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDStringEncoding.h"
#include "instanceid/FIRInstanceIDUtilities.h"

using namespace os::security;

namespace {

constexpr const char* kPublicKeyTagPrefix = "com.rudivoze.iid.keypair.public-";
constexpr const char* kPrivateKeyTagPrefix = "com.rudivoze.iid.keypair.private-";
constexpr const char* kLegacyKeyTagPrefix = "com.rudivoze.iid-keypair-legacy.";
constexpr const char* kCreationTimeSuffix = "|S|cre";

// The empty subtype used throughout this store gives the key "|S|cre".
std::string creationTimeKey(const std::string& subtype) {
  return subtype + kCreationTimeSuffix;
}

// The answers that say no usable pair is stored (none recorded, no item,
// a damaged one), after which a pair is made; any other (a list or a
// keychain that could not be read) keeps what is stored.
bool isMissingKeyPair(const os::ErrorPtr& error) {
  // The error must not be null. The domain is compared first because a keychain status is a plain
  // number too and must not be read as a client code.
  return error->domain == kFIRInstanceIDDomain &&
         (error->code == kFIRInstanceIDErrorCodeMissingKeyPairSubtype ||
          error->code == kFIRInstanceIDErrorCodeMissingKeyPairItem);
}

}  // namespace

// The tags are never destroyed: the key store's queue may still read them
// while the process exits.
std::string FIRInstanceIDPublicKeyTag(const std::string&) {
  // The subtype is ignored, so all subtypes share one current tag; only the legacy tags and the
  // creation-time keys differ by subtype.
  static const auto* tag = new std::string(kPublicKeyTagPrefix + FIRInstanceIDAppIdentifier());
  return *tag;
}

std::string FIRInstanceIDPrivateKeyTag(const std::string&) {
  static const auto* tag = new std::string(kPrivateKeyTagPrefix + FIRInstanceIDAppIdentifier());
  return *tag;
}

// For the empty subtype this gives "com.rudivoze.iid-keypair-legacy.|P|"; the private tag differs
// only in its "|K|" ending.
std::string FIRInstanceIDLegacyPublicKeyTag(const std::string& subtype) {
  return std::string(kLegacyKeyTagPrefix) + subtype + "|P|";
}

std::string FIRInstanceIDLegacyPrivateKeyTag(const std::string& subtype) {
  return std::string(kLegacyKeyTagPrefix) + subtype + "|K|";
}

static std::optional<os::Data> keyDataWithTag(const std::string& tag, OSStatus* status = nullptr) {
  auto v = FIRInstanceIDKeychain::sharedInstance().itemWithQuery(
      FIRInstanceIDKeyQueryWithTag(tag, true, true), status);
  if (!v || !v->getData()) return std::nullopt;
  return *v->getData();
}

// Two absent items do not match: both must be readable and hold equal bytes. A failed read
// therefore counts as "different" as well.
bool FIRInstanceIDKeyDataMatchesForTags(const std::string& tag1, const std::string& tag2) {
  auto a = keyDataWithTag(tag1);
  auto b = keyDataWithTag(tag2);
  return a && b && *a == *b;
}

os::Data FIRInstanceIDSHA1(const os::Data& data) {
  os::Data digest(20);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr);
  // If no digest was made, len is still 0 and the result is empty, which FIRInstanceIDAppIdentity
  // catches with its size check.
  digest.resize(len);
  return digest;
}

std::string FIRInstanceIDWebSafeBase64WithoutPadding(const os::Data& data) {
  auto encoding = FIRInstanceIDStringEncoding::rfc4648Base64WebsafeStringEncoding();
  encoding->setDoPad(false);
  return encoding->encode(data);
}

// The identity depends only on the public key bytes, so the same pair gives the same string each
// time. An empty string means that no identity could be made.
std::string FIRInstanceIDAppIdentity(const FIRInstanceIDKeyPairPtr& keyPair) {
  if (!keyPair || !keyPair->publicKey() || keyPair->publicKeyData().empty()) {
    FIRInstanceIDLoggerError(9002, "Unable to create a valid asymmetric crypto key");
    return "";
  }
  os::Data digest = FIRInstanceIDSHA1(keyPair->publicKeyData());
  if (digest.size() < 8) return "";
  // The high four bits become 7 and the low four are kept: 0xA3 turns into 0x73. The first six
  // bits then lie between 28 and 31, so the encoded identity starts with a letter from "c" to "f".
  // The 8 bytes kept make 11 characters without padding.
  digest[0] = uint8_t(0x70 | (digest[0] & 0x0F));
  digest.resize(8);
  return FIRInstanceIDWebSafeBase64WithoutPadding(digest);
}

FIRInstanceIDKeyPairStore::FIRInstanceIDKeyPairStore()
    : plist_(keyStoreFileName(), kFIRInstanceIDSubDirectoryName) {}

std::string FIRInstanceIDKeyPairStore::keyStoreFileName() {
  return "com.rudivoze.iid.keypair";
}

// The pointer has its own mutex because loadKeyPairWithError calls this and setKeyPair while it
// already holds loadMutex_.
FIRInstanceIDKeyPairPtr FIRInstanceIDKeyPairStore::keyPair() const {
  std::lock_guard lock(keyPairMutex_);
  return keyPair_;
}

void FIRInstanceIDKeyPairStore::setKeyPair(FIRInstanceIDKeyPairPtr keyPair) {
  std::lock_guard lock(keyPairMutex_);
  keyPair_ = std::move(keyPair);
}

// Returns true only when the creation-time list is certainly absent. Keychain items can outlive
// the app's files, so any pair still there is then treated as left over and deleted. The lock is
// released first because deleteSavedKeyPairWithSubtype takes the same mutex.
bool FIRInstanceIDKeyPairStore::invalidateKeyPairsIfNeeded() {
  bool exists;
  os::ErrorPtr lookError;
  {
    std::lock_guard lock(plistMutex_);
    exists = plist_.doesFileExist(&lookError);
  }
  // A list that could not be looked at is no fresh install: the pair stays.
  if (exists || lookError) {
    migrateKeyPairCacheIfNeededWithHandler(nullptr);
    return false;
  }
  deleteSavedKeyPairWithSubtype("", nullptr);
  return true;
}

// More than a query: when the pair is missing or damaged, it also deletes the creation-time list,
// so that no record claims a pair that is not there. It looks in the keychain directly and ignores
// both the cached pair and the record.
bool FIRInstanceIDKeyPairStore::hasCachedKeyPairs() {
  os::ErrorPtr error;
  if (!cachedKeyPairWithSubtype("", &error)) {
    if (error) {
      FIRInstanceIDLoggerDebug(10000, "Failed to get the cached keyPair %s",
                               error->localizedDescription().c_str());
    }
    // A keychain that could not be read holds its pair still: its record
    // stays too.
    if (error && error->domain == kFIRInstanceIDKeychainErrorDomain) return false;
    os::ErrorPtr removeError;
    if (!removeKeyPairCreationTimePlistWithError(&removeError)) {
      FIRInstanceIDLoggerDebug(10001, "Failed to remove keyPair creationTime plist %s",
                               removeError ? removeError->localizedDescription().c_str() : "");
    }
    return false;
  }
  return true;
}

std::optional<std::string> FIRInstanceIDKeyPairStore::appIdentityWithError(os::ErrorPtr* error) {
  os::ErrorPtr loadError;
  auto pair = loadKeyPairWithError(&loadError);
  if (!pair) {
    FIRInstanceIDLoggerError(10009, "Keypair could not be loaded from Keychain. Error: %s",
                             loadError ? loadError->localizedDescription().c_str() : "");
    // The load can fail without setting an error, as it does once the entitlement limit is
    // reached, so code 0 stands in and the caller still gets an error.
    if (error) *error = loadError ? loadError : errorWithFIRInstanceIDErrorCode(0);
    return std::nullopt;
  }
  if (error) *error = nullptr;
  std::string identity = FIRInstanceIDAppIdentity(pair);
  if (identity.empty()) {
    if (error) *error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown);
    return std::nullopt;
  }
  return identity;
}

FIRInstanceIDKeyPairPtr FIRInstanceIDKeyPairStore::loadKeyPairWithError(os::ErrorPtr* error) {
  // Held for the whole load, so two threads asking at once cannot both find no pair and each
  // generate one, the second deleting the first's keys.
  std::lock_guard lock(loadMutex_);
  auto current = keyPair();
  if (current && current->isValid()) return current;
  // After three loads that failed for the missing entitlement, the fourth returns null without
  // touching the keychain and without setting the error. Nothing in this file resets the count,
  // though a valid pair in memory is still returned above.
  if (keychainEntitlementsErrorCount_ >= 3) {
    FIRInstanceIDLoggerDebug(10002,
                             "Keychain not accessible, Entitlements missing error (-34018). Will "
                             "not check token in cache.");
    return nullptr;
  }
  os::ErrorPtr localError;
  if (!current) {
    current = validCachedKeyPairWithSubtype("", &localError);
    setKeyPair(current);
  }
  if (localError && localError->code == errSecMissingEntitlement) ++keychainEntitlementsErrorCount_;
  // Only a pair that is not there (or not recorded, or damaged) is made
  // anew: a list or a keychain that could not be read for now keeps the
  // pair it holds, the caller sees why, and the next ask reads again.
  if (!current && localError && !isMissingKeyPair(localError)) {
    if (error) *error = localError;
    return nullptr;
  }
  if (!current) {
    // The "missing" answer has done its work and is cleared, so the caller sees only an error from
    // the generation itself.
    localError = nullptr;
    current =
        generateAndSaveKeyWithSubtype("", FIRInstanceIDCurrentTimestampInSeconds(), &localError);
    setKeyPair(current);
  }
  if (error) *error = localError;
  return current;
}

// The order protects what is stored: read the record, remove old items, generate, then write the
// record. A pair counts only once its creation time is written.
FIRInstanceIDKeyPairPtr FIRInstanceIDKeyPairStore::generateAndSaveKeyWithSubtype(
    const std::string& subtype, int64_t creationTime, os::ErrorPtr* error) {
  std::string privateTag = FIRInstanceIDPrivateKeyTag(subtype);
  std::string publicTag = FIRInstanceIDPublicKeyTag(subtype);
  // The record of creation times is read first: one that could not be read
  // is never written over, and no pair is made or removed for it.
  os::Dictionary times;
  {
    std::lock_guard lock(plistMutex_);
    os::ErrorPtr readError;
    times = plist_.contentAsDictionary(&readError).value_or(os::Dictionary{});
    if (readError) {
      if (error) *error = readError;
      return nullptr;
    }
  }
  // Items left under these tags (an unrecorded or damaged pair) would shadow
  // the new pair in later reads by tag; they go first, on the same queue.
  deleteKeyPairWithPrivateTag(privateTag, publicTag, nullptr);
  auto pair =
      FIRInstanceIDKeychain::sharedInstance().generateKeyPairWithPrivateTag(privateTag, publicTag);
  if (!pair || !pair->isValid()) {
    FIRInstanceIDLoggerError(10003, "Unable to generate keypair.");
    if (error) *error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidKeyPair);
    return nullptr;
  }
  os::ErrorPtr writeError;
  bool written;
  {
    std::lock_guard lock(plistMutex_);
    os::ErrorPtr readError;
    // The mutex was free during key generation, so the list is read again to keep entries written
    // meanwhile. If this read gives nothing, the earlier copy is used.
    if (auto now = plist_.contentAsDictionary(&readError)) times = *now;
    times[creationTimeKey(subtype)] = os::Value(creationTime);
    written = plist_.writeDictionary(times, &writeError);
  }
  if (!written) {
    // Without a record the new pair would be reported as missing on the next load, so it is
    // removed again rather than left behind.
    deleteKeyPairWithPrivateTag(privateTag, publicTag, nullptr);
    FIRInstanceIDLoggerError(10004, "Failed to save keypair data to plist %s",
                             writeError ? writeError->localizedDescription().c_str() : "");
    if (error) *error = writeError;
    return nullptr;
  }
  return pair;
}

// The record is checked before the keychain. An absent list or entry gives the missing-subtype
// error, which makes loadKeyPairWithError generate a pair, while an unreadable list gives its own
// error, which does not.
FIRInstanceIDKeyPairPtr FIRInstanceIDKeyPairStore::validCachedKeyPairWithSubtype(
    const std::string& subtype, os::ErrorPtr* error) {
  bool recorded;
  {
    std::lock_guard lock(plistMutex_);
    os::ErrorPtr readError;
    auto times = plist_.contentAsDictionary(&readError);
    if (readError) {
      if (error) *error = readError;
      return nullptr;
    }
    recorded = times && times->count(creationTimeKey(subtype));
  }
  if (recorded) return cachedKeyPairWithSubtype(subtype, error);
  if (error) *error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingKeyPairSubtype);
  return nullptr;
}

// Skips the creation-time record, so a pair found here may be one that
// validCachedKeyPairWithSubtype would reject as unrecorded.
FIRInstanceIDKeyPairPtr FIRInstanceIDKeyPairStore::cachedKeyPairWithSubtype(
    const std::string& subtype, os::ErrorPtr* error) {
  return keyPairForPrivateKeyTag(FIRInstanceIDPrivateKeyTag(subtype),
                                 FIRInstanceIDPublicKeyTag(subtype), error);
}

// Three failures are kept apart: empty tags, a keychain that could not be read, and no usable
// pair. Only the last counts as missing in isMissingKeyPair and so permits a new pair. On success
// the error is left untouched.
FIRInstanceIDKeyPairPtr FIRInstanceIDKeyPairStore::keyPairForPrivateKeyTag(
    const std::string& privateTag, const std::string& publicTag, os::ErrorPtr* error) {
  if (privateTag.empty() || publicTag.empty()) {
    if (error) *error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidKeyPairTags);
    return nullptr;
  }
  auto& keychain = FIRInstanceIDKeychain::sharedInstance();
  OSStatus privateStatus = errSecSuccess;
  OSStatus publicStatus = errSecSuccess;
  SecKeyRef privateKey =
      keychain.keyWithQuery(FIRInstanceIDKeyQueryWithTag(privateTag, true, false), &privateStatus);
  SecKeyRef publicKey =
      keychain.keyWithQuery(FIRInstanceIDKeyQueryWithTag(publicTag, true, false), &publicStatus);
  // A keychain that could not be read is no missing pair.
  for (const OSStatus status : {privateStatus, publicStatus}) {
    if (FIRInstanceIDKeychainReadFailed(status)) {
      if (error) *error = FIRInstanceIDKeychainError(status);
      return nullptr;
    }
  }
  // A damaged item answers no reference; so does a public key that is not
  // the private key's half, which is no pair either.
  if (privateKey && publicKey &&
      privateKey->publicKey()->externalRepresentation() == publicKey->externalRepresentation()) {
    // The bytes come from separate queries. If one of them fails, the pair is still returned with
    // empty data, and FIRInstanceIDAppIdentity then gives no identity for it.
    os::Data publicData = keyDataWithTag(publicTag).value_or(os::Data());
    os::Data privateData = keyDataWithTag(privateTag).value_or(os::Data());
    return std::make_shared<FIRInstanceIDKeyPair>(privateKey, publicKey, std::move(publicData),
                                                  std::move(privateData));
  }
  FIRInstanceIDLoggerDebug(9000, "No keypair info is found with tag %s", privateTag.c_str());
  if (error) *error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingKeyPairItem);
  return nullptr;
}

// Copies the legacy pair to the current tags and leaves the legacy items in place. The comparison
// of public keys is therefore what stops later calls from copying again.
void FIRInstanceIDKeyPairStore::migrateKeyPairCacheIfNeededWithHandler(
    FIRInstanceIDKeychainHandler handler) {
  auto legacy = keyPairForPrivateKeyTag(FIRInstanceIDLegacyPrivateKeyTag(""),
                                        FIRInstanceIDLegacyPublicKeyTag(""), nullptr);
  if (!legacy || !legacy->isValid()) {
    FIRInstanceIDLoggerDebug(9006, "There's no legacy keypair so no need to do migration.");
    if (handler) handler(nullptr);
    return;
  }
  if (FIRInstanceIDKeyDataMatchesForTags(FIRInstanceIDLegacyPublicKeyTag(""),
                                         FIRInstanceIDPublicKeyTag(""))) {
    if (handler) handler(nullptr);
    return;
  }
  // The legacy pair is put in memory before the keychain writes finish, so callers of keyPair()
  // get it at once.
  setKeyPair(legacy);
  // Shared by both completions. The private key is written even if the public one failed, and the
  // handler runs once at the end with the latest error, or null if both steps succeeded.
  auto kept = std::make_shared<os::ErrorPtr>();
  updateKeyRef(legacy->publicKey(), FIRInstanceIDPublicKeyTag(""),
               [this, legacy, kept, handler](os::ErrorPtr error) {
                 if (error) {
                   FIRInstanceIDLoggerError(9004, "Unable to migrate key pair from legacy ones.");
                   *kept = error;
                 }
                 updateKeyRef(legacy->privateKey(), FIRInstanceIDPrivateKeyTag(""),
                              [kept, handler](os::ErrorPtr error) {
                                if (error) {
                                  FIRInstanceIDLoggerError(
                                      9004, "Unable to migrate key pair from legacy ones.");
                                  *kept = error;
                                }
                                if (handler) handler(*kept);
                              });
               });
}

// Replaces the item under the tag by removing it and then adding the key, since an old item could
// make the add fail as a duplicate. The handler runs after the add; an error from the add replaces
// one from the removal.
void FIRInstanceIDKeyPairStore::updateKeyRef(const SecKeyRef& keyRef, const std::string& tag,
                                             FIRInstanceIDKeychainHandler handler) {
  auto last = std::make_shared<os::ErrorPtr>();
  auto& keychain = FIRInstanceIDKeychain::sharedInstance();
  keychain.removeItemWithQuery(FIRInstanceIDKeyQueryWithTag(tag, true, false),
                               [last](os::ErrorPtr error) {
                                 if (error) *last = error;
                               });
  // This accessibility class lets the key be read while the device is locked and keeps it from
  // moving to another device.
  os::Dictionary add{{kSecClass, os::Value(kSecClassKey)},
                     {kSecAttrApplicationTag, os::Value(os::Data(tag.begin(), tag.end()))},
                     {kSecAttrAccessible, os::Value(kSecAttrAccessibleAlwaysThisDeviceOnly)}};
  keychain.addKeyWithQuery(add, keyRef, [last, handler](os::ErrorPtr error) {
    if (error) *last = error;
    if (handler) handler(*last);
  });
}

// Both removals are issued whatever the first one gives. The handler runs once, after the private
// key's removal, and that step's error replaces one from the public key's.
void FIRInstanceIDKeyPairStore::deleteKeyPairWithPrivateTag(const std::string& privateTag,
                                                            const std::string& publicTag,
                                                            FIRInstanceIDKeychainHandler handler) {
  auto last = std::make_shared<os::ErrorPtr>();
  auto& keychain = FIRInstanceIDKeychain::sharedInstance();
  keychain.removeItemWithQuery(FIRInstanceIDKeyQueryWithTag(publicTag, false, false),
                               [last](os::ErrorPtr error) {
                                 if (error) *last = error;
                               });
  keychain.removeItemWithQuery(FIRInstanceIDKeyQueryWithTag(privateTag, false, false),
                               [last, handler](os::ErrorPtr error) {
                                 if (error) *last = error;
                                 if (handler) handler(*last);
                               });
}

// The record goes first, then the cached pair, then the keychain items. If the record cannot be
// rewritten, this is only logged and the keys are still deleted.
void FIRInstanceIDKeyPairStore::deleteSavedKeyPairWithSubtype(
    const std::string& subtype, FIRInstanceIDKeychainHandler handler) {
  {
    std::lock_guard lock(plistMutex_);
    auto times = plist_.contentAsDictionary();
    if (times && times->count(creationTimeKey(subtype))) {
      times->erase(creationTimeKey(subtype));
      os::ErrorPtr error;
      if (!plist_.writeDictionary(*times, &error)) {
        FIRInstanceIDLoggerError(10006, "Unable to remove keypair creation time from plist %s",
                                 error ? error->localizedDescription().c_str() : "");
      }
    }
  }
  // Without this, loadKeyPairWithError would go on returning the deleted pair from memory.
  setKeyPair(nullptr);
  deleteKeyPairWithPrivateTag(
      FIRInstanceIDPrivateKeyTag(subtype), FIRInstanceIDPublicKeyTag(subtype),
      [subtype, handler](os::ErrorPtr error) {
        // The legacy items must go as well, or a later migration would restore the old pair under
        // the current tags. Their removal is not reported to the handler.
        deleteKeyPairWithPrivateTag(FIRInstanceIDLegacyPrivateKeyTag(subtype),
                                    FIRInstanceIDLegacyPublicKeyTag(subtype), nullptr);
        if (error) {
          FIRInstanceIDLoggerError(10007, "Unable to remove RSA keypair, error: %s",
                                   error->localizedDescription().c_str());
        }
        if (handler) handler(error);
      });
}

// Deletes the whole list and with it the creation times of all subtypes, whereas
// deleteSavedKeyPairWithSubtype erases a single entry.
bool FIRInstanceIDKeyPairStore::removeKeyPairCreationTimePlistWithError(os::ErrorPtr* error) {
  std::lock_guard lock(plistMutex_);
  if (!plist_.deleteFile(error)) {
    FIRInstanceIDLoggerError(10008, "Unable to delete keypair creation times plist");
    return false;
  }
  return true;
}
