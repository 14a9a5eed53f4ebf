// ANSUploader: sends package files as the bodies of POST requests on a URL
// session it owns, at most one task per package (its unique name), and asks
// its delegate what to do when a transfer ends.
//
// What a caller may rely on:
//  - All of its work and every delegate call runs on the operation queue
//    given at creation (the controller's serial event queue).
//  - startUploadRequest() of a package whose task is still running logs
//    "A task currently exists for '<name>', skipping" and does nothing.
//  - A missing request, path or name reports error -2, an unreadable file
//    -8 ("FABNetworkError") through uploaderDidFinishUpload; so does a
//    package that is not a file of the app's own (a link, a FIFO, a file
//    with another name as a hard link), named with its kind in one line and
//    never read.
//  - A package is opened once, at its first try; every retry sends the
//    bytes read through that descriptor, whatever its path names by then.
//    One that cannot be opened, or that a try cannot look at or read, for
//    now (too many open files, an I/O error, no memory) is not finished
//    with: it is named in one line and stays for a later start.
//  - The session uses the low-power resource time-out while the device is
//    in low-power mode; a change of mode or of a time-out drops the session
//    (its running tasks go on) and the next upload makes a new one.
//  - At most kMaxUploadsInFlight packages are being sent at once (from
//    their first try until their verdict, retries included): only those
//    hold their package open and a task on the session. The others wait by
//    name, unopened, and start in the order they came as those end.
//  - There are no background sessions here: uploads end with the process
//    and their packages are sent again at the next start.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/foundation/NotificationCenter.h"
#include "os/net/URLSession.h"

inline constexpr const char* kANSUploaderUniqueNameKey = "ANSUploaderUniqueName";

class ANSUploader;

class ANSUploaderDelegate {
 public:
  using RetryCompletion = std::function<void(bool retry, const os::ErrorPtr& error)>;
  virtual ~ANSUploaderDelegate() = default;
  virtual std::string uploaderFilePathForUniqueName(ANSUploader& uploader,
                                                    const std::string& uniqueName) = 0;
  virtual void uploaderDidFinishUpload(ANSUploader& uploader, const std::string& uniqueName,
                                       const os::ErrorPtr& error) = 0;
  virtual void uploaderCompletedRequest(ANSUploader& uploader, const os::net::URLRequest& request,
                                        const os::net::HTTPURLResponsePtr& response,
                                        const std::string& uniqueName, const os::ErrorPtr& error,
                                        const RetryCompletion& completion) = 0;
  // Answers false when the delegate leaves challenges to the default.
  virtual bool uploaderDidReceiveChallenge(ANSUploader& uploader, os::net::URLSession& session,
                                           const os::net::URLAuthenticationChallenge& challenge,
                                           const os::net::ChallengeCompletion& completion) {
    return false;
  }
};

class ANSUploader : public std::enable_shared_from_this<ANSUploader> {
 public:
  static std::shared_ptr<ANSUploader> make(std::shared_ptr<os::dispatch::OperationQueue> queue,
                                           std::weak_ptr<ANSUploaderDelegate> delegate);
  ~ANSUploader();

  void powerStageChanged();
  static bool supportsPowerStateNotifications() { return true; }
  static bool lowPowerMode();
  static bool shouldUseBackgroundRequests() { return false; }
  bool supportsBackgroundRequests() const;
  void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);
  void setDefaultUploadTimeout(double seconds);
  void setLowPowerUploadTimeout(double seconds);
  std::shared_ptr<os::net::URLSession> session();
  void startUploadRequest(const std::optional<os::net::URLRequest>& request,
                          const std::string& filePath, const std::string& uniqueName);
  static os::ErrorPtr errorWithCode(int64_t code, os::Dictionary userInfo);
  static os::Dictionary errorUserInfoWithFilePath(const std::string& filePath,
                                                  const std::string& uniqueName);
  void restartTask(const os::net::URLRequest& request, const std::string& uniqueName);

  double defaultUploadTimeout() const;
  double lowPowerUploadTimeout() const;
  const std::shared_ptr<os::dispatch::OperationQueue>& operationQueue() const {
    return operationQueue_;
  }
  // The configuration the next session is made with.
  os::net::URLSessionConfiguration sessionConfiguration() const;
  // Number of sessions made so far (tests: a dropped session is replaced).
  size_t sessionsMade() const;

  ANSUploader(std::shared_ptr<os::dispatch::OperationQueue> queue,
              std::weak_ptr<ANSUploaderDelegate> delegate);

  // Packages sent at once; each holds its file and a connection while it
  // is sent, so a backlog of packages costs no more descriptors than this.
  static constexpr size_t kMaxUploadsInFlight = 4;

 private:
  struct WaitingUpload {
    std::optional<os::net::URLRequest> request;
    std::string filePath;
    std::string uniqueName;
  };
  // Starts waiting uploads while fewer than kMaxUploadsInFlight are sent.
  void startWaitingUploads();
  void onQueue(std::function<void()> work);
  void dropSession();
  bool checkForExistingTaskMatchingDescription(const std::string& uniqueName) const;
  void startNewUploadRequest(const std::optional<os::net::URLRequest>& request,
                             const std::string& filePath, const std::string& uniqueName);
  void taskCompleted(const os::net::URLRequest& request, const std::string& uniqueName,
                     const os::net::HTTPURLResponsePtr& response, const os::ErrorPtr& error);
  void handleTaskDescriptionCompletedWithError(const std::string& uniqueName,
                                               const os::ErrorPtr& error);

  std::shared_ptr<os::dispatch::OperationQueue> operationQueue_;
  std::weak_ptr<ANSUploaderDelegate> delegate_;
  mutable std::mutex mu_;
  std::shared_ptr<os::net::URLSession> session_;
  double defaultUploadTimeout_ = 3600;
  double lowPowerUploadTimeout_ = 21600;
  size_t sessionsMade_ = 0;
  // Tasks running now, by unique name (touched on the operation queue).
  std::map<std::string, os::net::URLSessionTaskPtr> runningTasks_;
  // The package each name sends, opened at its first try and kept until its
  // verdict, so that its retries send the same file.
  std::map<std::string, std::shared_ptr<const os::OwnFile>> packages_;
  // Uploads asked for while kMaxUploadsInFlight were being sent, in the
  // order they came (touched on the operation queue).
  std::deque<WaitingUpload> waiting_;
  os::ObserverToken powerObserver_;
};
