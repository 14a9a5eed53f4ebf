// ANSNetworkRetryHandler: decides after each upload attempt whether to try
// the package again (the kit framework's response policy), and how long to
// wait first (one back-off timer per package, kept for the handler's life);
// and answers server-trust challenges with the pinned roots.
//
// What a caller may rely on:
//  - At most `maxRetries` (10) retries per package: the verdict of a
//    retryable failure after that is "no retry" with the policy's error
//    (or -6 "FABNetworkError" when it has none).
//  - A package's wait base is fixed at its first retryable failure (the
//    "Retry-After" seconds then, at least 2).
//  - With the kit framework's debug flag set, challenges get the default
//    handling, which still checks chain and host name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "DurudirKit/ANSBackoffTimer.h"
#include "kit/FABCertificatePinner.h"
#include "os/foundation/Error.h"
#include "os/net/URLSession.h"

inline constexpr const char* kANSNetworkRetryHandlerIdentifierKey =
    "ANSNetworkRetryHandlerIdentifier";

class ANSNetworkRetryHandler {
 public:
  using Completion = std::function<void(bool retry, const os::ErrorPtr& error)>;
  ANSNetworkRetryHandler();
  void handleChallenge(const os::net::URLAuthenticationChallenge& challenge,
                       os::net::URLSession& session,
                       const os::net::ChallengeCompletion& completion);
  static double retryValueForResponse(const os::net::HTTPURLResponsePtr& response);
  static os::ErrorPtr errorWithCode(int64_t code, const std::string& identifier,
                                    const os::net::URLRequest& request,
                                    const os::ErrorPtr& handlerError);
  void handleCompletedRequest(const os::net::URLRequest& request,
                              const os::net::HTTPURLResponsePtr& response,
                              const std::string& identifier, const os::ErrorPtr& error,
                              const Completion& completion);
  void handleCompletedRequest(const os::net::URLRequest& request,
                              const os::net::HTTPURLResponsePtr& response,
                              const std::string& identifier, uint64_t maxRetries,
                              const os::ErrorPtr& error, const Completion& completion);
  std::shared_ptr<ANSBackoffTimer> timerForIdentifier(const std::string& identifier,
                                                      double initialRetryValue);
  const std::shared_ptr<FABCertificatePinner>& certPinner() const { return certPinner_; }

 private:
  std::shared_ptr<FABCertificatePinner> certPinner_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ANSBackoffTimer>> retryTimerMap_;
};
