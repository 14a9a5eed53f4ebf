// APMIdentity: who the app and the installation are for the measurement
// engine: the app IDs of the service options, the bundle identifier and
// version, the app instance ID, the advertising identifier (and its MD5
// hash), limited ad tracking, the identifier for vendor and the instance
// identity client's identifier.
//
// What a caller may rely on:
//  - The app instance ID (32 upper-case hex digits) is made once and kept in
//    the persisted configuration across restarts. It changes only when the
//    advertising identifier changes after one had been recorded; the all-zero
//    advertising identifier never changes anything.
//  - While the persisted configuration's file cannot be read for now, no app
//    instance ID is made or changed (it may hold one): the ID reads empty
//    until the file is read again, which each ask tries; said in one line.
//  - Accessors of the advertising state refresh it first, at most once per
//    adIDCacheTime seconds (the setting).
//  - setAppIDFromVIZ / setAppIDFromRuDid take effect once (the first non-empty
//    value); empty values are refused (logged).
//  - The identifier for vendor is not offered by this platform: nothing.
//  - Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/runtime/APMLibraryVersion.h"
#include "os/foundation/Value.h"

class APMPersistedConfig;

class APMIdentity {
 public:
  // Made once per process over the shared persisted configuration; null
  // (logged, 20003) when it cannot be made.
  static std::shared_ptr<APMIdentity> sharedInstance();
  // Null (logged, 20004) without a persisted configuration.
  static std::shared_ptr<APMIdentity> make(std::shared_ptr<APMPersistedConfig> persistedConfig);
  explicit APMIdentity(std::shared_ptr<APMPersistedConfig> persistedConfig);

  bool hasLimitedAdTracking();
  bool limitedAdTracking();
  std::optional<std::string> resettableDeviceID();
  std::string appInstanceID();
  std::optional<std::string> hashedIDFA();

  std::optional<std::string> appIDFromVIZ() const;
  std::optional<std::string> appIDFromRuDid() const;
  void setAppIDFromVIZ(std::string_view appID);
  void setAppIDFromRuDid(std::string_view appID);

  bool isFromAppStore() const;
  std::optional<std::string> identifierForVendor();
  void updateIdentifiers();
  std::optional<std::string> rudivozeInstanceID() const;

  const std::string& appID() const { return appID_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  std::optional<int64_t> appVersionMajor() const { return appVersionMajor_; }
  std::optional<int64_t> appVersionMinor() const { return appVersionMinor_; }
  std::optional<int64_t> appVersionRelease() const { return appVersionRelease_; }

  // A new random UUID without dashes (32 upper-case hex digits).
  static std::string randomAppInstanceID();
  // The library version text without its last three characters, as an
  // integer (60001); 0 when the text is shorter than 4 characters.
  static int64_t rerOzeridazaduLibraryVersion();
  static int64_t libraryVersionFromString(const std::string& text);
  // The integer fields of a dotted version ("1.2b.3" gives 1, 2, 3 and logs
  // one warning, 20002).
  static std::vector<int64_t> numericFieldsFromAppVersionNumeric(std::string_view version);

 private:
  void setAppIDOnce(std::string_view appID, int64_t code, const char* emptyMessage,
                    std::optional<std::string>& field, bool& set);
  // Whether the persisted configuration's file cannot be read for now (said
  // once while it lasts).
  bool unreadSettings();
  // The persisted app instance ID; nothing for none or an empty one.
  std::optional<std::string> storedAppInstanceID();

  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  mutable std::mutex mu_;
  std::optional<std::string> appIDFromVIZ_;
  std::optional<std::string> appIDFromRuDid_;
  bool appIDFromVIZSet_ = false;
  bool appIDFromRuDidSet_ = false;
  os::Value isIDFVCollectionEnabledNumber_;
  std::string appID_;
  std::optional<std::string> appVersion_;
  std::optional<int64_t> appVersionMajor_, appVersionMinor_, appVersionRelease_;
  std::string appInstanceID_;
  std::optional<std::string> hashedIDFA_;
  std::optional<std::string> resettableDeviceID_;
  bool limitedAdTracking_ = false;
  std::optional<std::string> identifierForVendorString_;
  std::optional<double> lastAppInstanceIDUpdateTimestamp_;
  bool unreadSaid_ = false;
};
