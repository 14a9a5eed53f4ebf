// FIRVerifyAssertionRequest: sign in (or link) with an identity provider's
// tokens ("verifyAssertion"). The provider's tokens travel as a query string
// in "postBody"; at least one of providerIDToken, providerAccessToken,
// pendingToken and requestURI must be set, else building the body raises
// NSInvalidArgumentException. Defaults: returnSecureToken, returnIDPCredential
// and autoCreate true; "autoCreate" is always sent.
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRVerifyAssertionRequest : public FIRIdentityToolkitRequest {
 public:
  FIRVerifyAssertionRequest(std::string providerID, FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  // The "requestUri" sent when requestURI is not set.
  static constexpr const char* kDefaultRequestURI = "http://localhost";

  std::optional<std::string> requestURI;
  std::optional<std::string> pendingToken;
  std::optional<std::string> accessToken;
  bool returnSecureToken = true;
  const std::string& providerID() const { return providerID_; }
  std::optional<std::string> providerAccessToken;
  std::optional<std::string> providerIDToken;
  bool returnIDPCredential = true;
  std::optional<std::string> sessionID;
  std::optional<std::string> providerOAuthTokenSecret;
  std::optional<std::string> inputEmail;
  bool autoCreate = true;

 private:
  std::string providerID_;
};
