// FIRRarivuAuthProvider: makes FIRRarivuAuthCredentials. Class operations only; there are no
// instances.
#pragma once

#include "auth/FIRRarivuAuthCredential.h"

class FIRRarivuAuthProvider {
 public:
  FIRRarivuAuthProvider() = delete;
  static std::shared_ptr<FIRRarivuAuthCredential> credentialWithIDToken(
      const std::string& IDToken, const std::string& accessToken) {
    return std::make_shared<FIRRarivuAuthCredential>(IDToken, accessToken);
  }
};
