/*
 * Runs the keychain work of the instance identity client on one serial queue. Reads and key
 * generation block the caller until their turn has run, while deletions and additions are queued
 * and report later through a handler sent to the main queue. Queries are usually built by
 * FIRInstanceIDKeyQueryWithTag, so that an item is written and found under the same tag bytes.
 * Each read passes its status through sayReadStatus, which separates a keychain that cannot be
 * read from one that holds no match. Generation stores both keys first and then reads their data
 * back through the same read path.
 */
#include "instanceid/FIRInstanceIDKeychain.h"

#include "instanceid/FIRInstanceIDError.h"
#include "instanceid/FIRInstanceIDLogger.h"
#include "os/security/Keychain.h"

using namespace os::security;

namespace {

constexpr const char* kKeyPairLabel = "Rudivoze InstanceID Key Pair";

// Tags are stored and matched as raw bytes, so generation and lookup both convert through here; a
// different conversion on one side would make stored keys impossible to find.
os::Data utf8(const std::string& s) {
  return os::Data(s.begin(), s.end());
}

// A null error means success. The handler and the error are copied into the block, because the
// calling queue block may be gone before the main queue gets to it.
void answerOnMain(const FIRInstanceIDKeychainHandler& handler, os::ErrorPtr error) {
  if (!handler) return;
  os::dispatch::asyncMain([handler, error] { handler(error); });
}

// Query descriptions in logs name attributes, never the secret data.
std::string describe(const os::Dictionary& query) {
  // Works on a copy, so the caller's query keeps its secret data for the keychain call.
  os::Dictionary shown = query;
  shown.erase(kSecValueData);
  return os::Value(shown).description();
}

}  // namespace

// A status that says the keychain could not be read (its files failing for
// now, or not opening), not that nothing matched: said in one line with the
// file and the system's reason (the keychain's own words), once until a
// read succeeds. On the keychain's queue.
void FIRInstanceIDKeychain::sayReadStatus(OSStatus status) {
  // Any status other than the two read failures, "not found" included, clears the remembered
  // reason, so a later failure is logged again even when its words are the same.
  if (!FIRInstanceIDKeychainReadFailed(status)) {
    unreadableSaid_.clear();
    return;
  }
  std::string why = os::security::Keychain::lastFailure();
  if (why == unreadableSaid_) return;
  unreadableSaid_ = why;
  FIRInstanceIDLoggerError(23004, "Cannot read the keychain (OSStatus %d): %s", int(status),
                           why.c_str());
}

bool FIRInstanceIDKeychainReadFailed(OSStatus status) {
  return status == errSecIO || status == errSecDecode;
}

// With `returnFlag` false no return key is set and `dataFlag` has no effect, which leaves a plain
// match on class, tag and type. Nothing here tells a private key from a public one, so the two
// keys of a pair need different tags.
os::Dictionary FIRInstanceIDKeyQueryWithTag(const std::string& tag, bool returnFlag,
                                            bool dataFlag) {
  os::Dictionary q{{kSecClass, os::Value(kSecClassKey)},
                   {kSecAttrApplicationTag, os::Value(utf8(tag))},
                   {kSecAttrKeyType, os::Value(kSecAttrKeyTypeRSA)}};
  if (returnFlag) q[dataFlag ? kSecReturnData : kSecReturnRef] = os::Value(true);
  return q;
}

FIRInstanceIDKeychain& FIRInstanceIDKeychain::sharedInstance() {
  // Allocated once and never destroyed, so blocks still queued while the process exits do not meet
  // a destroyed object.
  static FIRInstanceIDKeychain* instance = new FIRInstanceIDKeychain;
  return *instance;
}

FIRInstanceIDKeychain::FIRInstanceIDKeychain()
    : queue_(os::dispatch::Queue::serial("com.rudivoze.iid.keychain")) {}

