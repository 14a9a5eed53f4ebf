// FIRVerifyClientRequest: register this app installation's push token for
// phone sign-in ("verifyClient").
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

// Both inputs are private and have no setters, so a request keeps the values it was built with.
class FIRVerifyClientRequest : public FIRIdentityToolkitRequest {
 public:
  FIRVerifyClientRequest(std::optional<std::string> appToken, bool isSandbox,
                         FIRAuthRequestConfigurationPtr configuration);
  // Leaves the error untouched, as nothing here is validated.
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;
  const std::optional<std::string>& appToken() const { return appToken_; }
  bool isSandbox() const { return isSandbox_; }

 private:
  // Optional, so a request can be built without a token.
  std::optional<std::string> appToken_;
  bool isSandbox_;
};
