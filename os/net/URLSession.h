// os::net::URLSession: the platform's URL session with data, upload and
// download tasks, over HTTP and HTTPS, with an optional delegate.
//
// What a caller may rely on:
//  - Tasks start suspended; resume() starts them. Each completion runs exactly
//    once, on the session's delegate queue (or a serial queue of the
//    session's own when none was given), whatever ends the task: an answer,
//    an error, cancel(), or the session's invalidation.
//  - An answer from the server (any status) completes with the body (maybe
//    empty) and a non-null response; every failure completes with an error in
//    NSURLErrorDomain and a null response. Errors carry
//    NSLocalizedDescription and NSErrorFailingURLStringKey.
//  - Only http and https; other schemes fail with kURLErrorUnsupportedURL.
//    Redirects are not followed: a 3xx is the answer.
//  - TLS peers are always verified (chain and host name): by default against
//    the system's trusted certificates plus the configuration's extraCAFile.
//    A delegate's server-trust challenge answer may choose other anchors (a
//    credential for the challenge's trust, with anchors it set), or cancel
//    (the task fails with kURLErrorCancelled); it never skips the check.
//    A delegate that does not answer within the request's timeout cancels.
//  - Host names go through Resolver, so its hosts-file override gives any
//    name a chosen address while TLS still checks the certificate against
//    the name in the URL.
//  - Timeouts are real time: a task idle (nothing sent or received) longer
//    than the smaller of the request's timeoutInterval and the
//    configuration's timeoutIntervalForRequest, or running longer than
//    timeoutIntervalForResource, fails with kURLErrorTimedOut.
//  - Each task has a connection of its own, closed when the task ends.
//  - Sessions, tasks and their methods are thread-safe. A running task keeps
//    what it needs alive; releasing the session does not cancel it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/foundation/OwnFile.h"
#include "os/security/Trust.h"

