/*
 * Builds the "verifyPassword" body from the public fields as they stand when it is called, so
 * changes made after construction count.
 */
#include "auth/FIRVerifyPasswordRequest.h"

#include "auth/detail/RequestBody.h"

// In each initialiser the outer name is the member and the inner one the parameter. Both optionals
// end up set, even for empty strings.
FIRVerifyPasswordRequest::FIRVerifyPasswordRequest(std::string email, std::string password,
                                                   FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("verifyPassword", std::move(configuration)),
      email(std::move(email)),
      password(std::move(password)) {}

std::optional<os::Value> FIRVerifyPasswordRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  // Left out only if a caller resets the member after construction.
  body.whenSet("email", email);
  body.whenSet("password", password);
  body.whenSet("pendingIdToken", pendingIDToken);
  body.whenSet("captchaChallenge", captchaChallenge);
  body.whenSet("captchaResponse", captchaResponse);
  body.trueWhen("returnSecureToken", returnSecureToken);
  return body.value();
}
