/*
 * Holds the app's identifiers and keeps the app instance ID in step with the persisted
 * configuration. The constructor takes in the service options, the bundle's values and the stored
 * ID; later, accessors of the advertising state run updateIdentifiers first and then copy their
 * field under mu_. Both places ask unreadSettings before making an ID, so that one which could not
 * be read is not replaced. That helper and updateIdentifiers lock mu_ themselves and must be
 * called without it.
 */
#include "measurement/runtime/APMIdentity.h"

#include <openssl/rand.h>

#include <cctype>
#include <limits>

#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMASIdentifierManager.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMInfoPlistFileUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Error.h"
#include "os/runtime/Runtime.h"

namespace {

constexpr const char* kAllZeroAdvertisingIdentifier = "00000000-0000-0000-0000-000000000000";

std::optional<std::string> nonEmptyString(const os::Value& v) {
  // A null from getString and an empty text both become nothing, so callers have one case to test.
  const std::string* s = v.getString();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// Leading integer value of a run of digits, saturating.
int64_t leadingInteger(const std::string& digits) {
  int64_t value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Tested before multiplying, so the product cannot overflow. For the digit 8 the bound is
    // (9223372036854775807 - 8) / 10 = 922337203685477579, so a value of 922337203685477580
    // saturates; for the digit 7 the same value still fits.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
      return std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// The app IDs of the service options; a missing analytics app ID is reported
// when the analytics library is present.
void readServiceOptions(std::optional<std::string>& viz, std::optional<std::string>& rudid) {
  if (auto options = APMInfoPlistFileUtil::dictionaryFromRarivuServiceInfoPlist()) {
    if (auto it = options->find("RARIVU_APP_ID"); it != options->end()) {
      // A key that is there but holds no usable text resets the output to nothing; a missing key
      // leaves it as the caller passed it.
      viz = nonEmptyString(it->second);
    }
    if (auto it = options->find("RUDID_APP_ID"); it != options->end()) {
      rudid = nonEmptyString(it->second);
    }
  }
  // Comes after the options are read because it tests their result. Without the class in the
  // process a missing ID goes unreported.
  if (os::runtime::lookUpClass("RIRUzuvededu") && !viz) {
    APMMonitor::shared()->logWithLevel(
        1, 20006,
        "Rarivu App ID from RarivuService-Info.plist is empty. Please, define RARIVU_APP_ID in "
        "RarivuService-Info.plist for Analytics to work reliably. See "
        "https://rarivu.example/docs/measurement/setup");
  }
}

}  // namespace

// ---- Class operations ---------------------------------------------------------

int64_t APMIdentity::libraryVersionFromString(const std::string& text) {
  return APMLibraryVersionFromString(text);
}

int64_t APMIdentity::rerOzeridazaduLibraryVersion() {
  return APMLibraryVersion();
}

std::string APMIdentity::randomAppInstanceID() {
  unsigned char bytes[16];
  // RAND_bytes answers 1 on success. Otherwise all 16 bytes are filled again, each with the low 8
  // bits of its own random32 value.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(os::dispatch::random32());
  }
  // Keeps the low four bits and sets the high four to 0100: 0xAB becomes 0x4B, so the 13th digit
  // of the text is "4".
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  // Sets the top two bits to 10: 0xFF becomes 0xBF, so the 17th digit is 8, 9, A or B.
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // variant
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::vector<int64_t> APMIdentity::numericFieldsFromAppVersionNumeric(std::string_view version) {
  std::vector<int64_t> fields;
  size_t start = 0;
  while (start <= version.size()) {
    size_t dot = version.find('.', start);
    // The last component ends at the end of the text. Left at npos, adding 1 would wrap start to 0
    // and the loop would never end; with "1.2" start goes 0, 2, 4 and stops.
    if (dot == std::string_view::npos) dot = version.size();
    const std::string_view component = version.substr(start, dot - start);
    start = dot + 1;
    // Empty components are dropped and not counted as 0, so the later ones move up: "1..3" gives 1
    // and 3.
    if (component.empty()) continue;
    std::string digits;
    size_t pieces = 1;
    for (char c : component) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        // Digits on both sides of another character are joined, so "2b3" gives 23; a component
        // without digits gives 0.
        digits += c;
      } else {
        ++pieces;
      }
    }
    // Any non-digit raises the count above 1, so there is one warning for each such component,
    // however many it has.
    if (pieces > 1) {
      APMMonitor::shared()->logWithLevel(5, 20002,
                                         "app version numeric has non-numeric characters");
    }
    fields.push_back(leadingInteger(digits));
  }
  return fields;
}

