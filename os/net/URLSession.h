// os::net::URLSession: the platform's URL session with data tasks, over
// HTTP and HTTPS.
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
//  - TLS peers are always verified (chain and host name) against the system's
//    trusted certificates plus the configuration's extraCAFile.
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"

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
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
};

// An NSURLErrorDomain error with the platform's description for `code`.
os::ErrorPtr makeURLError(int64_t code, const std::string& failingURL,
                          const std::string& reason = {});

struct URLRequest {
  std::string url;
  std::string httpMethod = "GET";
  std::vector<std::pair<std::string, std::string>> allHTTPHeaderFields;
  std::string httpBody;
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
};

// data: the body (possibly empty) when the server answered, whatever the
// status; response non-null then. On failure: error non-null, response null.
using DataTaskCompletion =
    std::function<void(std::string data, HTTPURLResponsePtr response, os::ErrorPtr error)>;

class URLSessionDataTask {
 public:
  enum class State { Running, Suspended, Canceling, Completed };
  void resume();  // starts a suspended task (tasks start suspended)
  void cancel();  // completion gets kURLErrorCancelled unless already done
  State state() const;
  uint64_t taskIdentifier() const;
  const URLRequest& originalRequest() const;

  // Internal: tasks are made by URLSession.
  struct Core;
  explicit URLSessionDataTask(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};
using URLSessionDataTaskPtr = std::shared_ptr<URLSessionDataTask>;

class URLSession {
 public:
  static std::shared_ptr<URLSession> sharedSession();
  // Completions run on `delegateQueue`, or on a serial queue of the session's
  // own when null. Each completion runs exactly once.
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      const URLSessionConfiguration& configuration, os::dispatch::QueuePtr delegateQueue = nullptr);
  URLSessionDataTaskPtr dataTaskWithRequest(const URLRequest& request,
                                            DataTaskCompletion completion);
  URLSessionDataTaskPtr dataTaskWithURL(const std::string& url, DataTaskCompletion completion);
  void finishTasksAndInvalidate();  // running tasks finish; new tasks fail with -999
  void invalidateAndCancel();       // running tasks cancelled
  const URLSessionConfiguration& configuration() const;

  // Internal: sessions are made by the factories above.
  struct State;
  explicit URLSession(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> s_;
};

}  // namespace os::net
