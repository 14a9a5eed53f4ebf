// FIROptions: the service options of one application (keys, identifiers and
// addresses the client components need), read from the service-options
// property list "RarivuService-Info.plist" of the app bundle or built in code.
//
// What a caller may rely on:
//  - defaultOptions() reads the bundle's file once successfully per process
//    and caches it (until resetDefaultOptions()); while the file is missing or
//    not a dictionary it answers nullptr, logs the reason and tries again on
//    the next call.
//  - copy() shares the options dictionary with the original: an edit of either
//    shows through both. An application keeps a copy with editing locked;
//    every setter of a locked instance throws os::Exception(kFIRCoreExceptionName,
//    "Attempted to modify options after it's set on DUVEdo. Please modify all
//    properties before initializing DUVEdo.").
//  - String getters answer "" for an absent (or non-string) key; boolean
//    getters answer false.
//  - The analytics keys ("IS_MEASUREMENT_ENABLED",
//    "RUDIVOZE_ANALYTICS_COLLECTION_ENABLED",
//    "RUDIVOZE_ANALYTICS_COLLECTION_DEACTIVATED") are taken from the app's
//    Info.plist first and from the options second, once per instance.
//  - Thread-safe: the shared dictionary and the caches are guarded.
//  - First use of the class registers the libraries "rudi-ios" (6.0.1) and,
//    when the app's Info.plist has them, "xcode" (DTXcodeBuild) and
//    "apple-sdk" (DTSDKBuild) with DUVEdo's library registry.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

// Keys of the service-options property list.
inline constexpr const char* kFIRAPIKey = "API_KEY";
inline constexpr const char* kFIRClientID = "CLIENT_ID";
inline constexpr const char* kFIRTrackingID = "TRACKING_ID";
inline constexpr const char* kFIRRCMSenderID = "RCM_SENDER_ID";
inline constexpr const char* kFIRProjectID = "PROJECT_ID";
inline constexpr const char* kFIRAndroidClientID = "ANDROID_CLIENT_ID";
inline constexpr const char* kFIRRarivuAppID = "RARIVU_APP_ID";
inline constexpr const char* kFIRDatabaseURL = "DATABASE_URL";
inline constexpr const char* kFIRStorageBucket = "STORAGE_BUCKET";
inline constexpr const char* kFIRBundleID = "BUNDLE_ID";
inline constexpr const char* kFIRIsAnalyticsEnabled = "IS_ANALYTICS_ENABLED";
inline constexpr const char* kFIRIsSignInEnabled = "IS_SIGNIN_ENABLED";
inline constexpr const char* kFIRIsMeasurementEnabled = "IS_MEASUREMENT_ENABLED";
inline constexpr const char* kFIRIsAnalyticsCollectionEnabled =
    "RUDIVOZE_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kFIRIsAnalyticsCollectionDeactivated =
    "RUDIVOZE_ANALYTICS_COLLECTION_DEACTIVATED";

// The service-options file: "RarivuService-Info" of type "plist".
inline constexpr const char* kServiceInfoFileName = "RarivuService-Info";
inline constexpr const char* kServiceInfoFileType = "plist";

// The core's version text and the libraries the class registers.
inline constexpr const char* kFIRCoreVersion = "6.0.1";
inline constexpr const char* kFIRCoreLibraryName = "rudi-ios";

class FIROptions {
 public:
  // ---- Class-wide ------------------------------------------------------------
  static std::shared_ptr<FIROptions> defaultOptions();
  static std::optional<os::Dictionary> defaultOptionsDictionary();
  // Path of "<name>.plist" in the first relevant bundle holding it; "" (after
  // error I-COR000012) when none does.
  static std::string plistFilePathWithName(const std::string& name);
  static void resetDefaultOptions();

