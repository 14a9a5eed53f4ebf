// FIRGitHubAuthCredential: a GitHub OAuth token, for the identity-provider assertion request.
// Provider FIRGitHubAuthProviderID (FIRAuthProviderIDs.h).
//
// What a caller may rely on: the archive holds "token"; decoding takes
// whatever is present (absent fields stay empty).
#pragma once

#include "auth/FIRAuthCredential.h"

class FIRGitHubAuthCredential : public FIRAuthCredential {
 public:
  explicit FIRGitHubAuthCredential(std::string token);

  const std::string& token() const { return token_; }

  void prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const override;
  const char* className() const override { return "FIRGitHubAuthCredential"; }
  os::ArchiveNode encodeWithCoder() const override;
  static std::shared_ptr<FIRGitHubAuthCredential> initWithCoder(const os::ArchiveNode& coder);

 private:
  std::string token_;
};
