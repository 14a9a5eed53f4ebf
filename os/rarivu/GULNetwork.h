// GULNetwork: the utility library's HTTP client, over libcurl.
//
// What a caller may rely on:
//  - postURL()/getURL() return at once with the request's session
//    identifier; the request runs on the client's own worker thread, one
//    request at a time in the order they were made. So at most one upload is
//    on the wire at any moment.
//  - No session can be made for a URL that is not http(s) or names no host,
//    nor once the client is being destroyed: the identifier is then empty and
//    the completion handler is never called (not even later).
//  - Otherwise the completion handler is called exactly once per request, on
//    the queue given with the request: with the response (status code and
//    headers) and body when the server answered, whatever the status (a 500
//    is an answer, not an error); with an error and no response when it did
//    not (network switched off, connection refused or dropped, TLS failure,
//    time-out, an unresolvable host, or the client being destroyed first).
//  - Host names go through os::net::Resolver's hosts-file override (the
//    connection goes to the overriding address, TLS still checks the name of
//    the URL); "invalid" names never resolve.
//  - hasUploadInProgress() is true from postURL() until just before that
//    upload's completion is queued, so a completion that starts the next
//    upload sees it false.
//  - TLS peers are always verified against the system's trust store plus, when
//    set, the certificates of trustedCertificatesFile() (by default the file
//    named by the environment variable MORVI_EXTRA_CA_FILE). There is no way
//    to switch verification off.
//  - Redirects are not followed; only http and https are spoken.
//  - Reachability comes from GULReachabilityChecker: isNetworkConnected()
//    answers it, and every change is passed to the reachability delegate (held
//    weakly), on the thread that flipped the switch.
//  - usingBackgroundSession is accepted for the callers' sake; this platform
//    has no background transfer service, so it changes nothing.
//  - Its log lines go to the logger delegate (held weakly), on the thread
//    that made them (the caller's for a refused URL, the worker's for a
//    failed request): an error line when no session can be made for a URL, a
//    warning when a request gets no answer (its error code as the context),
//    and, only in debug mode, a debug line for each request sent and each
//    answer (its status as the context). Without a delegate nothing is
//    logged. Lines never hold the URL, headers or bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

inline constexpr const char* kGULNetworkErrorDomain = "GULNetworkErrorDomain";
enum GULNetworkErrorCode : int64_t {
  kGULNetworkErrorCodeUnknown = 0,
  kGULNetworkErrorCodeInvalidURL = 1,
  kGULNetworkErrorCodeNotReachable = 2,
  kGULNetworkErrorCodeRequestFailed = 3,
  kGULNetworkErrorCodeTimedOut = 4,
  kGULNetworkErrorCodeCancelled = 5,
};
// The HTTP statuses callers tell apart. 503 is the server saying it is
// unavailable and 429 that it cannot accept traffic now: callers back off.
enum GULNetworkHTTPStatus : long {
  kGULNetworkHTTPStatusOK = 200,
  kGULNetworkHTTPStatusNoContent = 204,
  kGULNetworkHTTPStatusCodeNotModified = 304,
  kGULNetworkHTTPStatusCodeNotFound = 404,
  kGULNetworkHTTPStatusCodeCannotAcceptTraffic = 429,
  kGULNetworkHTTPStatusCodeUnavailable = 503,
};

// User-info key carrying the URL of a failed request.
inline constexpr const char* kGULNetworkFailingURLKey = "NSErrorFailingURLStringKey";

struct GULNetworkResponse {
  long statusCode = 0;
  // Response header fields, names in lower case.
  std::map<std::string, std::string> headers;
};

class GULNetworkReachabilityDelegate {
 public:
  virtual ~GULNetworkReachabilityDelegate() = default;
  virtual void reachabilityDidChange() = 0;
};

// Levels of the library's log lines (those of the utility logger).
enum GULNetworkLogLevel : int {
  kGULNetworkLogLevelError = 3,
  kGULNetworkLogLevelWarning = 4,
  kGULNetworkLogLevelNotice = 5,
  kGULNetworkLogLevelInfo = 6,
  kGULNetworkLogLevelDebug = 7,
};
// Message codes of the library's log lines.
enum GULNetworkMessageCode : int64_t {
  kGULNetworkMessageCodeNoSession = 900001,
  kGULNetworkMessageCodeRequestFailed = 900002,
  kGULNetworkMessageCodeRequestSent = 900003,
  kGULNetworkMessageCodeResponseReceived = 900004,
};

// Receives the library's log lines: with no context, with one (a null
// value is none) or with several.
class GULNetworkLoggerDelegate {
 public:
  virtual ~GULNetworkLoggerDelegate() = default;
  virtual void GULNetwork_logWithLevel(int level, int64_t messageCode,
                                       const std::string& message) = 0;
  virtual void GULNetwork_logWithLevel(int level, int64_t messageCode, const std::string& message,
                                       const os::Value& context) = 0;
  virtual void GULNetwork_logWithLevel(int level, int64_t messageCode, const std::string& message,
                                       const os::Array& contexts) = 0;
};

class GULNetwork {
 public:
  using Headers = std::map<std::string, std::string>;
  using CompletionHandler = std::function<void(std::shared_ptr<const GULNetworkResponse> response,
                                               os::Data data, os::ErrorPtr error)>;

  GULNetwork();
  // Outstanding requests complete with kGULNetworkErrorCodeCancelled.
  ~GULNetwork();
  GULNetwork(const GULNetwork&) = delete;
  GULNetwork& operator=(const GULNetwork&) = delete;

  // POSTs `payload` to `url`. `headers` are added to the request; without a
  // "Content-Type" the body goes as "application/octet-stream". Answers the
  // session identifier, empty when no session could be made.
  std::string postURL(const std::string& url, os::Data payload, os::dispatch::QueuePtr queue,
                      bool usingBackgroundSession, CompletionHandler handler, Headers headers = {});
  std::string getURL(const std::string& url, Headers headers, os::dispatch::QueuePtr queue,
                     bool usingBackgroundSession, CompletionHandler handler);

  bool isNetworkConnected() const;

  // The identifiers of this library's background sessions begin with this.
  static constexpr const char* kBackgroundSessionIdentifierPrefix =
      "com.rarivu.network.background-session";
  // Takes over the events of a background session that belongs to this
  // library: answers true and calls `completionHandler` once (this platform
  // has no background transfers, so nothing is pending). A session of anyone
  // else answers false and the handler is not called.
  static bool handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                    std::function<void()> completionHandler);
  bool hasUploadInProgress() const;

  void setReachabilityDelegate(std::weak_ptr<GULNetworkReachabilityDelegate> delegate);
  std::shared_ptr<GULNetworkReachabilityDelegate> reachabilityDelegate() const;

  void setLoggerDelegate(std::weak_ptr<GULNetworkLoggerDelegate> delegate);
  std::shared_ptr<GULNetworkLoggerDelegate> loggerDelegate() const;
  void setIsDebugModeEnabled(bool enabled);
  bool isDebugModeEnabled() const;

  // Seconds a request may take as a whole (default 60). Real time: the
  // network does not run on the dispatch clock.
  void setTimeoutInterval(double seconds);
  double timeoutInterval() const;
  // A PEM file of certificates trusted in addition to the system's (a private
  // CA, the local stand-ins' certificate); empty for none. A file that cannot
  // be read fails every https request. Starts as MORVI_EXTRA_CA_FILE.
  void setTrustedCertificatesFile(std::string path);
  std::string trustedCertificatesFile() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};