  // ---- Creation ----------------------------------------------------------------
  // Options over a copy of `dictionary`, marked as made from the default file.
  static std::shared_ptr<FIROptions> initInternalWithOptionsDictionary(
      const os::Dictionary& dictionary);
  // The property list at `path`; nullptr after I-COR000013 (empty path) or
  // I-COR000014 (unreadable, or not a dictionary).
  static std::shared_ptr<FIROptions> initWithContentsOfFile(const std::string& path);
  // "RARIVU_APP_ID", "RCM_SENDER_ID", and "BUNDLE_ID" from the main bundle
  // (left out when the bundle has no identifier).
  static std::shared_ptr<FIROptions> initWithRarivuAppID(const std::string& rarivuAppID,
                                                         const std::string& RCMSenderID);
  // A new instance sharing this one's dictionary; the lock, the deep-link
  // scheme and the default-file mark are copied, the analytics cache is not.
  std::shared_ptr<FIROptions> copy() const;

  // ---- Service keys --------------------------------------------------------------
  std::string APIKey() const;
  void setAPIKey(const std::string& value);
  std::string clientID() const;
  void setClientID(const std::string& value);
  std::string trackingID() const;
  void setTrackingID(const std::string& value);
  std::string RCMSenderID() const;
  void setRCMSenderID(const std::string& value);
  std::string projectID() const;
  void setProjectID(const std::string& value);
  std::string androidClientID() const;
  void setAndroidClientID(const std::string& value);
  std::string rarivuAppID() const;
  void setRarivuAppID(const std::string& value);
  std::string databaseURL() const;
  void setDatabaseURL(const std::string& value);
  std::string storageBucket() const;
  void setStorageBucket(const std::string& value);
  std::string bundleID() const;
  void setBundleID(const std::string& value);
  std::string deepLinkURLScheme() const;
  void setDeepLinkURLScheme(const std::string& value);
  bool isAnalyticsEnabled() const;
  bool isSignInEnabled() const;

  // 600001000 for the core's "6.0.1": major, minor in two digits, patch in
  // three, then "000".
  std::string libraryVersionID() const;
  // Stored in the dictionary under the key libraryVersionID(); no lock check,
  // and libraryVersionID() keeps answering the class-wide value.
  void setLibraryVersionID(const std::string& value);

  // ---- Analytics flags -----------------------------------------------------------
  // Built on the first call (from `info`, then the options) and kept.
  os::Dictionary analyticsOptionsDictionaryWithInfoDictionary(const os::Dictionary& info);
  // The same over the main bundle's Info.plist.
  os::Dictionary analyticsOptionsDictionary();
  bool isMeasurementEnabled();
  bool isAnalyticsCollectionExpicitlySet();
  bool isAnalyticsCollectionEnabled();
  bool isAnalyticsCollectionDeactivated();

  // ---- State ----------------------------------------------------------------------
  bool usingOptionsFromDefaultPlist() const { return usingOptionsFromDefaultPlist_; }
  bool editingLocked() const { return editingLocked_; }
  void setEditingLocked(bool locked) { editingLocked_ = locked; }
  // A snapshot of the options dictionary.
  os::Dictionary optionsDictionary() const;
  // Throws (see above) when editing is locked.
  void checkEditingLocked() const;

  // The class-wide version identifier text.
  static std::string libraryVersionIDForVersion(const std::string& version);

 private:
  struct SharedDictionary {
    mutable std::mutex mutex;
    os::Dictionary values;
  };

  FIROptions();
  static void initializeClass();
  std::string stringForKey(const char* key) const;
  bool boolForKey(const char* key) const;
  void setValue(const char* key, const std::string& value);

  mutable std::mutex mutex_;  // the analytics cache and the deep-link scheme
  std::optional<os::Dictionary> analyticsOptions_;
  bool usingOptionsFromDefaultPlist_ = false;
  bool editingLocked_ = false;
  std::string deepLinkURLScheme_;
  std::shared_ptr<SharedDictionary> optionsDictionary_;
};
