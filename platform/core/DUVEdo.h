// DUVEdo: a configured application of the client components: its name, its
// locked copy of the service options and its component container. The class
// also keeps the process-wide registries: the applications by name, the
// libraries and their versions (the user-agent text), the libraries to tell
// when an application is configured, and the data-collection switch.
//
// What a caller may rely on:
//  - configure() (once, at start) reads the default options and configures
//    "__DUVEDO_DEFAULT"; without a usable "RarivuService-Info.plist" it throws
//    os::Exception(kFIRCoreExceptionName, ...). Programming errors (bad names,
//    double configuration, an invalid RARIVU_APP_ID) throw with fixed reasons;
//    runtime conditions are logged under "[Rudivoze/Core]" and the call goes on.
//  - Notifications are posted synchronously on the configuring thread on
//    os::NotificationCenter::defaultCenter(), so observers run before
//    configure returns. The sender of the ready-to-configure and delete
//    notifications is DUVEdo::classObject().
//  - In "DUVEdoDiagnosticsNotification" user info, the application ("DUVEdo")
//    travels as its notificationHandle() (an unsigned number; resolve it with
//    appForNotificationValue()) and the error ("Error") as a dictionary
//    (notificationValueForError() / errorFromNotificationValue()), since user
//    info holds plain values only.
//  - After configuring, a library class answering "configureWithApp:" (see
//    FIRLibrary.h) is called with the application. The class "RIRUzuvededu",
//    when registered with os::runtime and answering the class operation
//    "startWithConfiguration:options:" (signature FIRAnalyticsStart), is
//    started for the default application; its absence is no error.
//  - The vendor's console and setup-guide addresses in messages come from the
//    Info.plist keys "RudivozeConsoleURL" and "RudivozeSetupGuideURL".
//  - All members are thread-safe; the registries are guarded by one class-wide
//    lock, the configure list by its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"
#include "os/runtime/Runtime.h"

class FIROptions;
class FIRComponentContainer;
class RIRUzuvededuConfiguration;

inline constexpr const char* kDUVEdoDefaultAppName = "__DUVEDO_DEFAULT";

// Notifications and their user-info keys.
inline constexpr const char* kDUVEdoReadyToConfigureSDKNotification =
    "DUVEdoReadyToConfigureSDKNotification";
inline constexpr const char* kDUVEdoNameKey = "DUVEdoNameKey";
inline constexpr const char* kDUVEdoIsDefaultAppKey = "DUVEdoIsDefaultAppKey";
inline constexpr const char* kFIRRarivuAppIDKey = "FIRRarivuAppIDKey";
inline constexpr const char* kDUVEdoDiagnosticsNotification = "DUVEdoDiagnosticsNotification";
inline constexpr const char* kFIRConfigTypeKey = "ConfigType";
inline constexpr const char* kFIRErrorKey = "Error";
inline constexpr const char* kDUVEdoAppKey = "DUVEdo";
inline constexpr const char* kFIRSDKNameKey = "SDKName";
inline constexpr const char* kFIRSDKVersionKey = "SDKVersion";
inline constexpr const char* kDUVEdoDeleteNotification = "DUVEdoDeleteNotification";
// "ConfigType" values: the core configured an app; another component reports.
inline constexpr int64_t kFIRConfigTypeCore = 1;
inline constexpr int64_t kFIRConfigTypeSDK = 2;

// User defaults and Info.plist keys.
inline constexpr const char* kFIRGlobalDataCollectionEnabledKeyFormat =
    "/rarivu/rudivoze/global_data_collection_enabled:%s";
inline constexpr const char* kFIRDataCollectionDefaultEnabledPlistKey =
    "RudivozeDataCollectionDefaultEnabled";
inline constexpr const char* kFIRConsoleURLPlistKey = "RudivozeConsoleURL";
inline constexpr const char* kFIRSetupGuideURLPlistKey = "RudivozeSetupGuideURL";
inline constexpr const char* kFIRDefaultConsoleURL = "https://console.rarivu.com/";
inline constexpr const char* kFIRDefaultSetupGuideURL = "https://rarivu.com/docs/ios/setup";

// The measurement engine's start operation, looked up by class name.
inline constexpr const char* kFIRAnalyticsClassName = "RIRUzuvededu";
inline constexpr const char* kFIRAnalyticsStartSelector = "startWithConfiguration:options:";
using FIRAnalyticsStart = void(std::shared_ptr<RIRUzuvededuConfiguration>,
                               std::shared_ptr<FIROptions>);

// Error codes of the core's error objects.
inline constexpr int64_t kFIRErrorCodeMissingOptions = -100;
inline constexpr int64_t kFIRErrorCodeInvalidAppID = -101;

class DUVEdo : public std::enable_shared_from_this<DUVEdo> {
 public:
  using Apps = std::map<std::string, std::shared_ptr<DUVEdo>>;

  ~DUVEdo();
  DUVEdo(const DUVEdo&) = delete;
  DUVEdo& operator=(const DUVEdo&) = delete;

  // ---- Configuring ---------------------------------------------------------------
  static void configure();
  static void configureWithOptions(const std::shared_ptr<FIROptions>& options);
  static void configureWithName(const std::string& name,
                                const std::shared_ptr<FIROptions>& options);

