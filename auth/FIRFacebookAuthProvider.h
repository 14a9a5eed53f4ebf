// FIRFacebookAuthProvider: makes FIRFacebookAuthCredentials. Class operations only; there are no
// instances.
#pragma once

#include "auth/FIRFacebookAuthCredential.h"

class FIRFacebookAuthProvider {
 public:
  FIRFacebookAuthProvider() = delete;
  static std::shared_ptr<FIRFacebookAuthCredential> credentialWithAccessToken(
      const std::string& accessToken) {
    return std::make_shared<FIRFacebookAuthCredential>(accessToken);
  }
};
