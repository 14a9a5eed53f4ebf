/*
 * Turns the provider's credentials and the sign-in options into the request body. The provider's
 * own values are first gathered as ordered pairs and joined into one text, which then becomes the
 * single "postBody" field beside the top-level fields. Too few credentials is a caller's mistake
 * and is raised as an exception; the error parameter is not used.
 */
#include "auth/FIRVerifyAssertionRequest.h"

#include <utility>
#include <vector>

#include "auth/FIRAuthErrorUtils.h"
#include "auth/detail/RequestBody.h"

FIRVerifyAssertionRequest::FIRVerifyAssertionRequest(std::string providerID,
                                                     FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("verifyAssertion", std::move(configuration)),
      providerID_(std::move(providerID)) {}

std::optional<os::Value> FIRVerifyAssertionRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  std::vector<std::pair<std::string, std::string>> pairs{{"providerId", providerID_}};
  if (providerIDToken) pairs.emplace_back("id_token", *providerIDToken);
  if (providerAccessToken) pairs.emplace_back("access_token", *providerAccessToken);
  // A token secret or an e-mail does not satisfy this check, and neither does kDefaultRequestURI,
  // which is filled in only later.
  if (!providerIDToken && !providerAccessToken && !pendingToken && !requestURI) {
    FIRAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(
        "One of IDToken, accessToken, pendingToken, or requestURI must be supplied.");
  }
  if (providerOAuthTokenSecret) pairs.emplace_back("oauth_token_secret", *providerOAuthTokenSecret);
  if (inputEmail) pairs.emplace_back("identifier", *inputEmail);
  // The query string as the platform reads it back: decoded, no escapes.
  std::string postBody;
  // Pairs keep their insertion order, with "&" only between them: provider "p1" with ID token
  // "abc" gives "providerId=p1&id_token=abc".
  for (const auto& [name, value] : pairs) {
    if (!postBody.empty()) postBody += '&';
    postBody += name + "=" + value;
  }

  fir_auth_detail::RequestBody body;
  body.always("requestUri", requestURI ? *requestURI : std::string(kDefaultRequestURI));
  body.always("postBody", postBody);
  body.whenSet("pendingToken", pendingToken);
  // This "idToken" carries accessToken; the provider's ID token travels as "id_token" inside
  // postBody.
  body.whenSet("idToken", accessToken);
  body.trueWhen("returnSecureToken", returnSecureToken);
  body.trueWhen("returnIdpCredential", returnIDPCredential);
  body.whenSet("sessionId", sessionID);
  // Unlike the two flags sent through trueWhen(), this one is written when false as well.
  body.always("autoCreate", autoCreate);
  return body.value();
}
