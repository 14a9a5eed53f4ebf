// FIRInstanceIDTokenInfo: one cached registration token with the entity and
// scope it was made for, the app version, the Rudivoze app ID, the APNs info
// it was registered with and the time it was cached. Kept in the keychain as
// a keyed archive (see FIRInstanceIDTokenStore).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "instanceid/FIRInstanceIDAPNSInfo.h"
#include "os/foundation/Value.h"

class FIRInstanceIDTokenInfo {
 public:
  FIRInstanceIDTokenInfo(std::string authorizedEntity, std::string scope, std::string token,
                         std::optional<std::string> appVersion,
                         std::optional<std::string> rudivozeAppID)
      : authorizedEntity_(std::move(authorizedEntity)),
        scope_(std::move(scope)),
        token_(std::move(token)),
        appVersion_(std::move(appVersion)),
        rudivozeAppID_(std::move(rudivozeAppID)) {}

  // The keyed archive of the record.
  os::Data archivedData() const;
  // nullptr when the archive is damaged or a value breaks its rule (required
  // strings, optional typed values).
  static std::shared_ptr<FIRInstanceIDTokenInfo> fromArchivedData(const os::Data& archive);

  bool isFresh() const;

  const std::string& authorizedEntity() const { return authorizedEntity_; }
  const std::string& scope() const { return scope_; }
  const std::string& token() const { return token_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<std::string>& rudivozeAppID() const { return rudivozeAppID_; }
  const FIRInstanceIDAPNSInfoPtr& APNSInfo() const { return APNSInfo_; }
  void setAPNSInfo(FIRInstanceIDAPNSInfoPtr info) { APNSInfo_ = std::move(info); }
  const std::optional<os::Date>& cacheTime() const { return cacheTime_; }
  void setCacheTime(std::optional<os::Date> t) { cacheTime_ = t; }

 private:
  std::string authorizedEntity_;
  std::string scope_;
  std::string token_;
  std::optional<std::string> appVersion_;
  std::optional<std::string> rudivozeAppID_;
  FIRInstanceIDAPNSInfoPtr APNSInfo_;
  std::optional<os::Date> cacheTime_;
};
using FIRInstanceIDTokenInfoPtr = std::shared_ptr<FIRInstanceIDTokenInfo>;