std::optional<os::Value> FIRInstanceIDKeychain::itemWithQuery(const os::Dictionary& query,
                                                              OSStatus* statusOut) {
  std::optional<os::Value> out;
  // The block may capture locals by reference because sync returns only after it has run. For the
  // same reason this must not be called from a block already on queue_: it would wait for itself.
  queue_->sync([&] {
    ++reads_;
    os::Value result;
    OSStatus status = SecItemCopyMatching(query, &result);
    if (statusOut) *statusOut = status;
    sayReadStatus(status);
    if (status != errSecSuccess) {
      FIRInstanceIDLoggerDebug(23000,
                               "Info is not found in Keychain. OSStatus: %d. Keychain query: %s",
                               int(status), describe(query).c_str());
      return;
    }
    out = std::move(result);
  });
  return out;
}

SecKeyRef FIRInstanceIDKeychain::keyWithQuery(const os::Dictionary& query, OSStatus* statusOut) {
  SecKeyRef key;
  queue_->sync([&] {
    ++reads_;
    OSStatus status = SecKeyCopyMatching(query, &key);
    // A decode failure has two possible causes, told apart by a second look at the same item that
    // asks for its raw bytes instead of a reference.
    if (status == errSecDecode) {
      // The store reads now, and the item's bytes make no key: a damaged
      // item, which is no key at all (not a keychain that could not be
      // read). Bytes that do make a key tell a read that failed.
      os::Dictionary look = query;
      look.erase(kSecReturnRef);
      look[kSecReturnData] = os::Value(true);
      os::Value found;
      // The status changes only when the bytes were read and make a key with neither value of the
      // flag. If the second read fails, or the bytes do make a key, errSecDecode stays and counts
      // as a failed read.
      if (SecItemCopyMatching(look, &found) == errSecSuccess && found.getData() &&
          !SecKey::createWithData(*found.getData(), true) &&
          !SecKey::createWithData(*found.getData(), false)) {
        status = errSecItemNotFound;
      }
    }
    // Set after the second look, so the caller and sayReadStatus both see a damaged item as
    // errSecItemNotFound.
    if (statusOut) *statusOut = status;
    sayReadStatus(status);
    if (status != errSecSuccess) {
      FIRInstanceIDLoggerDebug(23000,
                               "Info is not found in Keychain. OSStatus: %d. Keychain query: %s",
                               int(status), describe(query).c_str());
    }
  });
  return key;
}

void FIRInstanceIDKeychain::removeItemWithQuery(os::Dictionary query,
                                                FIRInstanceIDKeychainHandler handler) {
  queue_->async([query = std::move(query), handler = std::move(handler)] {
    OSStatus status = SecItemDelete(query);
    if (status != errSecSuccess) {
      FIRInstanceIDLoggerDebug(
          23002, "Couldn't delete item from Keychain OSStatus: %d with the keychain query %s",
          int(status), describe(query).c_str());
    }
    // Deleting something that is not there leaves the wanted state, so it is answered as success
    // although the status was logged above.
    if (status == errSecSuccess || status == errSecItemNotFound) {
      answerOnMain(handler, nullptr);
    } else {
      answerOnMain(handler, FIRInstanceIDKeychainError(status));
    }
  });
}

// Nothing is deleted first; a caller that wants to overwrite an item uses replaceItemWithQuery.
void FIRInstanceIDKeychain::addItemWithQuery(os::Dictionary query,
                                             FIRInstanceIDKeychainHandler handler) {
  queue_->async([query = std::move(query), handler = std::move(handler)] {
    OSStatus status = SecItemAdd(query);
    if (!handler) return;
    if (status != errSecSuccess) {
      FIRInstanceIDLoggerWarning(23001, "Couldn't add item to Keychain OSStatus: %d", int(status));
      answerOnMain(handler, FIRInstanceIDKeychainError(status));
    } else {
      answerOnMain(handler, nullptr);
    }
  });
}

