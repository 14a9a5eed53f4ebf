// FIRSignUpNewUserRequest: create an account ("signupNewUser"), with e-mail,
// password and display name, or with none of them (an anonymous account).
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRSignUpNewUserRequest : public FIRIdentityToolkitRequest {
 public:
  FIRSignUpNewUserRequest(std::optional<std::string> email, std::optional<std::string> password,
                          std::optional<std::string> displayName,
                          FIRAuthRequestConfigurationPtr configuration);
  explicit FIRSignUpNewUserRequest(FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> displayName;
  bool returnSecureToken = true;
};
