/*
 * Builds the body of a "resetPassword" call from two optional values, each added through whenSet.
 * The value held as updatedPassword_ travels under the key "newPassword".
 */
#include "auth/FIRResetPasswordRequest.h"

#include "auth/detail/RequestBody.h"

FIRResetPasswordRequest::FIRResetPasswordRequest(std::optional<std::string> oobCode,
                                                 std::optional<std::string> newPassword,
                                                 FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("resetPassword", std::move(configuration)),
      oobCode_(std::move(oobCode)),
      updatedPassword_(std::move(newPassword)) {}

// Nothing here can fail, so the error argument is left unnamed and is not written.
std::optional<os::Value> FIRResetPasswordRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.whenSet("oobCode", oobCode_);
  body.whenSet("newPassword", updatedPassword_);
  return body.value();
}
