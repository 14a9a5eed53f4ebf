// FIRGameCenterAuthCredential: the local game player's identity signature,
// sent through the Game Center sign-in request. Provider
// FIRGameCenterAuthProviderID.
//
// What a caller may rely on: the archive holds "playerID", "publicKeyURL"
// (a URL), "signature", "salt" (data), "timestamp" (an unsigned 64-bit
// number) and "displayName"; decoding takes whatever is present.
// prepareVerifyAssertionRequest() raises.
#pragma once

#include <cstdint>

#include "auth/FIRAuthCredential.h"

class FIRGameCenterAuthCredential : public FIRAuthCredential {
 public:
  FIRGameCenterAuthCredential(std::string playerID, std::string publicKeyURL, os::Data signature,
                              os::Data salt, uint64_t timestamp, std::string displayName);

  const std::string& playerID() const { return playerID_; }
  const std::string& publicKeyURL() const { return publicKeyURL_; }
  const os::Data& signature() const { return signature_; }
  const os::Data& salt() const { return salt_; }
  uint64_t timestamp() const { return timestamp_; }
  const std::string& displayName() const { return displayName_; }

  void prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const override;
  const char* className() const override { return "FIRGameCenterAuthCredential"; }
  os::ArchiveNode encodeWithCoder() const override;
  static std::shared_ptr<FIRGameCenterAuthCredential> initWithCoder(const os::ArchiveNode& coder);

 private:
  std::string playerID_, publicKeyURL_;
  os::Data signature_, salt_;
  uint64_t timestamp_ = 0;
  std::string displayName_;
};
