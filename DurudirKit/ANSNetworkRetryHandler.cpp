/*
 * Turns the outcome of an upload attempt into a call of the caller's completion: at once for a
 * refusal, after the package's back-off interval for a retry. The kit's response policy gives the
 * verdict first, then the timer stored under the package's identifier supplies the wait and the
 * retry count. The map of timers is shared state guarded by mu_; the pinner is built once in the
 * constructor and answers challenges apart from all this.
 */
#include "DurudirKit/ANSNetworkRetryHandler.h"

#include "kit/FABNetworkClient.h"
#include "kit/FABNetworkResponseHandler.h"

namespace {
// The key under which Foundation's URL errors carry the failing URL.
constexpr const char* kFailingURLErrorKey = "NSErrorFailingURLKey";
}

ANSNetworkRetryHandler::ANSNetworkRetryHandler() {
  std::vector<os::security::CertificatePtr> certificates;
  for (const auto& der : FABPinnedCertificates()) {
    // Data that yields no certificate is skipped, and the pinner is built from the rest.
    if (auto c = FABCertificatePinner::createCertificationWithData(der.data(), der.size()))
      certificates.push_back(c);
  }
  certPinner_ = std::make_shared<FABCertificatePinner>(std::move(certificates));
}

void ANSNetworkRetryHandler::handleChallenge(const os::net::URLAuthenticationChallenge& challenge,
                                             os::net::URLSession& session,
                                             const os::net::ChallengeCompletion& completion) {
  if (kit::debugEnabled() || !certPinner_) {
    completion(os::net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    return;
  }
  certPinner_->handleChallenge(challenge, session, completion);
}

double ANSNetworkRetryHandler::retryValueForResponse(const os::net::HTTPURLResponsePtr& response) {
  return FABNetworkResponseHandler::retryValueForResponse(response);
}

os::ErrorPtr ANSNetworkRetryHandler::errorWithCode(int64_t code, const std::string& identifier,
                                                   const os::net::URLRequest& request,
                                                   const os::ErrorPtr& handlerError) {
  // The policy's own error wins, and code, identifier and URL are then dropped. Codes -6 and -7
  // therefore reach the caller only when the policy gave no error.
  if (handlerError) return handlerError;
  os::Dictionary info{
      {kANSNetworkRetryHandlerIdentifierKey, identifier.empty() ? "(null)" : identifier}};
  if (!request.url.empty()) info[kFailingURLErrorKey] = request.url;
  return os::makeError(kFABNetworkErrorDomain, code, std::move(info));
}

std::shared_ptr<ANSBackoffTimer> ANSNetworkRetryHandler::timerForIdentifier(
    const std::string& identifier, double initialRetryValue) {
  if (identifier.empty()) return nullptr;
  std::lock_guard lock(mu_);
  // Finding and filling the slot under one lock gives two threads with the same identifier the
  // same timer. The initial value counts only on creation: after a first call with 5, a later call
  // with 30 still gets the timer made with 5.
  auto& timer = retryTimerMap_[identifier];
  if (!timer) timer = std::make_shared<ANSBackoffTimer>(initialRetryValue);
  return timer;
}

void ANSNetworkRetryHandler::handleCompletedRequest(const os::net::URLRequest& request,
                                                    const os::net::HTTPURLResponsePtr& response,
                                                    const std::string& identifier,
                                                    const os::ErrorPtr& error,
                                                    const Completion& completion) {
  handleCompletedRequest(request, response, identifier, 10, error, completion);
}

void ANSNetworkRetryHandler::handleCompletedRequest(const os::net::URLRequest& request,
                                                    const os::net::HTTPURLResponsePtr& response,
                                                    const std::string& identifier,
                                                    uint64_t maxRetries, const os::ErrorPtr& error,
                                                    const Completion& completion) {
  bool retry = false;
  os::ErrorPtr verdictError;
  // The lambda writes to locals that are read right after this call, so the policy has to give its
  // verdict before it returns.
  FABNetworkResponseHandler::handleCompletedResponse(response, request, error,
                                                     [&](bool r, const os::ErrorPtr& e) {
                                                       retry = r;
                                                       verdictError = e;
                                                     });
  if (!retry) {
    completion(false, verdictError);
    return;
  }
  auto timer = timerForIdentifier(identifier, retryValueForResponse(response));
  // Null here means the identifier was empty: with no key there is no timer to count retries on.
  if (!timer) {
    completion(false, errorWithCode(-7, identifier, request, verdictError));
    return;
  }
  if (timer->retryCount() <= maxRetries) {
    // The block runs after this method has returned, so it captures the completion and the error
    // by value.
    timer->executeBlockAfterNextInterval(
        [completion, verdictError] { completion(true, verdictError); });
    return;
  }
  completion(false, errorWithCode(-6, identifier, request, verdictError));
}