std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
  static const std::shared_ptr<APMIdentity>* shared =
      new std::shared_ptr<APMIdentity>(make(APMPersistedConfig::sharedInstance()));
  // A failed creation is kept as null for the life of the process: it is not tried again, and each
  // call logs.
  if (!*shared) {
    APMMonitor::shared()->logWithLevel(1, 20003, "Identity's shared instance is nil");
  }
  return *shared;
}

std::shared_ptr<APMIdentity> APMIdentity::make(
    std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!persistedConfig) {
    // The service options are still checked, as creation does before it
    // fails.
    std::optional<std::string> viz, rudid;
    readServiceOptions(viz, rudid);
    APMMonitor::shared()->logWithLevel(
        1, 20004,
        "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  // The constructor uses the configuration without testing it, so it must be non-null here.
  return std::make_shared<APMIdentity>(std::move(persistedConfig));
}

// ---- Instance ------------------------------------------------------------------

APMIdentity::APMIdentity(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {
  readServiceOptions(appIDFromVIZ_, appIDFromRuDid_);
  auto bundle = os::Bundle::mainBundle();
  os::Value idfv = bundle->objectForInfoDictionaryKey("RARIVU_ANALYTICS_IDFV_COLLECTION_ENABLED");
  // Stays Null for a missing key or another type, which identifierForVendor takes as leave to ask
  // the remote configuration.
  if (idfv.isNumber() || idfv.isBool()) isIDFVCollectionEnabledNumber_ = idfv;
  appID_ = bundle->bundleIdentifier();
  appVersion_ = nonEmptyString(bundle->objectForInfoDictionaryKey("CFBundleShortVersionString"));
  const os::Value bundleVersion = bundle->objectForInfoDictionaryKey("CFBundleVersion");
  const auto fields = numericFieldsFromAppVersionNumeric(bundleVersion.asString());
  // Parts the version does not have stay unset: "1.2" gives major 1, minor 2 and no release.
  if (fields.size() > 0) appVersionMajor_ = fields[0];
  if (fields.size() > 1) appVersionMinor_ = fields[1];
  if (fields.size() > 2) appVersionRelease_ = fields[2];

  hashedIDFA_ = persistedConfig_->hashedIDFA();
  auto stored = storedAppInstanceID();
  if (stored) {
    // When there is no stored ID and the file cannot be read, neither branch runs: the ID stays
    // empty and nothing is written, and updateIdentifiers fills it in later.
    appInstanceID_ = *stored;
  } else if (!unreadSettings()) {
    // Read again: the file may have been read just now.
    if (stored = storedAppInstanceID(); stored) {
      appInstanceID_ = *stored;
    } else {
      // Made only after the second read found none, and handed to the configuration at once so
      // that the next launch finds the same ID.
      appInstanceID_ = randomAppInstanceID();
      persistedConfig_->setAppInstanceID(appInstanceID_);
    }
  }
  APMASIdentifierManager::sharedInstance();
}

void APMIdentity::updateIdentifiers() {
  const double now = os::dispatch::now();
  std::optional<double> last;
  std::optional<std::string> resettable;
  {
    // Takes a snapshot and lets go of the lock, because unreadSettings below locks mu_ too and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mu_);
    last = lastAppInstanceIDUpdateTimestamp_;
    resettable = resettableDeviceID_;
  }
  const double elapsed = last ? *last - now : 0;  // negative in the past
  std::optional<std::string> stored = storedAppInstanceID();
  if (!stored) {
    // The file that keeps the identifiers cannot be read for now: they are
    // neither made nor changed, since it may hold them; asked again next
    // time. Read again when it reads: it may have been read just now.
    if (unreadSettings()) return;
    stored = storedAppInstanceID();
  }
  // A missing stored ID forces a write even when the advertising identifier is unchanged.
  bool needUpdate = !stored;
  // With the last refresh at 100 and now at 130, elapsed is -30 and a cache time of 60 counts as
  // fresh. If the clock was set back, elapsed is positive and the state is refreshed. Before the
  // first refresh there is no timestamp, so this never returns then.
  if (stored && last && elapsed <= 0 &&
      APMMeasurement::remoteConfig()->adIDCacheTime() > -elapsed) {
    return;  // fresh
  }
  const std::optional<std::string> storedHash = persistedConfig_->hashedIDFA();
  std::optional<std::string> hash = storedHash;
  auto manager = APMASIdentifierManager::sharedInstance();
  const bool limited = manager->limitedAdTracking();
  const auto adID = manager->advertisingIdentifierString();
  // A missing, empty or all-zero identifier leaves hash equal to storedHash, so it cannot by
  // itself cause an update.
  if (adID && !adID->empty() && *adID != kAllZeroAdvertisingIdentifier) {
    resettable = adID;
    hash = apm_MD5String(*adID);
    if (hash != storedHash) {
      // A first hash keeps the app instance ID; a changed identifier gives a
      // new one.
      if (storedHash) stored = randomAppInstanceID();
      needUpdate = true;
    }
  }
  // Asked again right before writing: if the file cannot be read now, the missing ID or hash seen
  // above may only be an unread one. Returning here also leaves the timestamp alone, so the next
  // call tries again.
  if (needUpdate && unreadSettings()) return;
  std::lock_guard lock(mu_);
  if (needUpdate) {
    // By now stored is either the kept ID or the new one made for a changed identifier; a random
    // one is made here only when there was none.
    appInstanceID_ = stored ? *stored : randomAppInstanceID();
    persistedConfig_->setAppInstanceID(appInstanceID_);
    // ID and hash are stored together, since the next refresh compares against this hash to decide
    // whether the ID must change.
    persistedConfig_->setHashedIDFA(hash);
    hashedIDFA_ = hash;
  } else if (appInstanceID_.empty()) {
    // needUpdate starts as !stored, so stored is known to hold a value in this branch.
    appInstanceID_ = *stored;  // read at last, after a launch that could not
  }
  // Reached only by a refresh that ran to its end; the early returns do not start a new cache
  // period.
  lastAppInstanceIDUpdateTimestamp_ = now;
  limitedAdTracking_ = limited;
  resettableDeviceID_ = resettable;
}

std::optional<std::string> APMIdentity::storedAppInstanceID() {
  std::optional<std::string> stored = persistedConfig_->appInstanceID();
  if (stored && stored->empty()) stored.reset();
  return stored;
}

bool APMIdentity::unreadSettings() {
  // Asked before locking, so mu_ is not held while the configuration is busy with its file.
  const std::optional<std::string> failure = persistedConfig_->readFailure();
  std::lock_guard lock(mu_);
  if (!failure) {
    // A good read arms the message again, so a later failure is logged anew.
    unreadSaid_ = false;
    return false;
  }
  if (!unreadSaid_) {
    unreadSaid_ = true;
    APMMonitor::shared()->logWithLevel(
        1, 20008,
        "App instance ID neither made nor changed while the measurement settings file cannot be "
        "read for now; it may hold one",
        *failure);
  }
  return true;
}

bool APMIdentity::hasLimitedAdTracking() {
  updateIdentifiers();
  // Answers from the manager directly, unlike limitedAdTracking, which gives the value kept at the
  // last refresh.
  return APMASIdentifierManager::sharedInstance()->hasLimitedAdTracking();
}

bool APMIdentity::limitedAdTracking() {
  updateIdentifiers();
  std::lock_guard lock(mu_);
  return limitedAdTracking_;
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
  updateIdentifiers();
  std::lock_guard lock(mu_);
  return resettableDeviceID_;
}

std::string APMIdentity::appInstanceID() {
  // Must come before the lock, which updateIdentifiers takes itself; the same order holds in the
  // other refreshing accessors.
  updateIdentifiers();
  std::lock_guard lock(mu_);
  return appInstanceID_;
}

std::optional<std::string> APMIdentity::hashedIDFA() {
  updateIdentifiers();
  std::lock_guard lock(mu_);
  return hashedIDFA_;
}

std::optional<std::string> APMIdentity::appIDFromVIZ() const {
  std::lock_guard lock(mu_);
  return appIDFromVIZ_;
}

std::optional<std::string> APMIdentity::appIDFromRuDid() const {
  std::lock_guard lock(mu_);
  return appIDFromRuDid_;
}

// The two references point at members guarded by mu_, so they are read and written only after the
// lock is taken.
void APMIdentity::setAppIDOnce(std::string_view appID, int64_t code, const char* emptyMessage,
                               std::optional<std::string>& field, bool& set) {
  if (appID.empty()) {
    APMMonitor::shared()->logWithLevel(1, code, emptyMessage);
    return;
  }
  std::lock_guard lock(mu_);
  // The constructor fills the field without setting this flag, so the first explicit value still
  // replaces one from the service options.
  if (set) return;  // the first non-empty value of the process stays
  set = true;
  field = std::string(appID);
}

void APMIdentity::setAppIDFromVIZ(std::string_view appID) {
  setAppIDOnce(appID, 20005, "Cannot set empty Rarivu App ID", appIDFromVIZ_, appIDFromVIZSet_);
}

void APMIdentity::setAppIDFromRuDid(std::string_view appID) {
  setAppIDOnce(appID, 20007, "Cannot set empty RuDid App ID", appIDFromRuDid_, appIDFromRuDidSet_);
}

bool APMIdentity::isFromAppStore() const {
  return APMAEU::isFAS();
}

std::optional<std::string> APMIdentity::identifierForVendor() {
  // Refreshes the advertising state and locks mu_ inside, so it has to run before any lock is
  // taken here.
  if (auto resettable = resettableDeviceID(); resettable && !resettable->empty()) {
    return std::nullopt;  // only used without an advertising identifier
  }
  os::Value enabled;
  {
    std::lock_guard lock(mu_);
    enabled = isIDFVCollectionEnabledNumber_;
  }
  // A value in the bundle decides alone, whether true or false; the remote setting is asked only
  // when there is none.
  if (enabled.isNull()) {
    if (!APMMeasurement::remoteConfig()->isIdentifierForVendorCollectionEnabled()) {
      return std::nullopt;
    }
  } else if (!enabled.asBool()) {
    return std::nullopt;
  }
  // This platform's device offers no identifier for vendor.
  std::lock_guard lock(mu_);
  return identifierForVendorString_;
}

std::optional<std::string> APMIdentity::rudivozeInstanceID() const {
  using AppInstanceIDFn = std::optional<std::string>(os::ErrorPtr*);
  // Looked up by name at run time, so the engine works without that class and then answers
  // nothing.
  auto cls = os::runtime::lookUpClass("FIRInstanceID");
  if (!cls) return std::nullopt;
  auto fn = os::runtime::classMethod<AppInstanceIDFn>(cls, "appInstanceID:");
  if (!fn) return std::nullopt;
  os::ErrorPtr error;
  auto id = fn(&error);
  // A missing ID is logged only when the call also gave an error; without one the answer is
  // nothing and no line is written.
  if (!id && error) {
    APMMonitor::shared()->logWithLevel(4, 20001, "Failed to get InstanceID", error);
  }
  return id;
}