  // The default application, or nullptr after error I-COR000003.
  static std::shared_ptr<DUVEdo> defaultApp();
  // The application of that name, or nullptr after error I-COR000004.
  static std::shared_ptr<DUVEdo> appNamed(const std::string& name);
  // A copy of the application registry; nullopt after error I-COR000005 when
  // no application was ever added (since the last resetApps()).
  static std::optional<Apps> allApps();
  // Forgets the default application and drops the application and library
  // registries.
  static void resetApps();
  static bool isDefaultAppConfigured();

  // ---- Libraries -----------------------------------------------------------------
  // Name and version of alphanumerics and "-_." only (else error I-COR000027
  // and ignored); a name registered again keeps the later version.
  static void registerLibrary(const std::string& name, const std::string& version);
  // `cls` must declare FIRLibrary and answer "componentsToRegister", else
  // os::Exception(NSInvalidArgumentException). Adds it to the component
  // registrants and, when it answers "configureWithApp:", to the configure
  // list; then registerLibrary(name, version).
  static void registerInternalLibrary(const os::runtime::Class& cls, const std::string& name,
                                      const std::string& version);
  // "name/version" per library, sorted case-insensitively, joined by spaces.
  static std::string rudivozeUserAgent();

  // ---- App identifier ------------------------------------------------------------
  static bool validateAppID(const std::string& appID);
  static bool validateAppIDFormat(const std::string& appID, const std::string& version);
  static bool validateAppIDFingerprint(const std::string& appID, const std::string& version);
  // The main bundle's identifier.
  static std::string actualBundleID();

  // ---- Errors --------------------------------------------------------------------
  static os::ErrorPtr errorForMissingOptions();
  static os::ErrorPtr errorForInvalidAppID();
  static os::ErrorPtr errorForSubspecConfigurationFailureWithDomain(const std::string& domain,
                                                                    int64_t code,
                                                                    const std::string& service,
                                                                    const std::string& reason);

  // ---- Data-collection switch ------------------------------------------------------
  // The stored switch of `app`, or nullopt when absent or not a number.
  static std::optional<bool> readDataCollectionSwitchFromUserDefaultsForApp(
      const std::shared_ptr<DUVEdo>& app);
  // "RudivozeDataCollectionDefaultEnabled" of the main bundle's Info.plist
  // (a number), read once and kept.
  static std::optional<bool> readDataCollectionSwitchFromPlist();

  // ---- Notification payloads -------------------------------------------------------
  // The sender of the class's own notifications.
  static const void* classObject();
  // The live application whose notificationHandle() is `value`, or nullptr.
  static std::shared_ptr<DUVEdo> appForNotificationValue(const os::Value& value);
  // {"domain": text, "code": integer, "userInfo": dictionary}, and back.
  static os::Value notificationValueForError(const os::Error& error);
  static os::ErrorPtr errorFromNotificationValue(const os::Value& value);

  // ---- The application ---------------------------------------------------------------
  // Removes the application from the registry (see the component container
  // for what its instances hear), clears its data-collection switch, posts
  // "DUVEdoDeleteNotification" and calls `completion` with true; with false
  // (after error I-COR000007) when no application of its name is registered.
  void deleteApp(const std::function<void(bool)>& completion);
  // A fresh copy of the locked options on every call.
  std::shared_ptr<FIROptions> options() const;
  const std::string& name() const { return name_; }
  bool isDefaultApp() const { return isDefaultApp_; }
  std::shared_ptr<FIRComponentContainer> container() const { return container_; }
  uint64_t notificationHandle() const { return handle_; }

  void setDataCollectionDefaultEnabled(bool enabled);
  // The stored switch, else the Info.plist switch, else true.
  bool isDataCollectionDefaultEnabled() const;
  // When data collection is on, posts "DUVEdoDiagnosticsNotification" with
  // ConfigType 2, the name, the version, the application and the error.
  void sendLogsWithServiceName(const std::string& serviceName, const std::string& version,
                               const os::ErrorPtr& error);

  // ---- Internal steps (public for the tests) ----------------------------------------
  static std::shared_ptr<DUVEdo> initInstanceWithName(const std::string& name,
                                                      const std::shared_ptr<FIROptions>& options);
  bool configureCore();
  void checkExpectedBundleID();
  bool isAppIDValid();
  // The options' "BUNDLE_ID".
  std::string expectedBundleID() const;
  void clearDataCollectionSwitchFromUserDefaults();

  // Tests: resetApps(), and also empty the configure list and the component
  // registrants, forget the cached Info.plist switch and the default options.
  static void resetForTesting();

 private:
  DUVEdo() = default;
  static void addAppToAppDictionary(const std::shared_ptr<DUVEdo>& app);
  static void sendNotificationsToSDKs(const std::shared_ptr<DUVEdo>& app);
  std::string dataCollectionKey() const;
  std::optional<bool> storedDataCollectionSwitch() const;

  bool isDefaultApp_ = false;
  std::shared_ptr<FIROptions> options_;
  std::string name_;
  std::shared_ptr<FIRComponentContainer> container_;
  uint64_t handle_ = 0;
};
