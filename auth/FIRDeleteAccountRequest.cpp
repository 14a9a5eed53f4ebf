/*
 * Builds the JSON body of a deleteAccount call. Both values are optional and no combination is
 * refused here, so a caller must supply what identifies the account.
 */
#include "auth/FIRDeleteAccountRequest.h"

#include "auth/detail/RequestBody.h"

FIRDeleteAccountRequest::FIRDeleteAccountRequest(std::optional<std::string> localID,
                                                 std::optional<std::string> accessToken,
                                                 FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("deleteAccount", std::move(configuration)),
      localID_(std::move(localID)),
      accessToken_(std::move(accessToken)) {}

std::optional<os::Value> FIRDeleteAccountRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  // The access token travels under the key "idToken".
  body.whenSet("idToken", accessToken_);
  body.whenSet("localId", localID_);
  return body.value();
}
