/*
 * Builds the body of a sign-up request from whichever of e-mail, password and display name were
 * given.
 */
#include "auth/FIRSignUpNewUserRequest.h"

#include "auth/detail/RequestBody.h"

FIRSignUpNewUserRequest::FIRSignUpNewUserRequest(std::optional<std::string> email,
                                                 std::optional<std::string> password,
                                                 std::optional<std::string> displayName,
                                                 FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("signupNewUser", std::move(configuration)),
      email(std::move(email)),
      password(std::move(password)),
      displayName(std::move(displayName)) {}

// Passes three empty optionals to the main constructor, so that both forms share one endpoint name
// and one way of building the body.
FIRSignUpNewUserRequest::FIRSignUpNewUserRequest(FIRAuthRequestConfigurationPtr configuration)
    : FIRSignUpNewUserRequest(std::nullopt, std::nullopt, std::nullopt, std::move(configuration)) {}

std::optional<os::Value> FIRSignUpNewUserRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.whenSet("email", email);
  body.whenSet("password", password);
  body.whenSet("displayName", displayName);
  // Not a constructor argument: the member starts as true, and a caller who wants it otherwise
  // changes it before the body is built.
  body.trueWhen("returnSecureToken", returnSecureToken);
  return body.value();
}
