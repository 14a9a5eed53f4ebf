// The CLSURLSession family: one URL-session interface for the kits. Where
// the system's session class is present (os::net registers "NSURLSession"),
// every factory hands out the system's session unchanged; otherwise a
// replacement built on the delegate-based URL connection, speaking the same
// interface for what the kits use.
//
// What a caller may rely on (replacement):
//  - Tasks start on resume() (a second resume does nothing); the connection
//    runs on the main run loop, and each task handles its events in order on
//    a serial queue of its own, where completion handlers run. Delegate calls
//    run on the session's delegate queue, only for tasks without a handler.
//  - The configuration's additional headers are added to the request's own
//    values of the same name, not put in their place.
//  - A download goes to a temporary file in the container's tmp folder, which is removed once the
//  handler
//    (or the delegate's did-finish-downloading call) has returned; a stream
//    that takes fewer bytes than given fails the task with
//    "CLSURLSessionDownloadTaskError" -1.
//  - cancel() ends the transfer and completes the task once with the
//    platform's cancel error (NSURLErrorDomain -999).
//  - There are no background sessions: the background configuration is none,
//    and a session asked for with none is none.
//  - Server-trust challenges are not forwarded: the default handling (system
//    anchors, chain and host name) applies.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/FABOutputStream.h"
#include "os/dispatch/Dispatch.h"
#include "os/net/URLConnection.h"
#include "os/net/URLSession.h"

inline constexpr const char* kCLSURLSessionDownloadTaskErrorDomain =
    "CLSURLSessionDownloadTaskError";

class CLSURLSessionConfiguration {
 public:
  static os::net::URLSessionConfiguration defaultSessionConfiguration();
  static os::net::URLSessionConfiguration ephemeralSessionConfiguration();
  static std::optional<os::net::URLSessionConfiguration>
  backgroundSessionConfigurationWithIdentifier(const std::string& identifier);
  static std::optional<os::net::URLSessionConfiguration> backgroundSessionConfiguration(
      const std::string& identifier) {
    return backgroundSessionConfigurationWithIdentifier(identifier);
  }
};

class CLSURLSession;

// One replacement task's state and connection; the task classes below are
// its faces as data, upload and download tasks.
class CLSURLSessionTaskState : public os::net::URLConnectionDelegate,
                               public std::enable_shared_from_this<CLSURLSessionTaskState> {
 public:
  enum class Kind { Data, Upload, Download };
  CLSURLSessionTaskState(Kind kind, uint64_t identifier);

  void resume();
  void cancel();

  // Connection delegate: each event hops to the task's queue.
  void didReceiveResponse(os::net::URLConnection&, const os::net::HTTPURLResponsePtr&) override;
  void didReceiveData(os::net::URLConnection&, const std::string&) override;
  void didFinishLoading(os::net::URLConnection&) override;
  void didFailWithError(os::net::URLConnection&, const os::ErrorPtr&) override;

  void writeDataToStream(const std::string& data);
  void completeForError();
  void complete();
  void cleanup();

  const Kind kind;
  const uint64_t identifier;
  std::weak_ptr<CLSURLSession> session;
  std::weak_ptr<os::net::URLSessionTask> face;
  os::net::URLRequest originalRequest;
  os::dispatch::QueuePtr queue;
  bool invokesDelegate = true;
  os::net::DataTaskCompletion completionHandler;
  os::net::DownloadTaskCompletion downloadCompletionHandler;
  // Tests may replace the download's stream before resume().
  std::shared_ptr<FABOutputStream> outputStream;
  std::string targetURL;

  mutable std::mutex mu;
  os::net::HTTPURLResponsePtr response;
  os::ErrorPtr error;
  std::string data;
  bool hasData = false;
  bool streamOpen = false;
  bool completed = false;
  bool cancelled = false;
  std::shared_ptr<os::net::URLConnection> connection;
  // The task object, held from resume() until it completed, as a session
  // holds its running tasks.
  std::shared_ptr<os::net::URLSessionTask> runningFace;
};

class CLSURLSessionDataTask : public os::net::URLSessionDataTask {
 public:
  explicit CLSURLSessionDataTask(std::shared_ptr<CLSURLSessionTaskState> state)
      : state_(std::move(state)) {}
  void resume() override { state_->resume(); }
  void cancel() override { state_->cancel(); }
  State state() const override;
  uint64_t taskIdentifier() const override { return state_->identifier; }
  const os::net::URLRequest& originalRequest() const override { return state_->originalRequest; }
  os::net::HTTPURLResponsePtr response() const override;
  os::ErrorPtr error() const override;
  const std::shared_ptr<CLSURLSessionTaskState>& taskState() const { return state_; }

 private:
  std::shared_ptr<CLSURLSessionTaskState> state_;
};

