/*
 * Builds the body of an account lookup from the ID token alone. The error parameter is unused,
 * since building this body has no failure path of its own.
 */
#include "auth/FIRGetAccountInfoRequest.h"

#include "auth/detail/RequestBody.h"

FIRGetAccountInfoRequest::FIRGetAccountInfoRequest(std::string accessToken,
                                                   FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("getAccountInfo", std::move(configuration)),
      accessToken_(std::move(accessToken)) {}

std::optional<os::Value> FIRGetAccountInfoRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.always("idToken", accessToken_);
  return body.value();
}
