#include "crash/CLSNetworkClient.h"

#include <unistd.h>

#include "crash/CLSFileManager.h"
#include "crash/CLSSDKLog.h"
#include "kit/CLSURLSession.h"
#include "kit/FABCertificatePinner.h"
#include "kit/FABLog.h"
#include "kit/FABNetworkClient.h"

CLSNetworkClient::CLSNetworkClient(os::dispatch::QueuePtr queue,
                                   std::shared_ptr<CLSFileManager> fileManager,
                                   std::weak_ptr<CLSNetworkClientDelegate> delegate)
    : queue_(std::move(queue)),
      fileManager_(std::move(fileManager)),
      delegate_(std::move(delegate)) {
  if (kit::debugEnabled())
    FABLogLine(
        "[Dozedudezar:Crash:Client] Background session uploading not supported, asynchronous "
        "uploading will be used");
}

CLSNetworkClient::~CLSNetworkClient() {
  if (client_) client_->invalidateAndCancel();
}

const std::shared_ptr<FABNetworkClient>& CLSNetworkClient::client() {
  std::lock_guard lock(mu_);
  if (!client_) {
    client_ = FABNetworkClient::makeWithSessionConfiguration(
        CLSURLSessionConfiguration::defaultSessionConfiguration(), queue_, FABPinnedCertificates());
    if (!client_) FABLogLine("[Dozedudezar:Crash:Client] Failed to initialize");
    // A report service that asks for a pause gets at least that pause.
    if (client_) client_->setWaitsAtLeastRetryAfter(true);
  }
  return client_;
}

void CLSNetworkClient::attemptToReconnectBackgroundSessionWithCompletionBlock(
    const os::dispatch::Block& block) {
  if (block) block();
}

std::string CLSNetworkClient::rootPath() const {
  return fileManager_->rootPath();
}

std::optional<std::string> CLSNetworkClient::relativeTaskPathForAbsolutePath(
    const std::string& path) const {
  const std::string prefix = rootPath() + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) {
    CLS_LOG_WARN("Error: path '%s' is not at the root '%s'", path.c_str(), rootPath().c_str());
    return std::nullopt;
  }
  return path.substr(prefix.size());
}

std::string CLSNetworkClient::absolutePathForRelativeTaskPath(const std::string& path) const {
  return rootPath() + "/" + path;
}

bool CLSNetworkClient::hasTaskMatchingDescription(const std::string& description) const {
  std::lock_guard lock(mu_);
  return tasks_.count(description) != 0;
}

void CLSNetworkClient::startUploadRequest(os::net::URLRequest request, const std::string& filePath,
                                          bool immediately) {
  // Urgent uploads take the same road: nothing here can outlive the
  // process, and the caller must not be held beyond the start-up limits.
  (void)immediately;
  startNewUploadRequest(std::move(request), filePath);
}

void CLSNetworkClient::startNewUploadRequest(os::net::URLRequest request,
                                             const std::string& filePath) {
  const std::optional<std::string> description = relativeTaskPathForAbsolutePath(filePath);
  if (::access(filePath.c_str(), R_OK) != 0) {
    queue_->async([self = shared_from_this(), filePath] {
      self->finish(filePath, os::makeError("CLSNetworkError", -2, {{"path", filePath}}));
    });
    return;
  }
  if (description) {
    std::lock_guard lock(mu_);
    if (!tasks_.insert(*description).second) {
      if (kit::debugEnabled())
        FABLogLine("[Dozedudezar:Crash:Client] A task currently exists for this upload, skipping");
      return;
    }
  }
  auto network = client();
  if (!network) {
    queue_->async([self = shared_from_this(), filePath, description] {
      if (description) {
        std::lock_guard lock(self->mu_);
        self->tasks_.erase(*description);
      }
      self->finish(filePath, os::makeError("CLSNetworkError", -1, {{"path", filePath}}));
    });
    return;
  }
  request.httpBody.clear();
  request.httpBodyStreamFile = filePath;
  network->startDataTaskWithRequest(
      request, kMaxRetries,
      [weak = weak_from_this(), filePath, description](std::string, os::net::HTTPURLResponsePtr,
                                                       os::ErrorPtr error) {
        auto self = weak.lock();
        if (!self) return;
        if (description) {
          std::lock_guard lock(self->mu_);
          self->tasks_.erase(*description);
        }
        self->finish(filePath, error);
      });
}

void CLSNetworkClient::finish(const std::string& path, const os::ErrorPtr& error) {
  if (auto delegate = delegate_.lock()) delegate->networkClientDidFinishUpload(path, error);
}
