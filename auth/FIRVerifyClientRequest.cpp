/*
 * Builds the "verifyClient" body from the push token and the sandbox flag, both fixed at
 * construction.
 */
#include "auth/FIRVerifyClientRequest.h"

#include "auth/detail/RequestBody.h"

FIRVerifyClientRequest::FIRVerifyClientRequest(std::optional<std::string> appToken, bool isSandbox,
                                               FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("verifyClient", std::move(configuration)),
      appToken_(std::move(appToken)),
      isSandbox_(isSandbox) {}

std::optional<os::Value> FIRVerifyClientRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  // An unset token leaves "appToken" out instead of raising an error.
  body.whenSet("appToken", appToken_);
  // False is expressed by leaving the key out.
  body.trueWhen("isSandbox", isSandbox_);
  return body.value();
}
