#include "auth/FIRPhoneAuthCredential.h"

std::shared_ptr<FIRPhoneAuthCredential> FIRPhoneAuthCredential::initWithProviderID(
    std::string providerID, std::string verificationID, std::string verificationCode) {
  auto c = std::make_shared<FIRPhoneAuthCredential>(std::move(providerID));
  c->verificationID_ = std::move(verificationID);
  c->verificationCode_ = std::move(verificationCode);
  return c;
}

std::shared_ptr<FIRPhoneAuthCredential> FIRPhoneAuthCredential::initWithTemporaryProof(
    std::string temporaryProof, std::string phoneNumber, std::string providerID) {
  auto c = std::make_shared<FIRPhoneAuthCredential>(std::move(providerID));
  c->temporaryProof_ = std::move(temporaryProof);
  c->phoneNumber_ = std::move(phoneNumber);
  return c;
}
