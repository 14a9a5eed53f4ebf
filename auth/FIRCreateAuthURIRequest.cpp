/*
 * Builds the JSON body of a createAuthUri call from public fields: the constructor takes the two
 * required ones, and a caller sets the optional ones before the body is built.
 */
#include "auth/FIRCreateAuthURIRequest.h"

#include "auth/detail/RequestBody.h"

FIRCreateAuthURIRequest::FIRCreateAuthURIRequest(std::string identifier, std::string continueURI,
                                                 FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("createAuthUri", std::move(configuration)),
      identifier(std::move(identifier)),
      continueURI(std::move(continueURI)) {}

std::optional<os::Value> FIRCreateAuthURIRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.always("identifier", identifier);
  body.always("continueUri", continueURI);
  body.whenSet("providerId", providerID);
  body.whenSet("openidRealm", openIDRealm);
  body.whenSet("clientId", clientID);
  body.whenSet("context", context);
  body.whenSet("appId", appID);
  return body.value();
}
