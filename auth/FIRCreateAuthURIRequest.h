// FIRCreateAuthURIRequest: ask which sign-in methods an identifier (e-mail)
// has ("createAuthUri"). "identifier" and "continueUri" are always sent.
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRCreateAuthURIRequest : public FIRIdentityToolkitRequest {
 public:
  FIRCreateAuthURIRequest(std::string identifier, std::string continueURI,
                          FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  std::string identifier;
  std::string continueURI;
  std::optional<std::string> openIDRealm;
  std::optional<std::string> providerID;
  std::optional<std::string> clientID;
  std::optional<std::string> context;
  std::optional<std::string> appID;
};
