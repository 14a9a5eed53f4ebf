// FIRSendVerificationCodeRequest: ask the server to text a verification code
// to a phone number ("sendVerificationCode"), proving the app with its app
// credential or a web challenge token.
#pragma once

#include <memory>

#include "auth/FIRAuthAppCredential.h"
#include "auth/FIRIdentityToolkitRequest.h"

class FIRSendVerificationCodeRequest : public FIRIdentityToolkitRequest {
 public:
  FIRSendVerificationCodeRequest(std::optional<std::string> phoneNumber,
                                 std::shared_ptr<const FIRAuthAppCredential> appCredential,
                                 std::optional<std::string> challengeToken,
                                 FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  const std::optional<std::string>& phoneNumber() const { return phoneNumber_; }
  const std::shared_ptr<const FIRAuthAppCredential>& appCredential() const {
    return appCredential_;
  }
  const std::optional<std::string>& challengeToken() const { return challengeToken_; }

 private:
  std::optional<std::string> phoneNumber_;
  std::shared_ptr<const FIRAuthAppCredential> appCredential_;
  std::optional<std::string> challengeToken_;
};
