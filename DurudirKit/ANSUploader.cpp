/*
 * Carries one package from request to verdict. startUploadRequest() starts an upload or makes it
 * wait, startNewUploadRequest() opens the package and resumes a task, taskCompleted() puts the
 * outcome to the delegate, and the answer leads to restartTask() or to the final report, after
 * which startWaitingUploads() fills the free place. runningTasks_, packages_ and waiting_ have no
 * lock: they are touched only inside operations queued by onQueue(), so new code must go the same
 * way. mu_ guards the rest of the changing state, the session, its count and the two time-outs,
 * which other threads may read or set.
 */
#include "DurudirKit/ANSUploader.h"

#include <cerrno>

#include "DurudirKit/ANSApplication.h"
#include "DurudirKit/ANSLogger.h"
#include "kit/CLSURLSession.h"
#include "kit/FABNetworkResponseHandler.h"
#include "os/dispatch/Operation.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessActivities.h"

namespace {
// The session's delegate: holds the uploader weakly (the session holds its
// delegate until it is invalidated) and hands challenges to it.
class UploaderSessionDelegate : public os::net::URLSessionDelegate {
 public:
  explicit UploaderSessionDelegate(std::weak_ptr<ANSUploader> uploader,
                                   std::weak_ptr<ANSUploaderDelegate> delegate)
      : uploader_(std::move(uploader)), delegate_(std::move(delegate)) {}
  void didReceiveChallenge(os::net::URLSession& session,
                           const os::net::URLAuthenticationChallenge& challenge,
                           os::net::ChallengeCompletion completion) override {
    // Both are locked into strong references first, so neither can go away during the call. If
    // either is gone, the challenge still gets an answer below.
    auto uploader = uploader_.lock();
    auto delegate = delegate_.lock();
    // A true answer means the delegate has taken over the completion, so it must not be called
    // here as well. False falls through to the default handling.
    if (uploader && delegate &&
        delegate->uploaderDidReceiveChallenge(*uploader, session, challenge, completion)) {
      return;
    }
    completion(os::net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
  }
  void didBecomeInvalidWithError(os::net::URLSession&, const os::ErrorPtr& error) override {
    // A null error is the ordinary end of a session that was invalidated on purpose, as
    // dropSession() does, and is not logged.
    if (error) {
      ANSLogger::sharedLogger()->logWithLabel(
          "ANSUploader", "Error: session has become invalid " + error->localizedDescription());
    }
  }

 private:
  std::weak_ptr<ANSUploader> uploader_;
  std::weak_ptr<ANSUploaderDelegate> delegate_;
};
}  // namespace

// Creation goes through here because the observer needs a weak pointer to the uploader, which
// exists only once a shared_ptr owns it. An uploader built with the constructor alone would not
// hear of power changes, and onQueue() would find no owner and drop its work.
std::shared_ptr<ANSUploader> ANSUploader::make(std::shared_ptr<os::dispatch::OperationQueue> queue,
                                               std::weak_ptr<ANSUploaderDelegate> delegate) {
  auto uploader = std::make_shared<ANSUploader>(std::move(queue), std::move(delegate));
  std::weak_ptr<ANSUploader> weak = uploader;
  // The block holds the uploader weakly: a strong reference would keep it alive through its own
  // observer, and the destructor that removes the observer would never run.
  uploader->powerObserver_ = os::NotificationCenter::defaultCenter().addObserver(
      os::kProcessInfoPowerStateDidChangeNotification, nullptr, nullptr,
      [weak](const os::Notification&) {
        if (auto self = weak.lock()) self->powerStageChanged();
      });
  return uploader;
}

ANSUploader::ANSUploader(std::shared_ptr<os::dispatch::OperationQueue> queue,
                         std::weak_ptr<ANSUploaderDelegate> delegate)
    : operationQueue_(std::move(queue)), delegate_(std::move(delegate)) {}

// Transfers still running are let finish, but their completion blocks then find the weak pointer
// empty and return, so no verdict is asked for them.
ANSUploader::~ANSUploader() {
  if (powerObserver_) os::NotificationCenter::defaultCenter().removeObserver(powerObserver_);
  std::shared_ptr<os::net::URLSession> session;
  {
    std::lock_guard lock(mu_);
    session = std::move(session_);
  }
  if (session) session->finishTasksAndInvalidate();
}

// Queued work does not keep the uploader alive: if it is gone when the operation runs, the work is
// dropped. This is why callers may capture a plain this or self.get() in what they pass.
void ANSUploader::onQueue(std::function<void()> work) {
  std::weak_ptr<ANSUploader> weak = weak_from_this();
  // The work uses this object: the strong reference is held until it ends.
  operationQueue_->addOperation([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work();
  });
}

bool ANSUploader::lowPowerMode() {
  return os::ProcessActivities::isLowPowerModeEnabled();
}

bool ANSUploader::supportsBackgroundRequests() const {
  // shouldUseBackgroundRequests() answers false, so the host application is not asked and the
  // result is false.
  return shouldUseBackgroundRequests() && !ANSApplication::hostApplication()->isExtension();
}

void ANSUploader::attemptToReconnectBackgroundSessionWithCompletionBlock(
    std::function<void()> block) {
  if (!supportsBackgroundRequests()) {
    // Without background support there is nothing to reconnect, and the block runs at once on the
    // caller's thread, not on the operation queue.
    if (block) block();
    return;
  }
  std::weak_ptr<ANSUploader> weak = weak_from_this();
  os::dispatch::asyncMain([weak, block] {
    if (auto self = weak.lock()) self->operationQueue_->addOperation(block);
  });
}

// The new power state is not passed on: sessionConfiguration() reads it when the next session is
// made.
void ANSUploader::powerStageChanged() {
  onQueue([this] { dropSession(); });
}

// The value is stored before the drop is queued, so a session made after the drop reads the new
// time-out. The lock ends first because dropSession() takes mu_ too. A session's time-out is fixed
// when it is made, hence the drop.
void ANSUploader::setDefaultUploadTimeout(double seconds) {
  {
    std::lock_guard lock(mu_);
    defaultUploadTimeout_ = seconds;
  }
  onQueue([this] { dropSession(); });
}

void ANSUploader::setLowPowerUploadTimeout(double seconds) {
  {
    std::lock_guard lock(mu_);
    lowPowerUploadTimeout_ = seconds;
  }
  onQueue([this] { dropSession(); });
}

double ANSUploader::defaultUploadTimeout() const {
  std::lock_guard lock(mu_);
  return defaultUploadTimeout_;
}

double ANSUploader::lowPowerUploadTimeout() const {
  std::lock_guard lock(mu_);
  return lowPowerUploadTimeout_;
}

size_t ANSUploader::sessionsMade() const {
  std::lock_guard lock(mu_);
  return sessionsMade_;
}

// The session is moved out under the lock and invalidated outside it, so no session code runs with
// mu_ held. The empty session_ makes the next session() call build a new one; with no session this
// does nothing.
void ANSUploader::dropSession() {
  std::shared_ptr<os::net::URLSession> session;
  {
    std::lock_guard lock(mu_);
    session = std::move(session_);
  }
  // Its running tasks go on; it lets its delegate go once they are done.
  if (session) session->finishTasksAndInvalidate();
}

os::net::URLSessionConfiguration ANSUploader::sessionConfiguration() const {
  auto configuration = CLSURLSessionConfiguration::defaultSessionConfiguration();
  // The getters lock mu_, so this must not be called with it held. With the initial values the
  // time-out is 3600 seconds, or 21600 in low-power mode.
  const double timeout = lowPowerMode() ? lowPowerUploadTimeout() : defaultUploadTimeout();
  // Zero or a negative value leaves the time-out the default configuration came with.
  if (timeout > 0) configuration.timeoutIntervalForResource = timeout;
  return configuration;
}

std::shared_ptr<os::net::URLSession> ANSUploader::session() {
  std::lock_guard lock(mu_);
  if (!session_) {
    auto delegate = std::make_shared<UploaderSessionDelegate>(weak_from_this(), delegate_);
    // mu_ is not recursive and sessionConfiguration() locks it through the time-out getters, so it
    // is let go for that call. It must be taken again before the guard's scope ends, since the
    // guard unlocks it.
    mu_.unlock();
    auto configuration = sessionConfiguration();
    mu_.lock();
    // Another thread may have made a session while the lock was open. That one is kept and the
    // configuration built here is discarded.
    if (!session_) {
      session_ = CLSURLSession::sessionWithConfiguration(
          configuration, delegate, os::dispatch::Queue::serial("com.dozedudezar.durudir.session"));
      // A failed creation is not counted and leaves session_ null, so the caller gets null and the
      // next call tries again.
      if (session_) ++sessionsMade_;
    }
  }
  return session_;
}

// Empty values are written as "(null)", so both keys are present with readable text whatever was
// passed.
os::Dictionary ANSUploader::errorUserInfoWithFilePath(const std::string& filePath,
                                                      const std::string& uniqueName) {
  return os::Dictionary{{os::kFilePathErrorKey, filePath.empty() ? "(null)" : filePath},
                        {kANSUploaderUniqueNameKey, uniqueName.empty() ? "(null)" : uniqueName}};
}

os::ErrorPtr ANSUploader::errorWithCode(int64_t code, os::Dictionary userInfo) {
  return os::makeError(kFABNetworkErrorDomain, code, std::move(userInfo));
}

bool ANSUploader::checkForExistingTaskMatchingDescription(const std::string& uniqueName) const {
  // The key alone counts: a name whose task is null is waiting for its verdict and is still taken.
  if (runningTasks_.count(uniqueName) != 0) return true;
  for (const auto& waiting : waiting_)
    if (waiting.uniqueName == uniqueName) return true;
  return false;
}

void ANSUploader::startWaitingUploads() {
  // A start that fails adds nothing to runningTasks_, so the loop goes on to the next waiting
  // upload. With 3 running and 2 waiting, a good start makes 4 and ends the loop with 1 left; if
  // the first fails, the second is tried in the same pass.
  while (!waiting_.empty() && runningTasks_.size() < kMaxUploadsInFlight) {
    // Moved out and popped before the start, so the entry is no longer in the queue when the start
    // calls the delegate.
    WaitingUpload next = std::move(waiting_.front());
    waiting_.pop_front();
    startNewUploadRequest(next.request, next.filePath, next.uniqueName);
  }
}

void ANSUploader::startUploadRequest(const std::optional<os::net::URLRequest>& request,
                                     const std::string& filePath, const std::string& uniqueName) {
  onQueue([this, request, filePath, uniqueName] {
    // Looked at before the limit, so a name already waiting is not queued twice.
    if (checkForExistingTaskMatchingDescription(uniqueName)) {
      ANSLogger::sharedLogger()->logWithLabel(
          "ANSUploader", "A task currently exists for '" + uniqueName + "', skipping");
      return;
    }
    if (runningTasks_.size() >= kMaxUploadsInFlight) {
      waiting_.push_back({request, filePath, uniqueName});
      return;
    }
    startNewUploadRequest(request, filePath, uniqueName);
  });
}

void ANSUploader::startNewUploadRequest(const std::optional<os::net::URLRequest>& request,
                                        const std::string& filePath,
                                        const std::string& uniqueName) {
  // Reached by retries as well, where the path comes from the delegate and may be empty.
  if (!request || filePath.empty() || uniqueName.empty()) {
    handleTaskDescriptionCompletedWithError(
        uniqueName, errorWithCode(-2, errorUserInfoWithFilePath(filePath, uniqueName)));
    return;
  }
  std::shared_ptr<const os::OwnFile> package;
  // A retry finds its package here and skips the open.
  if (auto held = packages_.find(uniqueName); held != packages_.end()) {
    package = held->second;
  } else {
    os::ErrorPtr openError;
    package = os::net::openUploadBodyFile(filePath, request->url, &openError);
    if (!package) {
      const int err = os::posixCode(openError);
      // An entry with a file kind, a missing file (ENOENT) or an error without a POSIX code goes
      // on to the -8 report. EMFILE, for one, returns here, and the delegate is not told.
      if (os::fileKind(openError).empty() && err != 0 && err != ENOENT) {
        // Not openable for now (too many open files, no memory, an I/O
        // error): the package is not finished with, and so not removed; it
        // stays for a later start.
        ANSLogger::systemLog("[Durudir:ANSUploader] Not sending '" + uniqueName +
                             "' for now, left for a later start: " +
                             openError->userInfo.at(os::kLocalizedFailureReasonKey).asString(""));
        return;
      }
      ANSLogger::systemLog("[Durudir:ANSUploader] Not sending '" + uniqueName + "': " +
                           openError->userInfo.at(os::kLocalizedFailureReasonKey).asString(""));
      auto info = errorUserInfoWithFilePath(filePath, uniqueName);
      // The kind and the POSIX code are copied when present, so the delegate can tell the causes
      // of a -8 apart.
      for (const char* key : {os::kFileKindErrorKey, os::kPOSIXErrorCodeKey}) {
        if (auto it = openError->userInfo.find(key); it != openError->userInfo.end())
          info.emplace(key, it->second);
      }
      handleTaskDescriptionCompletedWithError(uniqueName, errorWithCode(-8, std::move(info)));
      return;
    }
    packages_[uniqueName] = package;
  }
  auto session = this->session();
  // The package was stored above, so it is let go here: nothing would close it later for a name
  // that never got a task.
  if (!session) {
    packages_.erase(uniqueName);
    handleTaskDescriptionCompletedWithError(
        uniqueName, errorWithCode(-2, errorUserInfoWithFilePath(filePath, uniqueName)));
    return;
  }
  std::weak_ptr<ANSUploader> weak = weak_from_this();
  os::net::URLRequest original = *request;
  // The body file travels with the request, and the same request goes through taskCompleted() to
  // restartTask().
  original.httpBodyFile = package;
  auto task = session->uploadTaskWithRequest(
      original, filePath,
      [weak, original, uniqueName](std::string, os::net::HTTPURLResponsePtr response,
                                   os::ErrorPtr error) {
        auto self = weak.lock();
        if (!self) return;
        // The completion block touches no state itself and only queues the work. The local strong
        // reference lasts until onQueue() has taken its own weak one.
        self->onQueue([self = self.get(), original, uniqueName, response, error] {
          self->taskCompleted(original, uniqueName, response, error);
        });
      });
  if (!task) {
    packages_.erase(uniqueName);
    handleTaskDescriptionCompletedWithError(
        uniqueName, errorWithCode(-2, errorUserInfoWithFilePath(filePath, uniqueName)));
    return;
  }
  task->setTaskDescription(uniqueName);
  // The name is taken before resume(), so a transfer that ends at once still finds its entry.
  runningTasks_[uniqueName] = task;
  task->resume();
}

void ANSUploader::taskCompleted(const os::net::URLRequest& request, const std::string& uniqueName,
                                const os::net::HTTPURLResponsePtr& response,
                                const os::ErrorPtr& error) {
  // The package is held open here since its first try: a transfer that
  // could not look at it (said as a file that is not there) or that ended
  // without an answer while the package cannot be read now (an I/O error,
  // no memory) says nothing about the package, which is not finished with
  // and so neither tried again nor removed. It stays for a later start.
  std::string unreadable;
  // This comes before the delegate is asked, because the delegate would otherwise judge a local
  // read failure as a failed transfer.
  if (error && error->domain == os::net::kURLErrorDomain &&
      error->code == os::net::kURLErrorFileDoesNotExist) {
    const auto reason = error->userInfo.find(os::kLocalizedFailureReasonKey);
    unreadable = reason != error->userInfo.end() ? reason->second.asString("")
                                                 : error->localizedDescription();
  } else if (error && !response) {
    // The bytes read are not used: the read only shows whether the package can be read now. If it
    // can, the transfer error stands and goes to the delegate.
    if (auto held = packages_.find(uniqueName); held != packages_.end() && held->second) {
      os::ErrorPtr readError;
      if (!held->second->readAll(os::net::kMaxUploadFileBytes, &readError) &&
          os::fileKind(readError).empty() && os::posixCode(readError) != 0) {
        unreadable = readError->localizedDescription();
      }
    }
  }
  if (!unreadable.empty()) {
    // The delegate hears nothing of this outcome. The name and the descriptor are freed, so a
    // later start of the same name opens the package anew.
    runningTasks_.erase(uniqueName);
    packages_.erase(uniqueName);
    ANSLogger::systemLog("[Durudir:ANSUploader] Not sending '" + uniqueName +
                         "' for now, left for a later start: " + unreadable);
    startWaitingUploads();
    return;
  }
  // The name stays taken until the verdict: a package waiting for its
  // retry is not started a second time meanwhile.
  runningTasks_[uniqueName] = nullptr;
  auto delegate = delegate_.lock();
  if (!delegate) {
    // With no delegate there is nobody to give a verdict, so the name would stay taken and hold
    // one of the places for good.
    runningTasks_.erase(uniqueName);
    packages_.erase(uniqueName);
    startWaitingUploads();
    return;
  }
  std::weak_ptr<ANSUploader> weak = weak_from_this();
  // The answer may come later and from another thread: both branches of the block go through the
  // operation queue before they touch the maps.
  delegate->uploaderCompletedRequest(
      *this, request, response, uniqueName, error,
      [weak, request, uniqueName](bool retry, const os::ErrorPtr& verdictError) {
        auto self = weak.lock();
        if (!self) return;
        if (!retry) {
          self->onQueue([self = self.get(), uniqueName, verdictError] {
            // The place and the package are given up before the delegate is told, and waiting
            // uploads start after it, so they come behind the finished one's report.
            self->runningTasks_.erase(uniqueName);
            self->packages_.erase(uniqueName);
            self->handleTaskDescriptionCompletedWithError(uniqueName, verdictError);
            self->startWaitingUploads();
          });
          return;
        }
        ANSLogger::sharedLogger()->log("Retrying task with name " + uniqueName);
        self->restartTask(request, uniqueName);
      });
}

void ANSUploader::restartTask(const os::net::URLRequest& request, const std::string& uniqueName) {
  onQueue([this, request, uniqueName] {
    auto delegate = delegate_.lock();
    // Given up just before the new start, within one operation, so no waiting upload can take the
    // place in between. packages_ keeps its entry for the retry.
    runningTasks_.erase(uniqueName);
    if (!delegate) {
      packages_.erase(uniqueName);
      startWaitingUploads();
      return;
    }
    // Asked anew for each retry. The path is checked for being empty and handed to the task, while
    // the body comes from the package held open.
    const std::string path = delegate->uploaderFilePathForUniqueName(*this, uniqueName);
    startNewUploadRequest(request, path, uniqueName);
    // A retry that could not start leaves its place to a waiting upload.
    startWaitingUploads();
  });
}

void ANSUploader::handleTaskDescriptionCompletedWithError(const std::string& uniqueName,
                                                          const os::ErrorPtr& error) {
  // When the delegate is gone the outcome is dropped without a log line.
  if (auto delegate = delegate_.lock()) delegate->uploaderDidFinishUpload(*this, uniqueName, error);
}