namespace os::net {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
// User-info key holding the URL a failed task asked for.
inline constexpr const char* kURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";

enum URLErrorCode : int64_t {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorBadServerResponse = -1011,
  kURLErrorFileDoesNotExist = -1100,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorCannotWriteToFile = -3003,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
};

// An NSURLErrorDomain error with the platform's description for `code`.
os::ErrorPtr makeURLError(int64_t code, const std::string& failingURL,
                          const std::string& reason = {});

// The largest file an upload sends; a bigger one fails the task unsent.
inline constexpr uint64_t kMaxUploadFileBytes = uint64_t{256} << 20;

// Opens the file at `path` as the body of a request to `url`, once: a file
// of the app's own (no link followed, never waiting on a FIFO, a regular
// file with a single link) of at most kMaxUploadFileBytes. Anything else
// answers null and `error`: kURLErrorFileDoesNotExist with the failing URL,
// the file's path (NSFilePath), what stands there (kFileKindErrorKey, when
// it is not a file of our own), the system's reason (NSPOSIXErrorCode) and a
// failure reason naming the path, as it is, and its kind: like every error's
// text, it is escaped where a line shows it, once.
std::shared_ptr<const os::OwnFile> openUploadBodyFile(const std::string& path,
                                                      const std::string& url, os::ErrorPtr* error);

struct URLRequest {
  std::string url;
  std::string httpMethod = "GET";
  std::vector<std::pair<std::string, std::string>> allHTTPHeaderFields{};
  std::string httpBody{};
  // When set, the body is read from this file as the request goes out (in
  // place of httpBody), as a body stream would be. The file is opened when
  // the task starts, as openUploadBodyFile() opens it.
  std::string httpBodyStreamFile{};
  // When set, the body is this file, opened once (openUploadBodyFile): every
  // task made from the request, a retry too, sends its bytes read through
  // this descriptor from its start, never what a path names by then. It
  // takes the place of httpBodyStreamFile and httpBody.
  std::shared_ptr<const os::OwnFile> httpBodyFile{};
  double timeoutInterval = 60;  // seconds without progress before -1001
  void setValue(const std::string& value, const std::string& field);  // replaces, case-insensitive
  void addValue(const std::string& value, const std::string& field);
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
};

struct HTTPURLResponse {
  std::string url;
  int statusCode = 0;
  // In the order received, names as the server spelled them.
  std::vector<std::pair<std::string, std::string>> allHeaderFields;
  // The first value of the field (case-insensitive), if any.
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
};
using HTTPURLResponsePtr = std::shared_ptr<const HTTPURLResponse>;

struct URLSessionConfiguration {
  double timeoutIntervalForRequest = 60;
  double timeoutIntervalForResource = 7 * 24 * 3600;  // whole task cap
  // Sent with every request unless the request sets the same field itself.
  std::vector<std::pair<std::string, std::string>> HTTPAdditionalHeaders;
  // Extra trusted CA certificates (PEM file) on top of the system store;
  // defaults to the environment variable MORVI_EXTRA_CA_FILE when set.
  // TLS peers are ALWAYS verified (chain and host name); no switch turns it off.
  std::string extraCAFile;
  // Answers longer than this fail with kURLErrorDataLengthExceedsMaximum (0 = no cap).
  size_t maxResponseBytes = 0;
  static URLSessionConfiguration defaultSessionConfiguration();
  static URLSessionConfiguration ephemeralSessionConfiguration();
  // None: no session outlives the process here.
  static std::optional<URLSessionConfiguration> backgroundSessionConfigurationWithIdentifier(
      const std::string& identifier);
};

// data: the body (possibly empty) when the server answered, whatever the
// status; response non-null then. On failure: error non-null, response null.
using DataTaskCompletion =
    std::function<void(std::string data, HTTPURLResponsePtr response, os::ErrorPtr error)>;
// location: the path of a temporary file holding the body; it is removed
// right after the completion returns. Empty on failure.
using DownloadTaskCompletion =
    std::function<void(std::string location, HTTPURLResponsePtr response, os::ErrorPtr error)>;

// ---- Server-trust challenges ------------------------------------------------

inline constexpr const char* kURLAuthenticationMethodServerTrust =
    "NSURLAuthenticationMethodServerTrust";

enum class URLSessionAuthChallengeDisposition : int64_t {
  UseCredential = 0,
  PerformDefaultHandling = 1,
  CancelAuthenticationChallenge = 2,
  RejectProtectionSpace = 3,
};

struct URLProtectionSpace {
  std::string host;
  int port = 0;
  std::string protocol;  // "https"
  std::string authenticationMethod = kURLAuthenticationMethodServerTrust;
  // The server's chain, for its host name, with the session's trusted
  // certificates as the anchors in force.
  os::security::TrustPtr serverTrust;
};

struct URLAuthenticationChallenge {
  URLProtectionSpace protectionSpace;
};

// A credential for a server trust. The session accepts it only when that
// trust, evaluated as it stands (its anchors, chain and host name), answers
// proceed or unspecified: a delegate cannot wave an unchecked chain through.
struct URLCredential {
  os::security::TrustPtr trust;
  static std::shared_ptr<const URLCredential> credentialForTrust(os::security::TrustPtr trust) {
    return std::make_shared<const URLCredential>(URLCredential{std::move(trust)});
  }
};
using URLCredentialPtr = std::shared_ptr<const URLCredential>;
using ChallengeCompletion = std::function<void(URLSessionAuthChallengeDisposition disposition,
                                               URLCredentialPtr credential)>;

// ---- Tasks ------------------------------------------------------------------

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class State { Running, Suspended, Canceling, Completed };
  virtual ~URLSessionTask() = default;
  virtual void resume() = 0;  // starts a suspended task (tasks start suspended)
  virtual void cancel() = 0;  // completes with kURLErrorCancelled unless done
  virtual State state() const = 0;
  virtual uint64_t taskIdentifier() const = 0;
  virtual const URLRequest& originalRequest() const = 0;
  // Set once the answer arrived (null before, and after a failure).
  virtual HTTPURLResponsePtr response() const = 0;
  virtual os::ErrorPtr error() const = 0;
  // Free for the caller.
  std::string taskDescription() const;
  void setTaskDescription(std::string description);

 private:
  mutable std::mutex descriptionMu_;
  std::string taskDescription_;
};
using URLSessionTaskPtr = std::shared_ptr<URLSessionTask>;

// The system session's tasks. A replacement session may derive its own
// task classes from these, through the protected constructor.
class URLSessionDataTask : public URLSessionTask {
 public:
  using State = URLSessionTask::State;
  void resume() override;
  void cancel() override;
  State state() const override;
  uint64_t taskIdentifier() const override;
  const URLRequest& originalRequest() const override;
  HTTPURLResponsePtr response() const override;
  os::ErrorPtr error() const override;

  // Internal: tasks are made by URLSession.
  struct Core;
  explicit URLSessionDataTask(std::shared_ptr<Core> core);

 protected:
  URLSessionDataTask() = default;

 private:
  std::shared_ptr<Core> core_;
};
using URLSessionDataTaskPtr = std::shared_ptr<URLSessionDataTask>;

class URLSessionUploadTask : public URLSessionDataTask {
 public:
  using URLSessionDataTask::URLSessionDataTask;

 protected:
  URLSessionUploadTask() = default;
};
using URLSessionUploadTaskPtr = std::shared_ptr<URLSessionUploadTask>;

class URLSessionDownloadTask : public URLSessionDataTask {
 public:
  using URLSessionDataTask::URLSessionDataTask;

 protected:
  URLSessionDownloadTask() = default;
};
using URLSessionDownloadTaskPtr = std::shared_ptr<URLSessionDownloadTask>;

