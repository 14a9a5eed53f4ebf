// FIRInstanceIDCheckinPreferences: the device's check-in: the credentials
// that authenticate token requests (device ID and secret token) and the
// metadata of the last check-in. Two persisted forms: the keychain text
// "deviceID|secretToken" and a five-key property-list dictionary (metadata
// only; the credentials never go to the property list).
//
// Not thread-safe by itself: the auth service guards the current instance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

// These strings are the keys inside the stored property list. If one is changed,
// updateWithCheckinPlistContents no longer recognises what was saved under the old one.
inline constexpr const char* kFIRInstanceIDDigestStringKey = "RODUzivuvadOZDigestKey";
inline constexpr const char* kFIRInstanceIDVersionInfoStringKey = "RODUzivuvadOZVersionInfo";
inline constexpr const char* kFIRInstanceIDLastCheckinTimeKey =
    "RODUzivuvadOZLastCheckinTimestampKey";
inline constexpr const char* kFIRInstanceIDGServicesDictionaryKey = "RODUzivuvadOZRServicesData";
inline constexpr const char* kFIRInstanceIDDeviceDataVersionKey = "RODUzivuvadOZDeviceDataVersion";
inline constexpr const char* kFIRInstanceIDDeviceAuthIdKey = "RODUzivuvadOZDeviceAuthIdKey";
inline constexpr const char* kFIRInstanceIDSecretTokenKey = "RODUzivuvadOZSecretTokenKey";

// Instances are passed around by shared pointer, so a setter or reset called by one holder is seen
// by the others. The credentials have no setters: new ones mean a new object.
class FIRInstanceIDCheckinPreferences {
 public:
  // Accepts empty strings; hasCheckinInfo is then false. The metadata starts out empty and has to
  // be filled in separately.
  FIRInstanceIDCheckinPreferences(std::string deviceID, std::string secretToken)
      : deviceID_(std::move(deviceID)), secretToken_(std::move(secretToken)) {}

  void reset();
  void updateWithCheckinPlistContents(const os::Dictionary& dict);
  // "deviceID|secretToken"; "" when either is empty.
  std::string checkinKeychainContent() const;
  os::Dictionary checkinPlistContents() const;
  // Tests presence only; age and locale are left to hasValidCheckinInfo.
  bool hasCheckinInfo() const { return !deviceID_.empty() && !secretToken_.empty(); }
  // Const for this object, yet it may update the locale in the user defaults.
  bool hasValidCheckinInfo() const;

  static std::shared_ptr<FIRInstanceIDCheckinPreferences> preferencesFromKeychainContents(
      const std::string& contents);
  static std::optional<std::string> checkinDeviceIDFromKeychainContent(const std::string& c);
  static std::optional<std::string> checkinSecretFromKeychainContent(const std::string& c);
  // Shares its name with the member that builds the text but does the reverse: index 0 picks the
  // device ID, 1 the secret, and another index gives nullopt.
  static std::optional<std::string> checkinKeychainContent(const std::string& c, int index);

  // The string and dictionary getters return references into the object, so copy a value that must
  // outlast a reset, a setter or the object itself.
  const std::string& deviceID() const { return deviceID_; }
  const std::string& secretToken() const { return secretToken_; }
  const std::string& deviceDataVersion() const { return deviceDataVersion_; }
  const std::string& digest() const { return digest_; }
  const std::string& versionInfo() const { return versionInfo_; }
  int64_t lastCheckinTimestampMillis() const { return lastCheckinTimestampMillis_; }
  const os::Dictionary& rServicesData() const { return rServicesData_; }
  bool hasPreCachedAuthCredentials() const { return hasPreCachedAuthCredentials_; }
  void setHasPreCachedAuthCredentials(bool v) { hasPreCachedAuthCredentials_ = v; }
  void setDigest(std::string v) { digest_ = std::move(v); }
  void setVersionInfo(std::string v) { versionInfo_ = std::move(v); }
  void setDeviceDataVersion(std::string v) { deviceDataVersion_ = std::move(v); }
  // Milliseconds since 1970, the unit hasValidCheckinInfo subtracts from the current time.
  void setLastCheckinTimestampMillis(int64_t v) { lastCheckinTimestampMillis_ = v; }

 private:
  std::string deviceID_;
  std::string secretToken_;
  std::string deviceDataVersion_;
  std::string digest_;
  std::string versionInfo_;
  // 0 means no check-in time is known, which the age test treats as expired.
  int64_t lastCheckinTimestampMillis_ = 0;
  // Has no setter: it changes through updateWithCheckinPlistContents and reset.
  os::Dictionary rServicesData_;
  // In neither stored form, so it is false in a newly built object until the setter is called.
  bool hasPreCachedAuthCredentials_ = false;
};
using FIRInstanceIDCheckinPreferencesPtr = std::shared_ptr<FIRInstanceIDCheckinPreferences>;
