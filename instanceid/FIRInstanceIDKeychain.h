// FIRInstanceIDKeychain: the one gate of the instance identity client to the
// keychain. Every copy, add, delete and key-pair generation runs on one serial
// queue, so no two keychain calls of the client overlap and a delete queued
// before an add always runs first.
//
// Reads and generation wait for the queue; deletions and additions do not,
// and their handlers run on the main queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "instanceid/FIRInstanceIDKeyPair.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

using FIRInstanceIDKeychainHandler = std::function<void(os::ErrorPtr)>;

class FIRInstanceIDKeychain {
 public:
  static FIRInstanceIDKeychain& sharedInstance();

  // What the query asks for (data, attributes or a list), or nullopt when the
  // status is not success (logged as debug 23000); `status` tells nothing
  // found (errSecItemNotFound) from a keychain that could not be read (see
  // FIRInstanceIDKeychainReadFailed(), said as error 23004).
  std::optional<os::Value> itemWithQuery(const os::Dictionary& query,
                                         os::security::OSStatus* status = nullptr);
  // A reference to the first key item matching the query, or nullptr; the
  // status as above.
  os::security::SecKeyRef keyWithQuery(const os::Dictionary& query,
                                       os::security::OSStatus* status = nullptr);
  // Deletes what matches; the handler (main queue) gets nil for success or
  // for "not found", else a keychain error with the status.
  void removeItemWithQuery(os::Dictionary query, FIRInstanceIDKeychainHandler handler);
  // Adds the item; the handler (main queue) gets nil or the status error.
  void addItemWithQuery(os::Dictionary query, FIRInstanceIDKeychainHandler handler);
  // Deletes what `removeQuery` matches, then (unless `addQuery` is empty)
  // adds `addQuery`, in one step on the queue; the handler (main queue) gets
  // the deletion's error (not-found is none) or the addition's.
  void replaceItemWithQuery(os::Dictionary removeQuery, os::Dictionary addQuery,
                            FIRInstanceIDKeychainHandler handler);
  // Adds a key reference under the query's attributes.
  void addKeyWithQuery(os::Dictionary query, os::security::SecKeyRef key,
                       FIRInstanceIDKeychainHandler handler);
  // Generates and stores an RSA 2048 pair under the two tags; the answer is
  // not valid when generation failed.
  FIRInstanceIDKeyPairPtr generateKeyPairWithPrivateTag(const std::string& privateTag,
                                                        const std::string& publicTag);

  // Keychain reads made so far (for tests of the caches above this class).
  uint64_t readCount() const { return reads_.load(); }

 private:
  FIRInstanceIDKeychain();
  void sayReadStatus(os::security::OSStatus status);
  os::dispatch::QueuePtr queue_;
  // The last failed read said (on the queue), until a read succeeds.
  std::string unreadableSaid_;
  std::atomic<uint64_t> reads_{0};
};

// Whether a read's status says the keychain could not be read (for now, or
// its store does not open), rather than that it holds the item or not: such
// a read is no "nothing stored", and nothing is made anew over it.
bool FIRInstanceIDKeychainReadFailed(os::security::OSStatus status);

// The key query of the client: class key, the tag's UTF-8 bytes, type RSA, and
// when `returnFlag` kSecReturnData (`dataFlag`) or kSecReturnRef.
os::Dictionary FIRInstanceIDKeyQueryWithTag(const std::string& tag, bool returnFlag, bool dataFlag);
