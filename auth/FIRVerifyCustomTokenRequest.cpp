/*
 * Builds the "verifyCustomToken" body from the server-signed token and the flag asking for a token
 * pair.
 */
#include "auth/FIRVerifyCustomTokenRequest.h"

#include "auth/detail/RequestBody.h"

FIRVerifyCustomTokenRequest::FIRVerifyCustomTokenRequest(
    std::string token, FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("verifyCustomToken", std::move(configuration)),
      token_(std::move(token)) {}

std::optional<os::Value> FIRVerifyCustomTokenRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  // Written without a check, so an empty token is sent too.
  body.always("token", token_);
  body.trueWhen("returnSecureToken", returnSecureToken);
  return body.value();
}
