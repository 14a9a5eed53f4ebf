// FIRFacebookAuthCredential: a Facebook access token, for the identity-provider assertion request.
// Provider FIRFacebookAuthProviderID (FIRAuthProviderIDs.h).
//
// What a caller may rely on: the archive holds "accessToken"; decoding takes
// whatever is present (absent fields stay empty).
#pragma once

#include "auth/FIRAuthCredential.h"

class FIRFacebookAuthCredential : public FIRAuthCredential {
 public:
  explicit FIRFacebookAuthCredential(std::string accessToken);

  const std::string& accessToken() const { return accessToken_; }

  void prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const override;
  const char* className() const override { return "FIRFacebookAuthCredential"; }
  os::ArchiveNode encodeWithCoder() const override;
  static std::shared_ptr<FIRFacebookAuthCredential> initWithCoder(const os::ArchiveNode& coder);

 private:
  std::string accessToken_;
};
