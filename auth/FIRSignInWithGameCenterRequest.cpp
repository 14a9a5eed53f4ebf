/*
 * Gathers the pieces of a Game Center identity proof and turns them into the JSON body of the
 * sign-in request.
 */
#include "auth/FIRSignInWithGameCenterRequest.h"

#include "auth/detail/RequestBody.h"
#include "platform/core/FIRBase64.h"

// Members and parameters share their names: outside the parentheses stands the member, inside them
// the parameter. accessToken is no parameter, so it stays empty unless the caller sets it before
// the body is built.
FIRSignInWithGameCenterRequest::FIRSignInWithGameCenterRequest(
    std::optional<std::string> playerID, std::optional<std::string> publicKeyURL,
    std::optional<os::Data> signature, std::optional<os::Data> salt, uint64_t timestamp,
    std::optional<std::string> displayName, FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("signInWithGameCenter", std::move(configuration)),
      playerID(std::move(playerID)),
      publicKeyURL(std::move(publicKeyURL)),
      signature(std::move(signature)),
      salt(std::move(salt)),
      timestamp(timestamp),
      displayName(std::move(displayName)) {}

std::optional<os::Value> FIRSignInWithGameCenterRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.whenSet("playerId", playerID);
  body.whenSet("publicKeyUrl", publicKeyURL);
  // Raw bytes cannot go into JSON, hence the text encoding. Only presence is tested, so data that
  // is set but empty still gets its key.
  if (signature) body.always("signature", fir_base64URLEncodedStringWithOptions(*signature));
  if (salt) body.always("salt", fir_base64URLEncodedStringWithOptions(*salt));
  if (timestamp != 0) body.always("timestamp", timestamp);
  body.whenSet("idToken", accessToken);
  body.whenSet("displayName", displayName);
  return body.value();
}
