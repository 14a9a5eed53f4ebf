/*
 * Describes one call to the token endpoint, for either a refresh token or an authorization code.
 * The two factories fix the grant type and fill only the matching field, and the body is built
 * from those fields on request. The host is shared by all requests and read under a mutex each
 * time a URL is built, so setHost also affects requests that already exist.
 */
#include "auth/FIRSecureTokenRequest.h"

#include <mutex>

#include "auth/detail/RequestBody.h"

namespace {
std::mutex gTokenHostMu;
std::string& tokenHostSlot() {
  // The string is allocated once and not freed, so code that runs during process exit can still
  // read the host.
  static std::string& host = *new std::string(FIRSecureTokenRequest::kDefaultHost);
  return host;
}
}  // namespace

FIRSecureTokenRequest::FIRSecureTokenRequest(FIRSecureTokenRequestGrantType grantType,
                                             std::optional<std::string> scope,
                                             std::optional<std::string> refreshToken,
                                             std::optional<std::string> code,
                                             FIRAuthRequestConfigurationPtr configuration)
    : configuration_(std::move(configuration)),
      grantType_(grantType),
      scope_(std::move(scope)),
      refreshToken_(std::move(refreshToken)),
      code_(std::move(code)) {
  // The configuration argument has been moved from by now, so the member is read instead. With a
  // null configuration the key stays empty and requestURL ends in "key=".
  if (configuration_) APIKey_ = configuration_->APIKey();
}

std::shared_ptr<FIRSecureTokenRequest> FIRSecureTokenRequest::authCodeRequestWithCode(
    std::optional<std::string> code, FIRAuthRequestConfigurationPtr configuration) {
  return std::make_shared<FIRSecureTokenRequest>(FIRSecureTokenRequestGrantTypeAuthorizationCode,
                                                 std::nullopt, std::nullopt, std::move(code),
                                                 std::move(configuration));
}

std::shared_ptr<FIRSecureTokenRequest> FIRSecureTokenRequest::refreshRequestWithRefreshToken(
    std::optional<std::string> refreshToken, FIRAuthRequestConfigurationPtr configuration) {
  return std::make_shared<FIRSecureTokenRequest>(FIRSecureTokenRequestGrantTypeRefreshToken,
                                                 std::nullopt, std::move(refreshToken),
                                                 std::nullopt, std::move(configuration));
}

// Every value other than the refresh type maps to "authorization_code".
const char* FIRSecureTokenRequest::grantTypeStringWithGrantType(FIRSecureTokenRequestGrantType t) {
  return t == FIRSecureTokenRequestGrantTypeRefreshToken ? "refresh_token" : "authorization_code";
}

std::string FIRSecureTokenRequest::requestURL() const {
  return "https://" + host() + "/v1/token?key=" + APIKey_;
}

std::optional<os::Value> FIRSecureTokenRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.always("grantType", grantTypeStringWithGrantType(grantType_));
  body.whenSet("scope", scope_);
  body.whenSet("refreshToken", refreshToken_);
  body.whenSet("code", code_);
  return body.value();
}

std::string FIRSecureTokenRequest::host() {
  std::lock_guard<std::mutex> lock(gTokenHostMu);
  // The returned copy is made while the lock is still held, so a concurrent setHost cannot change
  // it.
  return tokenHostSlot();
}

void FIRSecureTokenRequest::setHost(std::string host) {
  std::lock_guard<std::mutex> lock(gTokenHostMu);
  tokenHostSlot() = std::move(host);
}
