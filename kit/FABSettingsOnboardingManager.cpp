/*
 * Runs a chain of network operations: download the settings, configure the app if they ask for it,
 * and announce that they can be read. The start call stores the key and kit versions and begins a
 * download; that operation's callback reads the fresh document and picks create, update or
 * nothing. A finished create begins a second download, and hasAttemptedAppConfigure_ makes that
 * one the last step. The operations share one network client, so it is ended just where the chain
 * stops. The mutex is released before an operation starts.
 */
#include "kit/FABSettingsOnboardingManager.h"

#include "kit/FABConstants.h"
#include "kit/FABLog.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/NotificationCenter.h"

// The operations get weak_from_this() as their delegate, which is empty unless a shared_ptr owns
// the manager; creating it with make_shared here provides that owner.
std::shared_ptr<FABSettingsOnboardingManager> FABSettingsOnboardingManager::make(
    std::shared_ptr<FABApplicationIdentifierModel> model) {
  auto manager = std::make_shared<FABSettingsOnboardingManager>();
  manager->appIdentifierModel_ = std::move(model);
  manager->networkClient_ = FABNetworkClient::makeWithQueue(nullptr, FABPinnedCertificates());
  return manager;
}

void FABSettingsOnboardingManager::beginSettingsAndOnboardingOperationsWithAPIKey(
    const std::string& APIKey, const std::map<std::string, std::string>& kitVersions) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    APIKey_ = APIKey;
    kitVersionsByKitBundleIdentifier_ = kitVersions;
  }
  beginSettingsDownload();
}

// Runs at the start and again after an app create. A URL that cannot be built is handed on as an
// empty string.
void FABSettingsOnboardingManager::beginSettingsDownload() {
  auto url = settingsURL();
  std::shared_ptr<FABDownloadAndSaveSettingsOperation> operation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    operation = std::make_shared<FABDownloadAndSaveSettingsOperation>(
        APIKey_, weak_from_this(), url.value_or(""), settingsDirectoryPath(), settingsPath(),
        appIdentifierModel_ ? appIdentifierModel_->installID() : "", networkClient_);
    downloadOperation_ = operation;
  }
  // Started outside the lock: the callback locks mu_ itself, and std::mutex may not be locked
  // twice by one thread.
  operation->start();
}

void FABSettingsOnboardingManager::beginOnboarding(bool shouldCreate,
                                                   const std::string& endpointString) {
  std::shared_ptr<FABOnboardingOperation> operation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (onboardingOperation_) onboardingOperation_->cancel();
    if (!appIdentifierModel_) return;
    operation = std::make_shared<FABOnboardingOperation>(
        weak_from_this(), shouldCreate, APIKey_, kitVersionsByKitBundleIdentifier_,
        appIdentifierModel_, endpointString, networkClient_);
    onboardingOperation_ = operation;
  }
  operation->start();
}

// Created at first use and then shared, so clearing the cache after a download is seen by whoever
// already holds the model.
std::shared_ptr<FABSettings> FABSettingsOnboardingManager::settingsModel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!settingsModel_) settingsModel_ = std::make_shared<FABSettings>(settingsPath());
  return settingsModel_;
}

std::string FABSettingsOnboardingManager::settingsDirectoryPath() {
  return os::FileManager::join(
      os::FileManager::join(os::Container::caches(),
                            std::string(kit::kAPIClientIdentifier) + ".data"),
      os::Bundle::mainBundle()->bundleIdentifier());
}

std::string FABSettingsOnboardingManager::settingsPath() const {
  return os::FileManager::join(settingsDirectoryPath(), "settings.json");
}

std::optional<std::string> FABSettingsOnboardingManager::settingsURL() {
  std::optional<std::string> instance;
  if (appIdentifierModel_) instance = appIdentifierModel_->instanceIdentifier();
  return FABSettings::settingsURLForEndpoint(valueForConfigurationKey(kit::kSettingsEndpointKey),
                                             instance);
}

// A configured value wins over the default; a key other than the two endpoints has no default and
// gives "".
std::string FABSettingsOnboardingManager::valueForConfigurationKey(const std::string& key) const {
  if (auto value = FABConfigurationValue(key)) return *value;
  if (key == kit::kSettingsEndpointKey) return kit::kDefaultSettingsEndpoint;
  if (key == kit::kConfigureEndpointKey) return kit::kDefaultConfigureEndpoint;
  return "";
}

void FABSettingsOnboardingManager::finishNetworkingSession() {
  if (networkClient_) networkClient_->invalidateAndCancel();
}

void FABSettingsOnboardingManager::postSettingsDownloadCompletedNotification() {
  FABDebugLog("Settings are available for consumption");
  os::NotificationCenter::defaultCenter().post(kFABSettingsAvailableNotification);
}

void FABSettingsOnboardingManager::operationDidDownloadAndSaveSettings(
    FABDownloadAndSaveSettingsOperation&, const os::ErrorPtr& error) {
  if (error) {
    FABLog("failed to download settings " + error->localizedDescription());
    finishNetworkingSession();
    return;
  }
  FABDebugLog("settings downloaded successfully");
  auto model = settingsModel();
  // Without this the checks below could answer from a document parsed before this download.
  model->clearSettingsDictionary();
  bool attempted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    attempted = hasAttemptedAppConfigure_;
  }
  // This is the second download, after a create. Stopping here keeps a document that still says
  // "new" from starting another create and download in a loop.
  if (attempted) {
    FABDebugLog("App already onboarded in this run of the app");
    postSettingsDownloadCompletedNotification();
    finishNetworkingSession();
    return;
  }
  const std::string endpoint = valueForConfigurationKey(kit::kConfigureEndpointKey);
  if (model->appNeedsOnboarding()) {
    FABDebugLog("Starting onboarding with app create");
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set before the operation starts, since its completion leads to the download whose callback
      // tests this flag.
      hasAttemptedAppConfigure_ = true;
    }
    // No notification yet: it waits for the second download, which follows the create.
    beginOnboarding(true, endpoint);
    return;
  }
  // An existing app can use these settings at once, so readers are told before an update is even
  // begun.
  postSettingsDownloadCompletedNotification();
  if (model->appUpdateRequired()) {
    FABDebugLog("Starting onboarding with app update");
    {
      std::lock_guard<std::mutex> lock(mu_);
      hasAttemptedAppConfigure_ = true;
    }
    // The session stays open here because the update uses the same client; its completion callback
    // ends it.
    beginOnboarding(false, endpoint);
  } else {
    finishNetworkingSession();
  }
}

// A failed create ends the chain with no second download and no notification.
void FABSettingsOnboardingManager::onboardingOperationDidCompleteAppCreation(
    FABOnboardingOperation&, const os::ErrorPtr& error) {
  if (error) {
    FABLog("unable to complete application configure: " + error->localizedDescription());
    finishNetworkingSession();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    onboardingOperation_ = nullptr;
  }
  FABDebugLog("completed configure");
  beginSettingsDownload();
}

void FABSettingsOnboardingManager::onboardingOperationDidCompleteAppUpdate(
    FABOnboardingOperation&, const os::ErrorPtr& error) {
  // Ended on success and failure alike, as nothing follows an update.
  finishNetworkingSession();
  if (error) {
    FABLog("unable to complete application update: " + error->localizedDescription());
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  onboardingOperation_ = nullptr;
}
