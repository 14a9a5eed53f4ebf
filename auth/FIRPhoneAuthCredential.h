// FIRPhoneAuthCredential: proof of a phone number, either a verification ID
// with the code the user received, or a temporary proof the server issued.
//
// What a caller may rely on: the archive holds "verificationID",
// "verificationCode", "temporaryProof" and "phoneNumber" (absent ones as
// null); it decodes from a non-empty temporary proof and phone number, else
// from a non-empty verification ID and code, else to nothing (the provider
// is "phone" either way).
#pragma once

#include "auth/FIRAuthCredential.h"

inline constexpr const char* FIRPhoneAuthProviderID = "phone";

class FIRPhoneAuthCredential : public FIRAuthCredential {
 public:
  static std::shared_ptr<FIRPhoneAuthCredential> initWithProviderID(std::string providerID,
                                                                    std::string verificationID,
                                                                    std::string verificationCode);
  static std::shared_ptr<FIRPhoneAuthCredential> initWithTemporaryProof(std::string temporaryProof,
                                                                        std::string phoneNumber,
                                                                        std::string providerID);

  const std::string& verificationID() const { return verificationID_; }
  const std::string& verificationCode() const { return verificationCode_; }
  const std::string& temporaryProof() const { return temporaryProof_; }
  const std::string& phoneNumber() const { return phoneNumber_; }
  const char* className() const override { return "FIRPhoneAuthCredential"; }
  os::ArchiveNode encodeWithCoder() const override;
  static std::shared_ptr<FIRPhoneAuthCredential> initWithCoder(const os::ArchiveNode& coder);

  explicit FIRPhoneAuthCredential(std::string providerID)
      : FIRAuthCredential(std::move(providerID)) {}

 private:
  std::string verificationID_, verificationCode_, temporaryProof_, phoneNumber_;
};
