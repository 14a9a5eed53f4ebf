#include "kit/FABDownloadAndSaveSettingsOperation.h"

#include <cstring>

#include "kit/FABConstants.h"
#include "kit/FABFunctions.h"
#include "kit/FABLog.h"
#include "kit/FABSettings.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

namespace {
std::string reasonOf(const os::ErrorPtr& error) {
  if (!error) return "(null)";
  const std::string kind = os::fileKind(error);
  if (!kind.empty()) return "it is " + kind + ", not one of the app's own";
  if (const int code = os::posixCode(error)) return std::strerror(code);
  return error->localizedDescription();
}
}  // namespace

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
    std::optional<os::HeldFolder> folder;
    outcome = save(location, &folder);
    if (!outcome && folder) {
      // Stray files go (a temporary a killed write left among them);
      // folders stay: the folder is the kit data folder the other kits
      // keep their own data in (the event analytics kit's events and crash
      // metadata under "analytics"), which a settings download must never
      // delete. Anything not of our own is named and left as it is.
      const std::string fileName = settingsFilePath_.substr(settingsFilePath_.rfind('/') + 1);
      // A listing that failed removes nothing.
      auto entries = folder->list();
      if (entries.hasFailed())
        FABLog("Leaving the files in " + folder->path() + " as they are: " + entries.reason());
      if (entries.isHere()) {
        for (const auto& entry : *entries) {
          if (entry.name == fileName || entry.isFolder()) continue;
          if (entry.isOwnFile()) {
            folder->removeEntry(entry.name);
          } else {
            FABLog("Leaving " + folder->pathOf(entry.name) + " as it is: it is " + entry.kind +
                   ", not a file of the app's own");
          }
        }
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

os::ErrorPtr FABDownloadAndSaveSettingsOperation::save(
    const std::string& location, std::optional<os::HeldFolder>* folder) const {
  auto bytes = os::readOwnFile(location, kMaxSettingsFileBytes);
  os::ErrorPtr failure = bytes.error();
  if (!bytes.isHere()) {
    FABLog("Unable to complete settings download: cannot read " + location + ": " +
           reasonOf(failure));
    return failure;
  }
  // Every step below the container's root (the caches folder too) is
  // entered from its parent without following a link, and held from here
  // on: a link at a step is moved aside and named, and the file is put in
  // place in the very folder made here.
  auto said = [](const std::string& entry, const std::string& kind, const std::string& movedTo) {
    FABLog(os::movedAsideLine(entry, kind, movedTo, "a folder of the app's own"));
  };
  *folder = os::HeldFolder::make(settingsDirectoryPath_, said, &failure);
  if (!*folder) {
    const std::string step = failure->userInfo.count(os::kFilePathErrorKey)
                                 ? failure->userInfo.at(os::kFilePathErrorKey).asString("")
                                 : settingsDirectoryPath_;
    FABLog("Unable to complete settings download: cannot make the folder " + step + ": " +
           reasonOf(failure));
    return failure;
  }
  const os::HeldFolder& made = **folder;
  const std::string fileName = settingsFilePath_.substr(settingsFilePath_.rfind('/') + 1);
  // The settings file is the kit's to make here: anything else in its
  // place is moved aside, and said so.
  auto kind = made.kindOf(fileName);
  if (kind.hasFailed()) {
    // Not known to be the kit's own file or free: nothing is written over it.
    FABLog("Unable to complete settings download: cannot look at " + settingsFilePath_ + ": " +
           reasonOf(kind.error()));
    return kind.error();
  }
  if (kind.isHere() && !kind->empty()) {
    auto aside = os::moveAsideAt(made.fd(), fileName, settingsFilePath_, &failure);
    if (!aside) {
      FABLog("Unable to complete settings download: cannot move aside " + settingsFilePath_ + " (" +
             *kind + "): " + reasonOf(failure));
      return failure;
    }
    FABLog(settingsFilePath_ + " is " + *kind + ", not a file of the app's own: moved aside to " +
           *aside);
  }
  if (!os::writeOwnFileAtomicallyAt(
          made.fd(), fileName, settingsFilePath_,
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &failure,
          0644)) {
    FABLog("Unable to complete settings download: cannot write " + settingsFilePath_ + ": " +
           reasonOf(failure));
    return failure;
  }
  return nullptr;
}
