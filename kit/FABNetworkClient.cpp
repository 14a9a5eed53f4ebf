/*
 * Runs data and download requests on one URL session and repeats those that the response handler
 * says to retry. Each request goes through start(), the session's callback and handle(), which
 * either calls the caller's completion or waits and goes back to start() with the try count raised
 * by one. Callbacks and waiting retries hold the client weakly, so pending work does not keep it
 * alive. The invalidated flag, shared by all of these steps, stops new tasks and further retries.
 */
#include "kit/FABNetworkClient.h"

#include <algorithm>
#include <cmath>

#include "kit/CLSURLSession.h"
#include "kit/FABLog.h"
#include "kit/FABNetworkResponseHandler.h"

namespace kit {
namespace {
// One flag for the whole process, atomic because it may be set on one thread while another is
// logging or answering a challenge.
std::atomic<bool> debugFlag{false};
}
bool debugEnabled() {
  return debugFlag.load();
}
void setDebugEnabled(bool enabled) {
  debugFlag.store(enabled);
}
}  // namespace kit

namespace {

// One wait is capped before it becomes nanoseconds: a server's huge
// "Retry-After" must not overflow the conversion (or park a request for
// years).
constexpr double kMaxRetryWaitSeconds = 24 * 3600;

// The session's delegate: holds the client weakly, so the session (which
// keeps its delegate until invalidated) does not keep the client alive.
class ClientSessionDelegate : public os::net::URLSessionDelegate {
 public:
  explicit ClientSessionDelegate(std::weak_ptr<FABNetworkClient> client)
      : client_(std::move(client)) {}
  void didReceiveChallenge(os::net::URLSession& session,
                           const os::net::URLAuthenticationChallenge& challenge,
                           os::net::ChallengeCompletion completion) override {
    if (auto client = client_.lock()) {
      client->didReceiveChallenge(session, challenge, completion);
    } else {
      // The challenge must be answered even when the client is gone, or the connection would keep
      // waiting for its completion.
      completion(os::net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    }
  }

 private:
  std::weak_ptr<FABNetworkClient> client_;
};

}  // namespace

std::shared_ptr<FABNetworkClient> FABNetworkClient::make() {
  return makeWithQueue(nullptr);
}

std::shared_ptr<FABNetworkClient> FABNetworkClient::makeWithQueue(os::dispatch::QueuePtr queue) {
  return makeWithQueue(std::move(queue), std::nullopt);
}

std::shared_ptr<FABNetworkClient> FABNetworkClient::makeWithQueue(
    os::dispatch::QueuePtr queue, std::optional<std::vector<os::Data>> pinnedCertificates) {
  return makeWithSessionConfiguration(CLSURLSessionConfiguration::defaultSessionConfiguration(),
                                      std::move(queue), std::move(pinnedCertificates));
}

std::shared_ptr<FABNetworkClient> FABNetworkClient::makeWithSessionConfiguration(
    const std::optional<os::net::URLSessionConfiguration>& configuration,
    os::dispatch::QueuePtr queue, std::optional<std::vector<os::Data>> pinnedCertificates) {
  // The client has to be owned by a shared_ptr before the session is made, because the delegate
  // needs a weak pointer to it.
  auto client = std::make_shared<FABNetworkClient>();
  if (pinnedCertificates) {
    std::vector<os::security::CertificatePtr> certificates;
    for (const auto& der : *pinnedCertificates) {
      // Data that does not yield a certificate is skipped. The pinner is made even if none is
      // left, so a given but empty list is not the same as nullopt, which leaves certPinner_ null
      // and challenges to the default handling.
      if (auto cert = FABCertificatePinner::createCertificationWithData(der.data(), der.size())) {
        certificates.push_back(cert);
      }
    }
    client->certPinner_ = std::make_shared<FABCertificatePinner>(std::move(certificates));
  }
  client->session_ = CLSURLSession::sessionWithConfiguration(
      configuration, std::make_shared<ClientSessionDelegate>(client), std::move(queue));
  // The client is dropped here if no session could be made, so its destructor must cope with a
  // null session_.
  if (!client->session_) return nullptr;
  return client;
}

FABNetworkClient::~FABNetworkClient() {
  // Tasks already running may still finish. Their callbacks then find the client gone and hand the
  // result straight to the caller, without a retry.
  if (session_) session_->finishTasksAndInvalidate();
}

void FABNetworkClient::startDataTaskWithRequest(const os::net::URLRequest& request,
                                                DataCompletion completion) {
  // The limit counts retries, not requests: 10 allows the first request and up to ten more.
  startDataTaskWithRequest(request, 10, std::move(completion));
}

void FABNetworkClient::startDataTaskWithRequest(const os::net::URLRequest& request,
                                                uint64_t retryLimit, DataCompletion completion) {
  startDataTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void FABNetworkClient::startDataTaskWithRequest(const os::net::URLRequest& request,
                                                uint64_t retryLimit, uint64_t tries,
                                                DataCompletion completion) {
  // Data and download requests share one path from here on; the flag picks the kind of task, again
  // on every retry.
  start(false, request, retryLimit, tries, std::move(completion));
}

void FABNetworkClient::startDownloadTaskWithRequest(const os::net::URLRequest& request,
                                                    DownloadCompletion completion) {
  startDownloadTaskWithRequest(request, 10, std::move(completion));
}

void FABNetworkClient::startDownloadTaskWithRequest(const os::net::URLRequest& request,
                                                    uint64_t retryLimit,
                                                    DownloadCompletion completion) {
  startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void FABNetworkClient::startDownloadTaskWithRequest(const os::net::URLRequest& request,
                                                    uint64_t retryLimit, uint64_t tries,
                                                    DownloadCompletion completion) {
  start(true, request, retryLimit, tries, std::move(completion));
}

void FABNetworkClient::start(bool download, const os::net::URLRequest& given, uint64_t retryLimit,
                             uint64_t tries, DataCompletion completion) {
  // On this path, and on the other early returns below, the completion runs before start()
  // returns, so a caller must not hold a lock that its completion takes too.
  if (invalidated_.load()) {
    completion({}, nullptr,
               FABNetworkResponseHandler::errorForCode(FABNetworkErrorTaskCreation, {}));
    return;
  }
  // The copy can be given its open body file, and it is this copy that the callback and every
  // retry carry. A retry thus finds httpBodyFile set and skips the opening.
  os::net::URLRequest request = given;
  if (!request.httpBodyStreamFile.empty() && !request.httpBodyFile) {
    // Opened once, here: every retry sends the bytes of the file checked
    // now, whatever its path names by then. A file that is not ours will
    // not become ours by waiting, so it is not retried.
    os::ErrorPtr error;
    request.httpBodyFile =
        os::net::openUploadBodyFile(request.httpBodyStreamFile, request.url, &error);
    if (!request.httpBodyFile) {
      FABLog("Unable to start the request: " +
             error->userInfo.at(os::kLocalizedFailureReasonKey).asString(""));
      completion({}, nullptr, error);
      return;
    }
  }
  std::weak_ptr<FABNetworkClient> weak = weak_from_this();
  // The callback owns copies of all it needs, since start() has returned by the time a task ends.
  // It takes the client weakly, so a slow request does not prolong the client's life.
  auto onDone = [weak, download, request, retryLimit, tries, completion](
                    std::string payload, os::net::HTTPURLResponsePtr response, os::ErrorPtr error) {
    if (auto self = weak.lock()) {
      self->handle(download, request, retryLimit, tries, completion, std::move(payload), response,
                   error);
    } else {
      // With the client gone, the caller gets the session's own result: the response handler does
      // not judge it, and nothing is repeated.
      completion(std::move(payload), response, error);
    }
  };
  os::net::URLSessionTaskPtr task;
  if (download) {
    task = session_->downloadTaskWithRequest(request, onDone);
  } else {
    task = session_->dataTaskWithRequest(request, onDone);
  }
  if (!task) {
    completion({}, nullptr,
               FABNetworkResponseHandler::errorForCode(FABNetworkErrorTaskCreation, {}));
    return;
  }
  // Tasks are created suspended; without this call the request would not be sent and the
  // completion would not come.
  task->resume();
}

void FABNetworkClient::handle(bool download, const os::net::URLRequest& request,
                              uint64_t retryLimit, uint64_t tries, const DataCompletion& completion,
                              std::string payload, const os::net::HTTPURLResponsePtr& response,
                              const os::ErrorPtr& error) {
  // Our own invalidateAndCancel() ends the request: no retry of the cancel
  // it caused.
  if (invalidated_.load() && error) {
    completion({}, nullptr, error);
    return;
  }
  // A response that arrives without an error is judged here even after invalidation; if it asks
  // for a retry, the wait ends in a cancelled error. The block below captures by reference and
  // moves the payload out, so it may run only while this call lasts, and pass on a final result
  // once.
  FABNetworkResponseHandler::handleCompletedResponse(
      response, request, error, [&](bool retry, const os::ErrorPtr& verdict) {
        if (!retry) {
          completion(std::move(payload), response, verdict);
          return;
        }
        // With a limit of 1, try 0 fails and is repeated as try 1; if that fails too, 1 >= 1 ends
        // it after two requests. The caller then gets the limit error in place of the last
        // response and payload.
        if (tries >= retryLimit) {
          completion({}, nullptr,
                     FABNetworkResponseHandler::errorForCode(
                         FABNetworkErrorRetryLimit,
                         {{"retryLimit", static_cast<uint64_t>(retryLimit)},
                          {os::net::kURLErrorFailingURLStringErrorKey, request.url}}));
          return;
        }
        std::weak_ptr<FABNetworkClient> weak = weak_from_this();
        // This block outlives handle(), so unlike the one around it, it captures by value.
        runAfterRetryValueFromResponse(
            response, tries, [weak, download, request, retryLimit, tries, completion] {
              auto self = weak.lock();
              // The client may have been destroyed or invalidated during the wait, which can last
              // up to a day. The caller still gets its completion, as a cancelled request.
              if (!self || self->invalidated_.load()) {
                completion({}, nullptr,
                           os::net::makeURLError(os::net::kURLErrorCancelled, request.url));
                return;
              }
              self->start(download, request, retryLimit, tries + 1, completion);
            });
      });
}

double FABNetworkClient::computeDelayForResponse(const os::net::HTTPURLResponsePtr& response,
                                                 uint64_t retryCount) const {
  const double retryAfter = FABNetworkResponseHandler::retryValueForResponse(response);
  // The base is never below 2, so the waits grow from try to try even when the server names a
  // short time or none.
  const double base = std::max(2.0, retryAfter);
  // Tries 0 and 1 both use exponent 1. With base 2 the waits are about 2, 2, 4 and 8 seconds for
  // tries 0 to 3, before the jitter of roughly a tenth either way. With a Retry-After of 30, try 2
  // waits about 900 seconds.
  const double exponent = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
  double delay = generateRandomJitter() * std::pow(base, exponent);
  // Jitter can pull the wait below what the server asked for: 30 seconds may become 27. With this
  // setting on and the header present, it is raised back to 30.
  if (waitsAtLeastRetryAfter_.load() &&
      FABNetworkResponseHandler::headerForResponse(response, "Retry-After"))
    delay = std::max(delay, retryAfter);
  // The cap comes last and so also limits a Retry-After longer than a day. With base 30, try 4
  // would give about 810000 seconds and waits 86400 instead; a power too large for a double takes
  // the cap as well.
  return std::isfinite(delay) ? std::min(delay, kMaxRetryWaitSeconds) : kMaxRetryWaitSeconds;
}

double FABNetworkClient::generateRandomJitter() const {
  return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

double FABNetworkClient::randomDoubleWithMin(double min, double max) {
  // Uniform in [0, 1) from the clock's random source (scripted in tests).
  const double unit = static_cast<double>(os::dispatch::random64() >> 11) * 0x1.0p-53;
  // The shift keeps 53 bits, as many as a double holds exactly, so unit stays below 1. A unit of
  // 0.5 gives the middle of the range, about 1.0 for the jitter.
  return min + (max - min) * unit;
}

void FABNetworkClient::runAfterRetryValueFromResponse(const os::net::HTTPURLResponsePtr& response,
                                                      uint64_t attempts,
                                                      os::dispatch::Block block) {
  runAfterRetryValueFromResponse(response, attempts, os::dispatch::Queue::global(),
                                 std::move(block));
}

void FABNetworkClient::runAfterRetryValueFromResponse(const os::net::HTTPURLResponsePtr& response,
                                                      uint64_t attempts,
                                                      const os::dispatch::QueuePtr& queue,
                                                      os::dispatch::Block block) {
  // The delay is computed once, when the retry is queued; changing the waiting rule later does not
  // move a retry already waiting.
  queue->after(computeDelayForResponse(response, attempts), std::move(block));
}

void FABNetworkClient::invalidateAndCancel() {
  // The flag must be set before the session cancels: the cancelled tasks report errors, and
  // handle() tells by the flag that they are not to be retried.
  invalidated_.store(true);
  session_->invalidateAndCancel();
}

void FABNetworkClient::didReceiveChallenge(os::net::URLSession& session,
                                           const os::net::URLAuthenticationChallenge& challenge,
                                           const os::net::ChallengeCompletion& completion) {
  // The default handling applies while the debug flag is set or when the client was made without
  // pinned certificates. The flag is read at each challenge, so a change takes effect from the
  // next one.
  if (kit::debugEnabled() || !certPinner_) {
    completion(os::net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    return;
  }
  certPinner_->handleChallenge(challenge, session, completion);
}
