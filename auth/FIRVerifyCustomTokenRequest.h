// FIRVerifyCustomTokenRequest: sign in with a token the app's own server
// signed ("verifyCustomToken"). "token" is always sent.
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRVerifyCustomTokenRequest : public FIRIdentityToolkitRequest {
 public:
  FIRVerifyCustomTokenRequest(std::string token, FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  const std::string& token() const { return token_; }
  bool returnSecureToken = true;

 private:
  std::string token_;
};
