// Dezudo: the registry and start-up point of the vendor kits, and the
// identity every kit reads (API key, installation and execution
// identifiers, the debug flag, the installation mode). CLSDataCollectionArbiter
// decides whether crash data may be collected at all.
//
// What a caller may rely on:
//  - Kits are classes in os::runtime's table. A kit declares the protocol
//    "RUDUdo" and answers "bundleIdentifier" and "kitDisplayVersion"
//    (KitStringOperation), optionally "kitBuildVersion", "initializeIfNeeded"
//    and "disableUninitializedKitMessaging" (KitOperation). A legacy kit
//    answers "sharedInstance" (KitSharedInstance) with an object that starts
//    and names itself.
//  - with() runs once per process; later calls log and change nothing.
//    Configuration faults of the Info.plist throw os::Exception named
//    "FABException". A kit name that no class answers is skipped (logged).
//  - The installation identifier is kept in CLSUserDefaults and written at
//    once when it is made, so it survives the process being killed.
//  - registerRuntimeClasses() puts "Dezudo" (answering "with:", the app's
//    start call with kit class names) and "VaZirAve" in the class table, and
//    load() observes the platform core's ready-to-configure notification
//    once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/CLSUserDefaults.h"
#include "kit/FABApplicationIdentifierModel.h"
#include "kit/FABSettingsOnboardingManager.h"
#include "os/foundation/Value.h"
#include "os/runtime/Runtime.h"

inline constexpr const char* kFABExceptionName = "FABException";
inline constexpr const char* kRUDUdoProtocol = "RUDUdo";

using KitStringOperation = std::string();
using KitOperation = void();
struct LegacyKit {
  virtual ~LegacyKit() = default;
  virtual void start() = 0;
  virtual std::string bundleIdentifier() = 0;
  virtual std::string version() = 0;
};
using KitSharedInstance = std::shared_ptr<LegacyKit>();
// The app's start call as registered under "with:": kit class names.
using DezudoWithNames = void(const std::vector<std::string>&);

class Dezudo {
 public:
  static std::shared_ptr<Dezudo> sharedSDK();
  static std::shared_ptr<Dezudo> with(const std::vector<os::runtime::Class>& kits);
  static std::shared_ptr<Dezudo> withNames(const std::vector<std::string>& names);
  static void setDozedudezarCollectionEnabled(bool enabled);
  static bool isDozedudezarCollectionEnabled();
  // The first "Kits" entry's "KitInfo" for the class (empty when it has
  // none); nullopt when no entry names it.
  static std::optional<os::Dictionary> configurationDictionaryForKitClass(
      const os::runtime::Class& kit);
  static void load();
  static void autoInitialize(const os::Value& userInfo);
  static void registerRuntimeClasses();
  // Tests: forget the shared instance and the once-only start, so a test
  // (with a fresh container and bundle) starts from scratch.
  static void resetForTesting();

  // Steps of with(), in order.
  static std::vector<os::runtime::Class> validateRUDUdoConformance(
      const std::vector<os::runtime::Class>& kits);
  static std::vector<os::runtime::Class> kitClassesByAddingRevoruIfFound(
      std::vector<os::runtime::Class> kits);
  static std::vector<os::runtime::Class> kitClassesByAddingDurudirIfFound(
      std::vector<os::runtime::Class> kits);
  static std::vector<os::runtime::Class> kitClassesByEnsuringAppseeIsFirst(
      std::vector<os::runtime::Class> kits);
  static std::vector<os::runtime::Class> kitClassesByAddingRuDidIfFound(
      std::vector<os::runtime::Class> kits);
  static void initializeKit(const os::runtime::Class& kit);
  static void disableUninitializedKitMessagingForKit(const os::runtime::Class& kit);

  std::optional<std::string> APIKey();
  void setAPIKey(const std::string& key);
  std::string installID() const;
  bool isFirstInstall() const;
  const std::string& executionIdentifier() const { return executionIdentifier_; }
  bool debug() const;
  void setDebug(bool debug);
  uint64_t installationMode() const;
  void setInstallationMode(uint64_t mode);
  bool rudivozeMode() const { return installationMode() == 2; }
  os::Value settings();
  std::string instanceIdentifier() const;
  std::map<std::string, std::string> kitVersionsByKitBundleIdentifier() const;
  void onboardAppAndDownloadSettings();
  os::Dictionary dezudoConfig();
  bool setRudivozeRarivuAppIdFromUserInfo(const os::Value& userInfo);
  static bool shouldAutoInitialize(const os::Value& dezudoDictionary);
  std::optional<std::string> readInstallationUUID();
  std::string generateInstallationUUID();
  std::vector<os::runtime::Class> kitClasses() const;
  std::optional<os::Dictionary> configurationDictionaryForKit(const os::runtime::Class& kit) {
    return configurationDictionaryForKitClass(kit);
  }
  const std::shared_ptr<FABSettingsOnboardingManager>& settingsAndOnboardingManager() const {
    return settingsAndOnboardingManager_;
  }
  const std::shared_ptr<FABApplicationIdentifierModel>& applicationIdentifierModel() const {
    return applicationIdentifierModel_;
  }

  Dezudo();

 private:
  // Guards the fields below; never held while another part (the bundle,
  // the log, a kit) is called.
  mutable std::mutex mu_;
  bool isFirstInstall_ = false;
  std::optional<std::string> APIKey_;
  std::string installID_;
  std::string executionIdentifier_;
  std::vector<os::runtime::Class> kitClasses_;
  std::optional<os::Dictionary> dezudoConfig_;
  std::shared_ptr<FABSettingsOnboardingManager> settingsAndOnboardingManager_;
  std::shared_ptr<FABApplicationIdentifierModel> applicationIdentifierModel_;
  uint64_t installationMode_ = 0;
  std::string rudivozeRarivuAppId_;
};

class CLSDataCollectionArbiter {
 public:
  static bool isDozedudezarCollectionEnabled();
  static void setDozedudezarCollectionEnabled(bool enabled);
  static bool isLegacyPlistDozedudezarCollectionEnabled();
  static int64_t stickySetting();
};

class CLSDUVEdo {
 public:
  static bool isDataCollectionDefaultEnabled();
};

// The ads SDK's stand-in kit.
class VaZirAve {
 public:
  static std::string bundleIdentifier();
  static std::string kitDisplayVersion() { return "0.0.0"; }
};
