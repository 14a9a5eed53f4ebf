// FABDownloadAndSaveSettingsOperation: one download of the kit settings
// document into "settings.json".
//
// What a caller may rely on:
//  - The request is the kit template plus GET, "Accept: application/json"
//    and the installation, device and OS headers; one retry at most.
//  - A failed or refused download leaves the cached file as it was. A good
//    one is written beside the file and renamed into place, then any other
//    file of the settings folder is removed (folders stay): the cached
//    settings are never lost to a failed move.
//  - Files and folders of the app's own only: the folders are made or
//    entered without following a link; what stands in the settings file's
//    place that is not a file of ours (a link, a FIFO, a hard-linked file)
//    is moved aside (os::moveAside) and said in one line; any other entry
//    not of ours is named in one line and left as it is. A document larger
//    than kMaxSettingsFileBytes is not saved.
//  - The delegate hears the outcome before the operation finishes with it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/FABNetworkClient.h"
#include "kit/FABNetworkOperation.h"
#include "os/foundation/OwnFile.h"

class FABDownloadAndSaveSettingsOperation;
class FABDownloadAndSaveSettingsOperationDelegate {
 public:
  virtual ~FABDownloadAndSaveSettingsOperationDelegate() = default;
  virtual void operationDidDownloadAndSaveSettings(FABDownloadAndSaveSettingsOperation& operation,
                                                   const os::ErrorPtr& error) = 0;
};

class FABDownloadAndSaveSettingsOperation : public FABNetworkOperation {
 public:
  FABDownloadAndSaveSettingsOperation(
      std::string APIKey, std::weak_ptr<FABDownloadAndSaveSettingsOperationDelegate> delegate,
      std::string settingsURL, std::string settingsDirectoryPath, std::string settingsFilePath,
      std::string installIdentifier, std::weak_ptr<FABNetworkClient> networkClient);

  void main() override;
  os::net::URLRequest request() const;
  os::ErrorPtr error() const;

 private:
  void saved(const std::string& location, const os::ErrorPtr& error);
  // Puts the downloaded document at `location` in place, in `folder` (the
  // settings folder, made and held from here on); the failure, if any.
  os::ErrorPtr save(const std::string& location, std::optional<os::HeldFolder>* folder) const;

  std::weak_ptr<FABDownloadAndSaveSettingsOperationDelegate> delegate_;
  std::string settingsURL_;
  std::string settingsDirectoryPath_;
  std::string settingsFilePath_;
  std::string installIdentifier_;
  std::weak_ptr<FABNetworkClient> networkClient_;
  mutable std::mutex errorMu_;
  os::ErrorPtr error_;
};
