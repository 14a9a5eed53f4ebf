/*
 * Keeps one user's tokens and decides whether a fetch is answered from memory or by a backend
 * call. Fetches go through the serial queue: each task tests the held token and, if needed, calls
 * requestAccessToken, which stores what came back before reporting. The token fields have no lock
 * of their own, so they rely on all access staying on one work queue.
 */
#include "auth/FIRSecureTokenService.h"

#include "auth/FIRAuthBackend.h"
#include "auth/FIRSecureTokenRequest.h"
#include "auth/FIRSecureTokenResponse.h"
#include "os/dispatch/Dispatch.h"

FIRSecureTokenService::FIRSecureTokenService()
    : taskQueue_(std::make_shared<FIRAuthSerialTaskQueue>()) {}

FIRSecureTokenService::FIRSecureTokenService(FIRAuthRequestConfigurationPtr configuration,
                                             std::string authorizationCode)
    : taskQueue_(std::make_shared<FIRAuthSerialTaskQueue>()),
      authorizationCode_(std::move(authorizationCode)),
      requestConfiguration_(std::move(configuration)) {}

FIRSecureTokenService::FIRSecureTokenService(FIRAuthRequestConfigurationPtr configuration,
                                             std::string accessToken,
                                             std::optional<os::Date> accessTokenExpirationDate,
                                             std::string refreshToken)
    : taskQueue_(std::make_shared<FIRAuthSerialTaskQueue>()),
      accessToken_(std::move(accessToken)),
      requestConfiguration_(std::move(configuration)),
      refreshToken_(std::move(refreshToken)),
      accessTokenExpirationDate_(accessTokenExpirationDate) {}

// A missing expiry date counts as zero seconds left, so such a token is not valid. The comparison
// is strict: 301 seconds left passes, exactly 300 does not.
bool FIRSecureTokenService::hasValidAccessToken() const {
  if (accessToken_.empty()) return false;
  double remaining = accessTokenExpirationDate_
                         ? accessTokenExpirationDate_->secondsSince1970 - os::dispatch::now()
                         : 0;
  return remaining > kFiveMinutes;
}

void FIRSecureTokenService::fetchAccessTokenForcingRefresh(bool forceRefresh,
                                                           FIRFetchAccessTokenCallback callback) {
  // The captured pointer keeps the service alive while the task waits; the service must therefore
  // be owned by a shared_ptr.
  auto self = shared_from_this();
  taskQueue_->enqueueTask([self, forceRefresh, callback = std::move(callback)](
                              FIRAuthSerialTaskCompletionBlock complete) {
    // The test runs inside the task, not when the fetch is queued, so it sees tokens stored by the
    // fetch before it.
    if (!forceRefresh && self->hasValidAccessToken()) {
      complete();
      callback(self->accessToken_, nullptr, false);
      return;
    }
    self->requestAccessToken([complete, callback](const std::optional<std::string>& token,
                                                  const os::ErrorPtr& error, bool updated) {
      // The task is completed before the callback runs, so releasing the queue does not depend on
      // what the callback does.
      complete();
      callback(token, error, updated);
    });
  });
}

// A held refresh token wins over the authorization code. A service made from a code therefore uses
// the code until an answer brings a refresh token, and refreshes with that afterwards.
void FIRSecureTokenService::requestAccessToken(FIRFetchAccessTokenCallback callback) {
  std::shared_ptr<FIRSecureTokenRequest> request =
      !refreshToken_.empty()
          ? FIRSecureTokenRequest::refreshRequestWithRefreshToken(refreshToken_,
                                                                  requestConfiguration_)
          : FIRSecureTokenRequest::authCodeRequestWithCode(
                authorizationCode_.empty() ? std::nullopt
                                           : std::optional<std::string>(authorizationCode_),
                requestConfiguration_);
  auto self = shared_from_this();
  FIRAuthBackend::secureToken(request, [self, callback](
                                           std::shared_ptr<FIRSecureTokenResponse> response,
                                           os::ErrorPtr error) {
    bool updated = false;
    std::optional<std::string> token;
    if (response) {
      token = response->accessToken();
      // The two tokens are compared separately. Holding A and R1, an answer with A and R2 stores
      // R2, reports updated as true and leaves the expiry date of A as it was.
      if (!response->accessToken().empty() && response->accessToken() != self->accessToken_) {
        self->accessToken_ = response->accessToken();
        self->accessTokenExpirationDate_ = response->approximateExpirationDate();
        updated = true;
      }
      if (!response->refreshToken().empty() && response->refreshToken() != self->refreshToken_) {
        self->refreshToken_ = response->refreshToken();
        updated = true;
      }
    }
    // Without a response the token is still nullopt and updated is false, so the held tokens stay
    // untouched and the error passes through.
    callback(token, error, updated);
  });
}

os::ArchiveNode FIRSecureTokenService::encodeWithCoder() const {
  using os::ArchiveNode;
  ArchiveNode node = ArchiveNode::object(kFIRSecureTokenServiceClassName);
  node.members["APIKey"] = requestConfiguration_
                               ? ArchiveNode::of(os::Value(requestConfiguration_->APIKey()))
                               : ArchiveNode::null();
  // Written even when empty, unlike the access token, because initWithCoder returns null if this
  // value is absent.
  node.members["refreshToken"] = ArchiveNode::of(os::Value(refreshToken_));
  node.members["accessToken"] =
      accessToken_.empty() ? ArchiveNode::null() : ArchiveNode::of(os::Value(accessToken_));
  node.members["accessTokenExpirationDate"] =
      accessTokenExpirationDate_ ? ArchiveNode::of(os::Value(*accessTokenExpirationDate_))
                                 : ArchiveNode::null();
  return node;
}

std::shared_ptr<FIRSecureTokenService> FIRSecureTokenService::initWithCoder(
    const os::ArchiveNode& coder) {
  auto refreshToken = coder.string("refreshToken");
  if (!refreshToken) return nullptr;
  // The default constructor supplies the task queue that fetches need. The archived "APIKey" is
  // not read back, so the owner must call setRequestConfiguration before a fetch has to go to the
  // backend.
  auto service = std::make_shared<FIRSecureTokenService>();
  service->refreshToken_ = *refreshToken;
  service->accessToken_ = coder.string("accessToken").value_or("");
  service->accessTokenExpirationDate_ = coder.date("accessTokenExpirationDate");
  return service;
}
