/*
 * Converts a device's check-in between memory and its two stored forms, and decides whether it can
 * still be used. Credentials enter through the constructor, mostly by way of the keychain text,
 * which is split at its single bar. The metadata is merged in afterwards from a dictionary, so an
 * object built from keychain text alone has no check-in time yet. The validity check weighs
 * credentials, locale and age, and it also writes the locale to the user defaults.
 */
#include "instanceid/FIRInstanceIDCheckinPreferences.h"

#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/rarivu/GULUserDefaults.h"

namespace {
constexpr double kCheckinValiditySeconds = 604800.0;  // 7 days

// Without a current locale the key is removed rather than left with an old value, so the next
// validity check finds nothing recorded.
void recordCurrentLocale() {
  auto locale = FIRInstanceIDCurrentLocale();
  auto defaults = GULUserDefaults::standardUserDefaults();
  if (locale) {
    defaults->setObject(os::Value(*locale), kFIRInstanceIDUserDefaultsKeyLocale);
  } else {
    defaults->removeObjectForKey(kFIRInstanceIDUserDefaultsKeyLocale);
  }
}
}  // namespace

// Clears credentials and metadata, after which hasCheckinInfo is false.
// hasPreCachedAuthCredentials_ keeps its value.
void FIRInstanceIDCheckinPreferences::reset() {
  deviceID_.clear();
  secretToken_.clear();
  digest_.clear();
  versionInfo_.clear();
  rServicesData_.clear();
  deviceDataVersion_.clear();
  lastCheckinTimestampMillis_ = 0;
}

// Merges rather than replaces: a field whose key is missing from `dict` keeps its value, and
// unknown keys are passed over. The credentials are not touched.
void FIRInstanceIDCheckinPreferences::updateWithCheckinPlistContents(const os::Dictionary& dict) {
  for (const auto& [key, value] : dict) {
    if (key == kFIRInstanceIDDigestStringKey) {
      digest_ = value.asString();
    } else if (key == kFIRInstanceIDVersionInfoStringKey) {
      versionInfo_ = value.asString();
    } else if (key == kFIRInstanceIDLastCheckinTimeKey) {
      lastCheckinTimestampMillis_ = value.asInt64(0);
    } else if (key == kFIRInstanceIDGServicesDictionaryKey) {
      // A value that is not a dictionary leaves the earlier settings in place.
      if (const os::Dictionary* d = value.getDictionary()) rServicesData_ = *d;
    } else if (key == kFIRInstanceIDDeviceDataVersionKey) {
      deviceDataVersion_ = value.asString();
    }
  }
}

// Neither part may contain a bar itself: "12" and "34" give "12|34", but "1|2" and "34" give
// "1|2|34", which the parser below refuses.
std::string FIRInstanceIDCheckinPreferences::checkinKeychainContent() const {
  if (deviceID_.empty() || secretToken_.empty()) return "";
  return deviceID_ + "|" + secretToken_;
}

// The counterpart of updateWithCheckinPlistContents: a field added to one must be added to the
// other, or it is lost on the way through the file. Empty fields are written too.
os::Dictionary FIRInstanceIDCheckinPreferences::checkinPlistContents() const {
  return {{kFIRInstanceIDDigestStringKey, os::Value(digest_)},
          {kFIRInstanceIDVersionInfoStringKey, os::Value(versionInfo_)},
          {kFIRInstanceIDDeviceDataVersionKey, os::Value(deviceDataVersion_)},
          {kFIRInstanceIDLastCheckinTimeKey, os::Value(lastCheckinTimestampMillis_)},
          {kFIRInstanceIDGServicesDictionaryKey, os::Value(rServicesData_)}};
}

bool FIRInstanceIDCheckinPreferences::hasValidCheckinInfo() const {
  int64_t now = FIRInstanceIDCurrentTimestampInMilliseconds();
  auto recorded =
      GULUserDefaults::standardUserDefaults()->stringForKey(kFIRInstanceIDUserDefaultsKeyLocale);
  // Credentials with no recorded locale: the current one becomes the baseline, and the answer is
  // given before the age is looked at.
  if (!recorded && hasCheckinInfo()) {
    recordCurrentLocale();
    return true;
  }
  // The new locale is recorded before answering false, so the caller must act on this answer; a
  // later call can be true again without a check-in.
  if (FIRInstanceIDHasLocaleChanged()) {
    recordCurrentLocale();
    return false;
  }
  // The timestamp is in milliseconds and the limit in seconds. A timestamp of 0 gives an age
  // counted from 1970, far over the limit; an age of exactly 604800 is already too old.
  double age = double(now - lastCheckinTimestampMillis_) / 1000.0;
  return hasCheckinInfo() && age < kCheckinValiditySeconds;
}

std::shared_ptr<FIRInstanceIDCheckinPreferences>
FIRInstanceIDCheckinPreferences::preferencesFromKeychainContents(const std::string& contents) {
  auto deviceID = checkinDeviceIDFromKeychainContent(contents);
  auto secret = checkinSecretFromKeychainContent(contents);
  // The split accepts empty halves, so "|34" gets this far with an empty device ID and is refused
  // here.
  if (!deviceID || !secret || deviceID->empty() || secret->empty()) return nullptr;
  return std::make_shared<FIRInstanceIDCheckinPreferences>(*deviceID, *secret);
}

std::optional<std::string> FIRInstanceIDCheckinPreferences::checkinDeviceIDFromKeychainContent(
    const std::string& c) {
  return checkinKeychainContent(c, 0);
}

std::optional<std::string> FIRInstanceIDCheckinPreferences::checkinSecretFromKeychainContent(
    const std::string& c) {
  return checkinKeychainContent(c, 1);
}

std::optional<std::string> FIRInstanceIDCheckinPreferences::checkinKeychainContent(
    const std::string& c, int index) {
  size_t bar = c.find('|');
  // Exactly one bar is required. With "12|34" `bar` is 2, index 0 gives "12" and index 1 gives
  // "34"; "1234" and "12|34|5" both give nullopt.
  if (bar == std::string::npos || c.find('|', bar + 1) != std::string::npos) return std::nullopt;
  if (index == 0) return c.substr(0, bar);
  if (index == 1) return c.substr(bar + 1);
  return std::nullopt;
}
