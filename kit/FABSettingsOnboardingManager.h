// FABSettingsOnboardingManager: once per start, downloads the kit settings,
// onboards the app when they say so (create, then a second download; or
// update), and posts "FABSettingsAvailableNotification" when the settings
// may be read.
//
// What a caller may rely on:
//  - At most one onboarding per run; after it (or when none is needed) the
//    network session ends for good.
//  - Endpoints: the environment variable, then the Info.plist
//    "Dozedudezar" dictionary, then the defaults (settings).
//  - Requests pin the kit's roots (FABPinnedCertificates()).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/FABApplicationIdentifierModel.h"
#include "kit/FABDownloadAndSaveSettingsOperation.h"
#include "kit/FABNetworkClient.h"
#include "kit/FABOnboardingOperation.h"
#include "kit/FABSettings.h"

inline constexpr const char* kFABSettingsAvailableNotification = "FABSettingsAvailableNotification";

class FABSettingsOnboardingManager
    : public FABDownloadAndSaveSettingsOperationDelegate,
      public FABOnboardingOperationDelegate,
      public std::enable_shared_from_this<FABSettingsOnboardingManager> {
 public:
  static std::shared_ptr<FABSettingsOnboardingManager> make(
      std::shared_ptr<FABApplicationIdentifierModel> model);

  void beginSettingsAndOnboardingOperationsWithAPIKey(
      const std::string& APIKey, const std::map<std::string, std::string>& kitVersions);
  void beginSettingsDownload();
  void beginOnboarding(bool shouldCreate, const std::string& endpointString);

  std::shared_ptr<FABSettings> settingsModel();
  static std::string settingsDirectoryPath();
  std::string settingsPath() const;
  std::optional<std::string> settingsURL();
  std::string valueForConfigurationKey(const std::string& key) const;
  void finishNetworkingSession();
  void postSettingsDownloadCompletedNotification();

  void operationDidDownloadAndSaveSettings(FABDownloadAndSaveSettingsOperation& operation,
                                           const os::ErrorPtr& error) override;
  void onboardingOperationDidCompleteAppCreation(FABOnboardingOperation& operation,
                                                 const os::ErrorPtr& error) override;
  void onboardingOperationDidCompleteAppUpdate(FABOnboardingOperation& operation,
                                               const os::ErrorPtr& error) override;

  const std::shared_ptr<FABNetworkClient>& networkClient() const { return networkClient_; }

 private:
  std::shared_ptr<FABApplicationIdentifierModel> appIdentifierModel_;
  std::mutex mu_;
  std::shared_ptr<FABSettings> settingsModel_;
  std::shared_ptr<FABOnboardingOperation> onboardingOperation_;
  std::shared_ptr<FABDownloadAndSaveSettingsOperation> downloadOperation_;
  std::string APIKey_;
  std::map<std::string, std::string> kitVersionsByKitBundleIdentifier_;
  std::shared_ptr<FABNetworkClient> networkClient_;
  bool hasAttemptedAppConfigure_ = false;
};
