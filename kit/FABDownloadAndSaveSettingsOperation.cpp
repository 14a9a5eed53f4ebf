#include "kit/FABDownloadAndSaveSettingsOperation.h"

#include "kit/FABConstants.h"
#include "kit/FABFunctions.h"
#include "kit/FABLog.h"
#include "os/foundation/FileManager.h"

FABDownloadAndSaveSettingsOperation::FABDownloadAndSaveSettingsOperation(
    std::string APIKey, std::weak_ptr<FABDownloadAndSaveSettingsOperationDelegate> delegate,
    std::string settingsURL, std::string settingsDirectoryPath, std::string settingsFilePath,
    std::string installIdentifier, std::weak_ptr<FABNetworkClient> networkClient)
    : FABNetworkOperation(std::move(APIKey)),
      delegate_(std::move(delegate)),
      settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)),
      settingsFilePath_(std::move(settingsFilePath)),
      installIdentifier_(std::move(installIdentifier)),
      networkClient_(std::move(networkClient)) {}

os::net::URLRequest FABDownloadAndSaveSettingsOperation::request() const {
  auto request = mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settingsURL_);
  request.httpMethod = "GET";
  request.setValue("application/json", "Accept");
  request.setValue(installIdentifier_, "X-Dozedudezar-Installation-ID");
  request.setValue(FABDeviceModel().value_or(""), "X-Dozedudezar-Device-Model");
  request.setValue(FABOSBuildVersion().value_or(""), "X-Dozedudezar-OS-Build-Version");
  request.setValue(FABOSDisplayVersion(), "X-Dozedudezar-OS-Display-Version");
  request.setValue(kit::kClientDisplayVersion, "X-Dozedudezar-API-Client-Version");
  return request;
}

os::ErrorPtr FABDownloadAndSaveSettingsOperation::error() const {
  std::lock_guard<std::mutex> lock(errorMu_);
  return error_;
}

void FABDownloadAndSaveSettingsOperation::main() {
  auto client = networkClient_.lock();
  auto self = std::static_pointer_cast<FABDownloadAndSaveSettingsOperation>(shared_from_this());
  if (!client) {
    saved("", os::makeError("FABNetworkError", -3));
    return;
  }
  client->startDownloadTaskWithRequest(
      request(), 1, [self](std::string location, os::net::HTTPURLResponsePtr, os::ErrorPtr error) {
        self->saved(location, error);
      });
}

void FABDownloadAndSaveSettingsOperation::saved(const std::string& location,
                                                const os::ErrorPtr& error) {
  os::ErrorPtr outcome = error;
  if (!outcome) {
    // Beside the file first, then renamed over it: until the rename the old
    // settings stay whole, and a failed step leaves them in place.
    os::ErrorPtr failure;
    auto bytes = os::FileManager::readFile(location, &failure);
    if (bytes && os::FileManager::createDirectories(settingsDirectoryPath_, &failure)) {
      os::FileManager::writeAtomically(settingsFilePath_, *bytes, &failure);
    }
    if (failure) {
      FABLog("Unable to complete settings download " + failure->localizedDescription());
      outcome = failure;
    } else if (auto entries = os::FileManager::contentsOfDirectory(settingsDirectoryPath_)) {
      // Stray files go; folders stay: the folder is the kit data folder the
      // other kits keep their own data in (the event analytics kit's events
      // and crash metadata under "analytics"), which a settings download
      // must never delete.
      const std::string fileName = settingsFilePath_.substr(settingsFilePath_.rfind('/') + 1);
      for (const auto& entry : *entries) {
        const std::string path = os::FileManager::join(settingsDirectoryPath_, entry);
        if (entry != fileName && !os::FileManager::isDirectory(path)) os::FileManager::remove(path);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(errorMu_);
    error_ = outcome;
  }
  if (auto delegate = delegate_.lock())
    delegate->operationDidDownloadAndSaveSettings(*this, outcome);
  finishWithError(outcome);
}
