/*
 * Builds the JSON body of an emailLinkSignin call. Address and code are fixed at construction,
 * while IDToken is a public field that must be set before the body is built.
 */
#include "auth/FIREmailLinkSignInRequest.h"

#include "auth/detail/RequestBody.h"

FIREmailLinkSignInRequest::FIREmailLinkSignInRequest(std::string email, std::string oobCode,
                                                     FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("emailLinkSignin", std::move(configuration)),
      email_(std::move(email)),
      oobCode_(std::move(oobCode)) {}

std::optional<os::Value> FIREmailLinkSignInRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.always("email", email_);
  body.always("oobCode", oobCode_);
  body.whenSet("idToken", IDToken);
  return body.value();
}
