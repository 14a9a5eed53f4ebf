// FIREmailLinkSignInRequest: sign in with the code of an e-mail sign-in link
// ("emailLinkSignin"); "email" and "oobCode" are always sent, "idToken" when
// set (to link the e-mail to a signed-in user).
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIREmailLinkSignInRequest : public FIRIdentityToolkitRequest {
 public:
  FIREmailLinkSignInRequest(std::string email, std::string oobCode,
                            FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  const std::string& email() const { return email_; }
  const std::string& oobCode() const { return oobCode_; }
  std::optional<std::string> IDToken;

 private:
  std::string email_, oobCode_;
};
