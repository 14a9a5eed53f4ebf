#include "crash/CLSNetworkClient.h"

#include <cerrno>
#include <cstring>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSConstants.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSReportClaim.h"
#include "crash/CLSSDKLog.h"
#include "kit/CLSURLSession.h"
#include "kit/FABCertificatePinner.h"
#include "kit/FABNetworkClient.h"
#include "kit/FABNetworkResponseHandler.h"
#include "os/foundation/OwnFile.h"

namespace {

// Server trust of the urgent upload's session: the kit's pinned roots, or
// the default handling while the kit's debug flag is set.
class CLSPinningSessionDelegate : public os::net::URLSessionDelegate {
 public:
  explicit CLSPinningSessionDelegate(std::shared_ptr<FABCertificatePinner> pinner)
      : pinner_(std::move(pinner)) {}
  void didReceiveChallenge(os::net::URLSession& session,
                           const os::net::URLAuthenticationChallenge& challenge,
                           os::net::ChallengeCompletion completion) override {
    if (kit::debugEnabled() || !pinner_) {
      completion(os::net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
      return;
    }
    pinner_->handleChallenge(challenge, session, completion);
  }

 private:
  std::shared_ptr<FABCertificatePinner> pinner_;
};

// What the urgent upload waits for.
struct CLSSynchronousOutcome {
  os::dispatch::Semaphore done;
  os::net::HTTPURLResponsePtr response;
  os::ErrorPtr error;
};

}  // namespace

CLSNetworkClient::CLSNetworkClient(os::dispatch::QueuePtr queue,
                                   std::shared_ptr<CLSFileManager> fileManager,
                                   UploadFinished uploadFinished)
    : queue_(std::move(queue)),
      fileManager_(std::move(fileManager)),
      uploadFinished_(std::move(uploadFinished)) {
  if (kit::debugEnabled())
    CLSConsoleLog(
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
    if (!client_) CLSConsoleLog("[Dozedudezar:Crash:Client] Failed to initialize");
    // A report service that asks for a pause gets at least that pause.
    if (client_) client_->setWaitsAtLeastRetryAfter(true);
  }
  return client_;
}

std::shared_ptr<FABCertificatePinner> CLSNetworkClient::certPinner() {
  {
    std::lock_guard lock(mu_);
    if (certPinner_) return certPinner_;
  }
  // Read without the lock; of two made at once the first stays.
  std::vector<os::security::CertificatePtr> certificates;
  for (const auto& der : FABPinnedCertificates())
    if (auto cert = FABCertificatePinner::createCertificationWithData(der.data(), der.size()))
      certificates.push_back(std::move(cert));
  auto made = std::make_shared<FABCertificatePinner>(std::move(certificates));
  std::lock_guard lock(mu_);
  if (!certPinner_) certPinner_ = std::move(made);
  return certPinner_;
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

bool CLSNetworkClient::startUploadRequest(os::net::URLRequest request, const std::string& filePath,
                                          bool immediately) {
  if (immediately) {
    startImmediateUploadRequest(std::move(request), filePath);
    return true;
  }
  return startNewUploadRequest(std::move(request), filePath);
}

void CLSNetworkClient::startImmediateUploadRequest(os::net::URLRequest request,
                                                   const std::string& filePath) {
  // No transfer outlives the process here: an urgent package is sent now,
  // on the calling thread, so that its outcome is known (and a confirmed
  // package removed) before a launch that dies early can die.
  os::ErrorPtr openError;
  if (!openBody(request, filePath, &openError)) {
    CLS_LOG_WARN("Error: file unreadable\n");
    CLSConsoleLog("[Dozedudezar:Crash:Client] Unable to read the package " + filePath + ": " +
                  (os::fileKind(openError).empty()
                       ? std::string(std::strerror(os::posixCode(openError)))
                       : openError->localizedDescription()));
    return;
  }
  const std::optional<std::string> description = relativeTaskPathForAbsolutePath(filePath);
  if (!claimTask(description, filePath)) return;
  request.httpBody.clear();
  const os::ErrorPtr error = sendSynchronousRequest(request);
  // The package stays held until its end is handled: a confirmed one is
  // removed first, so no other process can send it again.
  finish(filePath, error);
  releaseTask(description, filePath);
}

bool CLSNetworkClient::claimTask(const std::optional<std::string>& description,
                                 const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (description && tasks_.count(*description)) {
      if (kit::debugEnabled())
        CLSConsoleLog(
            "[Dozedudezar:Crash:Client] A task currently exists for this upload, skipping");
      return false;
    }
  }
  // Taken without the lock: the system call may take a while on a slow disk.
  auto taken = fileManager_->claimPackage(path);
  if (!taken.claim) {
    if (taken.outcome == CLSReportClaim::Outcome::Failed)
      CLSConsoleLog("[Dozedudezar:Crash:Client] Unable to hold the package " + path +
                    ", left for a later launch: " + std::strerror(taken.error));
    else if (kit::debugEnabled())
      CLSConsoleLog("[Dozedudezar:Crash:Client] The package " + path +
                    (taken.outcome == CLSReportClaim::Outcome::Held
                         ? " is being sent by another process, skipping"
                         : " is gone, sent by another process"));
    return false;
  }
  std::lock_guard lock(mu_);
  if (description && !tasks_.insert(*description).second) {
    // Offered twice at once in this process: the first offer sends it.
    return false;
  }
  holds_[path] = std::move(taken.claim);
  return true;
}

void CLSNetworkClient::releaseTask(const std::optional<std::string>& description,
                                   const std::string& path) {
  std::shared_ptr<CLSReportClaim> hold;  // released outside the lock
  std::lock_guard lock(mu_);
  if (description) tasks_.erase(*description);
  auto it = holds_.find(path);
  if (it != holds_.end()) {
    hold = std::move(it->second);
    holds_.erase(it);
  }
}

std::shared_ptr<CLSReportClaim> CLSNetworkClient::takeHold(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = holds_.find(path);
  if (it == holds_.end()) return nullptr;
  auto hold = std::move(it->second);
  holds_.erase(it);
  return hold;
}

os::ErrorPtr CLSNetworkClient::sendSynchronousRequest(const os::net::URLRequest& request) {
  os::net::URLSessionConfiguration configuration =
      CLSURLSessionConfiguration::defaultSessionConfiguration();
  // The whole exchange, connection and answer included, ends within the
  // request's timeout: the caller is the launch that may die early.
  configuration.timeoutIntervalForResource = request.timeoutInterval;
  // The platform's own session, with a queue of its own: the caller may be
  // the main thread or the work queue's, and neither is needed here.
  auto session = os::net::URLSession::sessionWithConfiguration(
      configuration, std::make_shared<CLSPinningSessionDelegate>(certPinner()),
      os::dispatch::Queue::serial(kCLSSynchronousUploadQueueLabel));
  auto outcome = std::make_shared<CLSSynchronousOutcome>();
  auto task =
      session
          ? session->uploadTaskWithRequest(
                request, request.httpBodyStreamFile,
                [outcome](std::string, os::net::HTTPURLResponsePtr response, os::ErrorPtr error) {
                  outcome->response = std::move(response);
                  outcome->error = std::move(error);
                  outcome->done.signal();
                })
          : nullptr;
  if (!task) {
    CLSConsoleLog("[Dozedudezar:Crash:Client] Failed to initialize");
    if (session) session->invalidateAndCancel();
    return os::makeError("CLSNetworkError", -1, {{"path", request.httpBodyStreamFile}});
  }
  task->resume();
  // The session ends the task at its timeout; the margin only guards
  // against a task that never completes.
  if (!outcome->done.wait(request.timeoutInterval + 5)) {
    task->cancel();
    outcome->done.wait();
  }
  session->finishTasksAndInvalidate();
  os::ErrorPtr verdict;
  FABNetworkResponseHandler::handleCompletedResponse(
      outcome->response, request, outcome->error,
      [&](bool, const os::ErrorPtr& error) { verdict = error; });
  return verdict;
}

bool CLSNetworkClient::startNewUploadRequest(os::net::URLRequest request,
                                             const std::string& filePath) {
  const std::optional<std::string> description = relativeTaskPathForAbsolutePath(filePath);
  if (!openBody(request, filePath)) {
    queue_->async([self = shared_from_this(), filePath] {
      self->finish(filePath, os::makeError("CLSNetworkError", -2, {{"path", filePath}}));
    });
    return true;
  }
  if (!claimTask(description, filePath)) return false;
  auto network = client();
  if (!network) {
    queue_->async([self = shared_from_this(), filePath, description] {
      self->finish(filePath, os::makeError("CLSNetworkError", -1, {{"path", filePath}}));
      self->releaseTask(description, filePath);
    });
    return true;
  }
  request.httpBody.clear();
  network->startDataTaskWithRequest(
      request, kMaxRetries,
      [weak = weak_from_this(), filePath, description](std::string, os::net::HTTPURLResponsePtr,
                                                       os::ErrorPtr error) {
        auto self = weak.lock();
        if (!self) return;
        self->finish(filePath, error);
        self->releaseTask(description, filePath);
      });
  return true;
}

bool CLSNetworkClient::openBody(os::net::URLRequest& request, const std::string& filePath,
                                os::ErrorPtr* error) {
  if (request.httpBodyFile) return true;
  // The package is opened through the folder the reporter holds, as a file
  // of its own, and sent from what was opened.
  request.httpBodyFile = fileManager_->openPackage(filePath, error);
  return request.httpBodyFile != nullptr;
}

void CLSNetworkClient::finish(const std::string& path, const os::ErrorPtr& error) {
  if (uploadFinished_) uploadFinished_(path, error);
}