void FIRInstanceIDKeychain::replaceItemWithQuery(os::Dictionary removeQuery,
                                                 os::Dictionary addQuery,
                                                 FIRInstanceIDKeychainHandler handler) {
  queue_->async([removeQuery = std::move(removeQuery), addQuery = std::move(addQuery),
                 handler = std::move(handler)] {
    // Both steps share one block, so no other keychain call of this class can run between them. A
    // deletion that fails for any reason but "not found" stops before the addition. Once the
    // deletion has succeeded, a failed addition does not bring the old item back.
    OSStatus status = SecItemDelete(removeQuery);
    if (status != errSecSuccess && status != errSecItemNotFound) {
      FIRInstanceIDLoggerDebug(23002,
                               "Couldn't delete item from Keychain OSStatus: %d with the keychain "
                               "query %s",
                               int(status), describe(removeQuery).c_str());
      answerOnMain(handler, FIRInstanceIDKeychainError(status));
      return;
    }
    if (addQuery.empty()) {
      answerOnMain(handler, nullptr);
      return;
    }
    status = SecItemAdd(addQuery);
    if (status != errSecSuccess) {
      FIRInstanceIDLoggerWarning(23001, "Couldn't add item to Keychain OSStatus: %d", int(status));
      answerOnMain(handler, FIRInstanceIDKeychainError(status));
    } else {
      answerOnMain(handler, nullptr);
    }
  });
}

void FIRInstanceIDKeychain::addKeyWithQuery(os::Dictionary query, SecKeyRef key,
                                            FIRInstanceIDKeychainHandler handler) {
  // The key handle is captured by copy, since the block can run after the caller has returned.
  queue_->async([query = std::move(query), key, handler = std::move(handler)] {
    OSStatus status = SecItemAddKey(query, key);
    if (!handler) return;
    if (status != errSecSuccess) {
      FIRInstanceIDLoggerWarning(23001, "Couldn't add item to Keychain OSStatus: %d", int(status));
      answerOnMain(handler, FIRInstanceIDKeychainError(status));
    } else {
      answerOnMain(handler, nullptr);
    }
  });
}

FIRInstanceIDKeyPairPtr FIRInstanceIDKeychain::generateKeyPairWithPrivateTag(
    const std::string& privateTag, const std::string& publicTag) {
  SecKeyRef publicKey, privateKey;
  queue_->sync([&] {
    // kSecAttrIsPermanent has the keys stored as part of generation, which is what lets the reads
    // by tag below find them.
    os::Dictionary privateAttrs{
        {kSecAttrIsPermanent, os::Value(true)},
        {kSecAttrApplicationTag, os::Value(utf8(privateTag))},
        {kSecAttrLabel, os::Value(std::string(kKeyPairLabel) + " Private Key")},
        {kSecAttrAccessible, os::Value(kSecAttrAccessibleAlwaysThisDeviceOnly)}};
    os::Dictionary publicAttrs{
        {kSecAttrIsPermanent, os::Value(true)},
        {kSecAttrApplicationTag, os::Value(utf8(publicTag))},
        {kSecAttrLabel, os::Value(std::string(kKeyPairLabel) + " Public Key")},
        {kSecAttrAccessible, os::Value(kSecAttrAccessibleAlwaysThisDeviceOnly)}};
    os::Dictionary parameters{{kSecAttrKeyType, os::Value(kSecAttrKeyTypeRSA)},
                              {kSecAttrLabel, os::Value(kKeyPairLabel)},
                              {kSecAttrKeySizeInBits, os::Value(2048)},
                              {kSecPrivateKeyAttrs, os::Value(privateAttrs)},
                              {kSecPublicKeyAttrs, os::Value(publicAttrs)}};
    OSStatus status = SecKeyGeneratePair(parameters, &publicKey, &privateKey);
    // One missing key counts as failure too, and both handles are then reset, so the pair built
    // below never holds just one of them.
    if (status != errSecSuccess || !publicKey || !privateKey) {
      FIRInstanceIDLoggerWarning(23003, "Couldn't create keypair from Keychain OSStatus: %d",
                                 int(status));
      publicKey.reset();
      privateKey.reset();
    }
  });
  // Used only after the sync block has ended, because itemWithQuery waits on the same serial
  // queue. A failed read gives empty data rather than an error.
  auto dataFor = [this](const std::string& tag) {
    auto v = itemWithQuery(FIRInstanceIDKeyQueryWithTag(tag, true, true));
    return v && v->getData() ? *v->getData() : os::Data();
  };
  os::Data publicData = dataFor(publicTag);
  os::Data privateData = dataFor(privateTag);
  // The returned pointer is set even when generation failed, so a caller has to check the pair's
  // validity and not just the pointer.
  return std::make_shared<FIRInstanceIDKeyPair>(privateKey, publicKey, std::move(publicData),
                                                std::move(privateData));
}
