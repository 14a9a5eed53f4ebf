// FIRTwitterAuthCredential: a Twitter OAuth 1 token with its secret, for the identity-provider
// assertion request. Provider FIRTwitterAuthProviderID (FIRAuthProviderIDs.h).
//
// What a caller may rely on: the archive holds "token", "secret"; decoding takes
// whatever is present (absent fields stay empty).
#pragma once

#include "auth/FIRAuthCredential.h"

class FIRTwitterAuthCredential : public FIRAuthCredential {
 public:
  explicit FIRTwitterAuthCredential(std::string token, std::string secret);

  const std::string& token() const { return token_; }
  const std::string& secret() const { return secret_; }

  void prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const override;
  const char* className() const override { return "FIRTwitterAuthCredential"; }
  os::ArchiveNode encodeWithCoder() const override;
  static std::shared_ptr<FIRTwitterAuthCredential> initWithCoder(const os::ArchiveNode& coder);

 private:
  std::string token_, secret_;
};