class CLSURLSessionUploadTask : public os::net::URLSessionUploadTask {
 public:
  explicit CLSURLSessionUploadTask(std::shared_ptr<CLSURLSessionTaskState> state)
      : inner_(std::move(state)) {}
  void resume() override { inner_.resume(); }
  void cancel() override { inner_.cancel(); }
  State state() const override { return inner_.state(); }
  uint64_t taskIdentifier() const override { return inner_.taskIdentifier(); }
  const os::net::URLRequest& originalRequest() const override { return inner_.originalRequest(); }
  os::net::HTTPURLResponsePtr response() const override { return inner_.response(); }
  os::ErrorPtr error() const override { return inner_.error(); }

 private:
  CLSURLSessionDataTask inner_;
};

class CLSURLSessionDownloadTask : public os::net::URLSessionDownloadTask {
 public:
  explicit CLSURLSessionDownloadTask(std::shared_ptr<CLSURLSessionTaskState> state)
      : inner_(std::move(state)) {}
  void resume() override { inner_.resume(); }
  void cancel() override { inner_.cancel(); }
  State state() const override { return inner_.state(); }
  uint64_t taskIdentifier() const override { return inner_.taskIdentifier(); }
  const os::net::URLRequest& originalRequest() const override { return inner_.originalRequest(); }
  os::net::HTTPURLResponsePtr response() const override { return inner_.response(); }
  os::ErrorPtr error() const override { return inner_.error(); }
  const std::string& temporaryFileURL() const { return inner_.taskState()->targetURL; }
  const std::shared_ptr<CLSURLSessionTaskState>& taskState() const { return inner_.taskState(); }

 private:
  CLSURLSessionDataTask inner_;
};

class CLSURLSession : public os::net::URLSession {
 public:
  static bool NSURLSessionShouldBeUsed();
  static std::shared_ptr<os::net::URLSession> sessionWithConfiguration(
      const std::optional<os::net::URLSessionConfiguration>& configuration,
      std::shared_ptr<os::net::URLSessionDelegate> delegate = nullptr,
      os::dispatch::QueuePtr delegateQueue = nullptr);
  static os::dispatch::QueuePtr newDefaultDelegateQueue();

  os::net::URLSessionDataTaskPtr dataTaskWithRequest(
      const os::net::URLRequest& request, os::net::DataTaskCompletion completion) override;
  os::net::URLSessionDataTaskPtr dataTaskWithRequest(const os::net::URLRequest& request) override;
  os::net::URLSessionUploadTaskPtr uploadTaskWithRequest(
      const os::net::URLRequest& request, const std::string& fileURL,
      os::net::DataTaskCompletion completion) override;
  os::net::URLSessionUploadTaskPtr uploadTaskWithRequest(const os::net::URLRequest& request,
                                                         const std::string& fileURL) override;
  os::net::URLSessionDownloadTaskPtr downloadTaskWithRequest(
      const os::net::URLRequest& request, os::net::DownloadTaskCompletion completion) override;
  os::net::URLSessionDownloadTaskPtr downloadTaskWithRequest(
      const os::net::URLRequest& request) override;
  os::net::URLSessionDownloadTaskPtr downloadTaskWithURL(const std::string& url) override;
  void getTasksWithCompletionHandler(
      const std::function<void(std::vector<os::net::URLSessionTaskPtr> data,
                               std::vector<os::net::URLSessionTaskPtr> upload,
                               std::vector<os::net::URLSessionTaskPtr> download)>& block);
  void finishTasksAndInvalidate() override;
  void invalidateAndCancel() override;
  const os::net::URLSessionConfiguration& configuration() const override { return configuration_; }
  std::shared_ptr<os::net::URLSessionDelegate> delegate() const override;
  os::dispatch::QueuePtr delegateQueue() const override { return delegateQueue_; }

  // Task events (called on the task's queue).
  void taskDidReceiveResponse(CLSURLSessionTaskState& task,
                              const os::net::HTTPURLResponsePtr& response);
  void taskDidReceiveData(CLSURLSessionTaskState& task, const std::string& data);
  void downloadTaskDidFinishDownloadingToURL(CLSURLSessionTaskState& task,
                                             const std::string& location);
  void taskDidCompleteWithError(CLSURLSessionTaskState& task, const os::ErrorPtr& error);
  size_t outstandingTaskCount() const;

  CLSURLSession(os::net::URLSessionConfiguration configuration,
                std::shared_ptr<os::net::URLSessionDelegate> delegate,
                os::dispatch::QueuePtr delegateQueue);

 private:
  std::shared_ptr<CLSURLSessionTaskState> configureTask(
      CLSURLSessionTaskState::Kind kind, const os::net::URLRequest& request,
      const std::function<void(os::net::URLRequest&)>& block, bool withHandler);
  void removeTaskFromSet(const std::shared_ptr<CLSURLSessionTaskState>& task);
  bool shouldInvokeDelegate(const CLSURLSessionTaskState& task) const;

  os::net::URLSessionConfiguration configuration_;
  os::dispatch::QueuePtr delegateQueue_;
  os::dispatch::QueuePtr queue_;
  mutable std::mutex delegateMu_;
  std::shared_ptr<os::net::URLSessionDelegate> delegate_;
  std::set<std::shared_ptr<CLSURLSessionTaskState>> taskSet_;
  uint64_t nextIdentifier_ = 1;
};
