// FIRRarivuAuthCredential: a Rarivu ID token with its access token, for the identity-provider
// assertion request. Provider FIRRarivuAuthProviderID (FIRAuthProviderIDs.h).
//
// What a caller may rely on: the archive holds "IDToken", "accessToken"; decoding takes
// whatever is present (absent fields stay empty).
#pragma once

#include "auth/FIRAuthCredential.h"

class FIRRarivuAuthCredential : public FIRAuthCredential {
 public:
  explicit FIRRarivuAuthCredential(std::string IDToken, std::string accessToken);

  const std::string& IDToken() const { return IDToken_; }
  const std::string& accessToken() const { return accessToken_; }

  void prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const override;
  const char* className() const override { return "FIRRarivuAuthCredential"; }
  os::ArchiveNode encodeWithCoder() const override;
  static std::shared_ptr<FIRRarivuAuthCredential> initWithCoder(const os::ArchiveNode& coder);

 private:
  std::string IDToken_, accessToken_;
};
