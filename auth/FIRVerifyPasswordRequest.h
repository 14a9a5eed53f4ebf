// FIRVerifyPasswordRequest: sign in with e-mail and password
// ("verifyPassword"). Fields are plain members; unset optionals are left out
// of the body, returnSecureToken (default true) is sent as true or not at all.
#pragma once

#include <optional>

#include "auth/FIRIdentityToolkitRequest.h"

class FIRVerifyPasswordRequest : public FIRIdentityToolkitRequest {
 public:
  FIRVerifyPasswordRequest(std::string email, std::string password,
                           FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> pendingIDToken;
  std::optional<std::string> captchaChallenge;
  std::optional<std::string> captchaResponse;
  bool returnSecureToken = true;
};
