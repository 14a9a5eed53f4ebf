// FIRDeleteAccountRequest: delete the account ("deleteAccount").
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRDeleteAccountRequest : public FIRIdentityToolkitRequest {
 public:
  // The first two parameters share one type, so swapping them compiles; the account's ID comes
  // first, then the token. Neither can be changed afterwards.
  FIRDeleteAccountRequest(std::optional<std::string> localID,
                          std::optional<std::string> accessToken,
                          FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

 private:
  std::optional<std::string> localID_, accessToken_;
};