// ---- Session delegate ----------------------------------------------------------

class URLSession;

// Every method has the platform's default behaviour, so a delegate overrides
// only what it cares about. Calls run on the session's delegate queue. Task
// events reach the delegate only for tasks made without a completion
// handler; challenges and invalidation always do.
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;
  // The default handling checks the chain against the session's trusted
  // certificates.
  virtual void didReceiveChallenge(URLSession& session, const URLAuthenticationChallenge& challenge,
                                   ChallengeCompletion completion) {
    completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
  }
  virtual void didBecomeInvalidWithError(URLSession& session, const os::ErrorPtr& error) {}
  virtual void didReceiveResponse(URLSession& session, URLSessionTask& task,
                                  const HTTPURLResponsePtr& response) {}
  virtual void didReceiveData(URLSession& session, URLSessionTask& task, const std::string& data) {}
  // The file is removed when this returns.
  virtual void didFinishDownloadingToURL(URLSession& session, URLSessionTask& task,
                                         const std::string& location) {}
  virtual void didCompleteWithError(URLSession& session, URLSessionTask& task,
                                    const os::ErrorPtr& error) {}
};

// ---- Session ---------------------------------------------------------------------

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  virtual ~URLSession() = default;
  static std::shared_ptr<URLSession> sharedSession();
  // Completions and delegate calls run on `delegateQueue`, or on a serial
  // queue of the session's own when null. Each completion runs exactly once.
  // The session holds its delegate until it is invalidated (and every task
  // of a finishTasksAndInvalidate() has completed). A session let go after
  // its invalidation, before its queue reported it, lets its delegate and
  // queue go with it (and reports nothing): work still waiting on the queue
  // never holds the session.
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      const URLSessionConfiguration& configuration, os::dispatch::QueuePtr delegateQueue = nullptr);
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      const URLSessionConfiguration& configuration, std::shared_ptr<URLSessionDelegate> delegate,
      os::dispatch::QueuePtr delegateQueue);

  virtual URLSessionDataTaskPtr dataTaskWithRequest(const URLRequest& request,
                                                    DataTaskCompletion completion);
  virtual URLSessionDataTaskPtr dataTaskWithRequest(const URLRequest& request);
  URLSessionDataTaskPtr dataTaskWithURL(const std::string& url, DataTaskCompletion completion);
  // Sends the file at `fileURL` (a path) as the body, opened when the task
  // starts as openUploadBodyFile() opens it; a file that cannot be read, or
  // is not a file of the app's own, fails the task with
  // kURLErrorFileDoesNotExist. A request's httpBodyFile, when set, is sent
  // instead and `fileURL` is not opened.
  virtual URLSessionUploadTaskPtr uploadTaskWithRequest(const URLRequest& request,
                                                        const std::string& fileURL,
                                                        DataTaskCompletion completion);
  virtual URLSessionUploadTaskPtr uploadTaskWithRequest(const URLRequest& request,
                                                        const std::string& fileURL);
  // Writes the body to a temporary file; a short write fails the task with
  // kURLErrorCannotWriteToFile.
  virtual URLSessionDownloadTaskPtr downloadTaskWithRequest(const URLRequest& request,
                                                            DownloadTaskCompletion completion);
  virtual URLSessionDownloadTaskPtr downloadTaskWithRequest(const URLRequest& request);
  virtual URLSessionDownloadTaskPtr downloadTaskWithURL(const std::string& url);

  virtual void finishTasksAndInvalidate();  // running tasks finish; new ones fail with -999
  virtual void invalidateAndCancel();       // running tasks cancelled
  virtual const URLSessionConfiguration& configuration() const;
  virtual std::shared_ptr<URLSessionDelegate> delegate() const;
  virtual os::dispatch::QueuePtr delegateQueue() const;
  std::string sessionDescription() const;
  void setSessionDescription(std::string description);

  // Internal: sessions are made by the factories above.
  struct State;
  explicit URLSession(std::shared_ptr<State> state);

 protected:
  // For a replacement session that implements every operation itself.
  URLSession() = default;

 private:
  std::shared_ptr<URLSessionDataTask::Core> newCore(const URLRequest& request);
  std::shared_ptr<State> s_;
  mutable std::mutex descriptionMu_;
  std::string sessionDescription_;
};

// Registers "NSURLSession" and "NSURLSessionConfiguration" with os::runtime
// (again on each call, restoring a removed class), so components can ask whether the system session
// is there. The configuration class answers "backgroundSessionConfigurationWithIdentifier:"
// (signature BackgroundConfigurationFactory) with none: nothing outlives the
// process here.
using BackgroundConfigurationFactory =
    std::optional<URLSessionConfiguration>(const std::string& identifier);
void registerRuntimeClasses();

}  // namespace os::net
