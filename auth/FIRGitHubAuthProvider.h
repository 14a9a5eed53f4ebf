// FIRGitHubAuthProvider: makes FIRGitHubAuthCredentials. Class operations only; there are no
// instances.
#pragma once

#include "auth/FIRGitHubAuthCredential.h"

class FIRGitHubAuthProvider {
 public:
  FIRGitHubAuthProvider() = delete;
  static std::shared_ptr<FIRGitHubAuthCredential> credentialWithToken(const std::string& token) {
    return std::make_shared<FIRGitHubAuthCredential>(token);
  }
};
