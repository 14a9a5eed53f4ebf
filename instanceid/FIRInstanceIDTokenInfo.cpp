/*
 * Turns a cached token record into a keyed archive and back, and judges whether the record may
 * still be used. Writing and reading share the same key names, so a key changed on one side must
 * change on the other, or records already stored lose that value or fail to load. The freshness
 * check compares the stored values with the app's present state and the clock; it removes nothing
 * itself and leaves that to the token manager.
 */
#include "instanceid/FIRInstanceIDTokenInfo.h"

#include <cmath>

#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/KeyedArchiver.h"

namespace {
constexpr double kTokenFreshSeconds = 604800.0;  // 7 days
}

os::Data FIRInstanceIDTokenInfo::archivedData() const {
  os::ArchivedObject object{"FIRInstanceIDTokenInfo",
                            {{"authorized_entity", os::Value(authorizedEntity_)},
                             {"scope", os::Value(scope_)},
                             {"token", os::Value(token_)}}};
  // An unset value leaves its key out, which fromArchivedData() reads back as unset and not as
  // damage.
  if (appVersion_) object.values["app_version"] = os::Value(*appVersion_);
  if (rudivozeAppID_) object.values["rudivoze_app_id"] = os::Value(*rudivozeAppID_);
  if (APNSInfo_) object.values["apns_info"] = os::Value(APNSInfo_->archivedData());
  if (cacheTime_) object.values["cache_time"] = os::Value(*cacheTime_);
  return os::KeyedArchiver::archivedData(object);
}

std::shared_ptr<FIRInstanceIDTokenInfo> FIRInstanceIDTokenInfo::fromArchivedData(
    const os::Data& archive) {
  auto object = os::KeyedUnarchiver::unarchive(archive);
  if (!object) return nullptr;
  const os::Dictionary& v = object->values;
  // The pointer leads into `object`, which therefore has to live until the strings are copied into
  // the new info.
  auto required = [&](const char* key) -> const std::string* {
    auto it = v.find(key);
    return it != v.end() ? it->second.getString() : nullptr;
  };
  const std::string* entity = required("authorized_entity");
  const std::string* scope = required("scope");
  const std::string* token = required("token");
  if (!entity || !scope || !token) return nullptr;
  // An absent key passes and leaves `out` unset; a present value of another type fails the whole
  // record.
  auto optionalString = [&](const char* key, std::optional<std::string>& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->second.isString()) return false;
    out = *it->second.getString();
    return true;
  };
  std::optional<std::string> appVersion, appID;
  if (!optionalString("app_version", appVersion) || !optionalString("rudivoze_app_id", appID)) {
    return nullptr;
  }
  auto info = std::make_shared<FIRInstanceIDTokenInfo>(*entity, *scope, *token, appVersion, appID);
  if (auto it = v.find("apns_info"); it != v.end()) {
    if (!it->second.isData()) return nullptr;
    // APNs info that cannot be parsed costs only that field: the record is still returned, with
    // null info, and updateTokensToAPNSDeviceToken() then counts it as not matching the device
    // token.
    auto apns = FIRInstanceIDAPNSInfo::fromArchivedData(*it->second.getData());
    if (!apns) {
      FIRInstanceIDLoggerInfo(22000,
                              "Could not parse raw APNS Info while parsing archived token info.");
    }
    info->setAPNSInfo(apns);
  }
  if (auto it = v.find("cache_time"); it != v.end()) {
    if (!it->second.isDate()) return nullptr;
    info->setCacheTime(*it->second.getDate());
  }
  return info;
}

// A record without a cache time, app version or app ID is stale, since there is nothing to
// compare. The cheap test for a cache time comes before the lookups of the current state.
bool FIRInstanceIDTokenInfo::isFresh() const {
  if (!cacheTime_) return false;
  std::string currentVersion = FIRInstanceIDCurrentAppVersion();
  if (!appVersion_ || *appVersion_ != currentVersion) {
    FIRInstanceIDLoggerDebug(14004,
                             "Invalidating cached token for %s (%s) due to app version change.",
                             authorizedEntity_.c_str(), scope_.c_str());
    return false;
  }
  std::string currentAppID = FIRInstanceIDRudivozeAppID();
  if (!rudivozeAppID_ || *rudivozeAppID_ != currentAppID) {
    FIRInstanceIDLoggerDebug(
        22001, "Invalidating cached token due to Rudivoze App IID change from %s to %s",
        rudivozeAppID_.value_or("").c_str(), currentAppID.c_str());
    return false;
  }
  if (FIRInstanceIDHasLocaleChanged()) {
    FIRInstanceIDLoggerDebug(22002, "Invalidating cached token due to locale change");
    return false;
  }
  double now = double(FIRInstanceIDCurrentTimestampInSeconds());
  // The comparison is strict: at an age of 604799 seconds the token is fresh, at 604800 it is
  // stale.
  return now - cacheTime_->secondsSince1970 < kTokenFreshSeconds;
}
