/*
 * Builds the JSON body of an account update from the request's members, one server key for each
 * member.
 */
#include "auth/FIRSetAccountInfoRequest.h"

#include "auth/detail/RequestBody.h"

std::optional<os::Value> FIRSetAccountInfoRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  // The server's key names differ from the member names in places: accessToken goes out as
  // "idToken", providers as "provider", and both delete lists under singular keys.
  body.whenSet("idToken", accessToken);
  body.whenSet("displayName", displayName);
  body.whenSet("localId", localID);
  body.whenSet("email", email);
  body.whenSet("password", password);
  body.whenSet("photoUrl", photoURL);
  body.whenSet("provider", providers);
  body.whenSet("oobCode", OOBCode);
  body.trueWhen("emailVerified", emailVerified);
  body.trueWhen("upgradeToFederatedLogin", upgradeToFederatedLogin);
  body.whenSet("captchaChallenge", captchaChallenge);
  body.whenSet("captchaResponse", captchaResponse);
  body.whenSet("deleteAttribute", deleteAttributes);
  body.whenSet("deleteProvider", deleteProviders);
  body.trueWhen("returnSecureToken", returnSecureToken);
  return body.value();
}
