// FIRTwitterAuthProvider: makes FIRTwitterAuthCredentials. Class operations only; there are no
// instances.
#pragma once

#include "auth/FIRTwitterAuthCredential.h"

class FIRTwitterAuthProvider {
 public:
  FIRTwitterAuthProvider() = delete;
  static std::shared_ptr<FIRTwitterAuthCredential> credentialWithToken(const std::string& token,
                                                                       const std::string& secret) {
    return std::make_shared<FIRTwitterAuthCredential>(token, secret);
  }
};
