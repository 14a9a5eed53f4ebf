// FIRGetAccountInfoRequest: read the account of an ID token
// ("getAccountInfo"); "idToken" is always sent.
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRGetAccountInfoRequest : public FIRIdentityToolkitRequest {
 public:
  FIRGetAccountInfoRequest(std::string accessToken, FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;
  const std::string& accessToken() const { return accessToken_; }

 private:
  std::string accessToken_;
};
