// FIRResetPasswordRequest: redeem a password-reset code with a new password,
// or (without a new password) check what an action code is for
// ("resetPassword").
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRResetPasswordRequest : public FIRIdentityToolkitRequest {
 public:
  FIRResetPasswordRequest(std::optional<std::string> oobCode,
                          std::optional<std::string> newPassword,
                          FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;
  const std::optional<std::string>& oobCode() const { return oobCode_; }
  const std::optional<std::string>& updatedPassword() const { return updatedPassword_; }

 private:
  std::optional<std::string> oobCode_, updatedPassword_;
};
