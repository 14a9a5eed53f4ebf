// FABNetworkClient: runs data and download requests with retries on a
// CLSURLSession, and pins TLS servers to the given roots.
//
// What a caller may rely on:
//  - Every request completes exactly once through its completion, with the
//    data (or file location), the response and the verdict's error.
//  - A retryable failure is tried again after jitter x base ^ attempt
//    seconds on the clock (base: "Retry-After", at least 2; one wait is at
//    most a day), up to the retry limit; then error -6.
//  - After invalidateAndCancel() nothing is retried: a request in flight (or
//    waiting for its retry) completes once with the cancel error, and new
//    requests fail at once with -3.
//  - With pinned certificates, a server is trusted only when its chain (and
//    host name) checks out against those roots alone. With none given, or
//    while the kit's debug flag is set, the system's default handling
//    applies: it still checks chain and host name.
//  - Completions run on the given delegate queue (else the session's own).
//  - A request whose body is a file (httpBodyStreamFile) has it opened once,
//    at the start (os::net::openUploadBodyFile), and every retry sends the
//    bytes read through that descriptor. A file that is not one of the
//    app's own completes at once with that error (kURLErrorFileDoesNotExist
//    naming the path and what stands there), untried and not retried.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kit/FABCertificatePinner.h"
#include "os/dispatch/Dispatch.h"
#include "os/net/URLSession.h"

namespace kit {
// The kit framework's debug flag (Dezudo.debug): also switches pinning off.
bool debugEnabled();
void setDebugEnabled(bool enabled);
}  // namespace kit

class FABNetworkClient : public std::enable_shared_from_this<FABNetworkClient> {
 public:
  using DataCompletion = os::net::DataTaskCompletion;
  using DownloadCompletion = os::net::DownloadTaskCompletion;

  static std::shared_ptr<FABNetworkClient> make();
  static std::shared_ptr<FABNetworkClient> makeWithQueue(os::dispatch::QueuePtr queue);
  static std::shared_ptr<FABNetworkClient> makeWithQueue(
      os::dispatch::QueuePtr queue, std::optional<std::vector<os::Data>> pinnedCertificates);
  // nullptr when no session can be made.
  static std::shared_ptr<FABNetworkClient> makeWithSessionConfiguration(
      const std::optional<os::net::URLSessionConfiguration>& configuration,
      os::dispatch::QueuePtr queue, std::optional<std::vector<os::Data>> pinnedCertificates);
  ~FABNetworkClient();

  void startDataTaskWithRequest(const os::net::URLRequest& request, DataCompletion completion);
  void startDataTaskWithRequest(const os::net::URLRequest& request, uint64_t retryLimit,
                                DataCompletion completion);
  void startDataTaskWithRequest(const os::net::URLRequest& request, uint64_t retryLimit,
                                uint64_t tries, DataCompletion completion);
  void startDownloadTaskWithRequest(const os::net::URLRequest& request,
                                    DownloadCompletion completion);
  void startDownloadTaskWithRequest(const os::net::URLRequest& request, uint64_t retryLimit,
                                    DownloadCompletion completion);
  void startDownloadTaskWithRequest(const os::net::URLRequest& request, uint64_t retryLimit,
                                    uint64_t tries, DownloadCompletion completion);

  double computeDelayForResponse(const os::net::HTTPURLResponsePtr& response,
                                 uint64_t retryCount) const;
  // Off by default: the jitter may then shorten a wait by up to a tenth.
  // When on, a wait never ends before the response's "Retry-After".
  void setWaitsAtLeastRetryAfter(bool on) { waitsAtLeastRetryAfter_.store(on); }
  double generateRandomJitter() const;
  static double randomDoubleWithMin(double min, double max);
  void runAfterRetryValueFromResponse(const os::net::HTTPURLResponsePtr& response,
                                      uint64_t attempts, os::dispatch::Block block);
  void runAfterRetryValueFromResponse(const os::net::HTTPURLResponsePtr& response,
                                      uint64_t attempts, const os::dispatch::QueuePtr& queue,
                                      os::dispatch::Block block);

  void invalidateAndCancel();
  const std::shared_ptr<os::net::URLSession>& session() const { return session_; }
  const std::shared_ptr<FABCertificatePinner>& certPinner() const { return certPinner_; }

  // For the session delegate.
  void didReceiveChallenge(os::net::URLSession& session,
                           const os::net::URLAuthenticationChallenge& challenge,
                           const os::net::ChallengeCompletion& completion);

  FABNetworkClient() = default;

 private:
  void start(bool download, const os::net::URLRequest& request, uint64_t retryLimit, uint64_t tries,
             DataCompletion completion);
  void handle(bool download, const os::net::URLRequest& request, uint64_t retryLimit,
              uint64_t tries, const DataCompletion& completion, std::string payload,
              const os::net::HTTPURLResponsePtr& response, const os::ErrorPtr& error);

  std::shared_ptr<FABCertificatePinner> certPinner_;
  std::shared_ptr<os::net::URLSession> session_;
  std::atomic<bool> invalidated_{false};
  std::atomic<bool> waitsAtLeastRetryAfter_{false};
};
