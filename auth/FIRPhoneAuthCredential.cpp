/*
 * Holds either of two kinds of phone proof in one class and moves it into and out of an archive.
 * Nothing records the kind: the pair of strings that is not used stays empty, and decoding tells
 * the kinds apart by that.
 */
#include "auth/FIRPhoneAuthCredential.h"

std::shared_ptr<FIRPhoneAuthCredential> FIRPhoneAuthCredential::initWithProviderID(
    std::string providerID, std::string verificationID, std::string verificationCode) {
  auto c = std::make_shared<FIRPhoneAuthCredential>(std::move(providerID));
  c->verificationID_ = std::move(verificationID);
  c->verificationCode_ = std::move(verificationCode);
  return c;
}

// The provider ID comes last here but first in initWithProviderID(); all parameters are strings,
// so a swap still compiles.
std::shared_ptr<FIRPhoneAuthCredential> FIRPhoneAuthCredential::initWithTemporaryProof(
    std::string temporaryProof, std::string phoneNumber, std::string providerID) {
  auto c = std::make_shared<FIRPhoneAuthCredential>(std::move(providerID));
  c->temporaryProof_ = std::move(temporaryProof);
  c->phoneNumber_ = std::move(phoneNumber);
  return c;
}

// The provider ID is not written, so one other than FIRPhoneAuthProviderID is not restored by
// initWithCoder().
os::ArchiveNode FIRPhoneAuthCredential::encodeWithCoder() const {
  return os::ArchiveNode::object(className(), {{"verificationID", textNode(verificationID_)},
                                               {"verificationCode", textNode(verificationCode_)},
                                               {"temporaryProof", textNode(temporaryProof_)},
                                               {"phoneNumber", textNode(phoneNumber_)}});
}

std::shared_ptr<FIRPhoneAuthCredential> FIRPhoneAuthCredential::initWithCoder(
    const os::ArchiveNode& coder) {
  std::string proof = textOf(coder, "temporaryProof"), phone = textOf(coder, "phoneNumber");
  // Both halves are needed; a proof without its phone number falls through to the ID and code.
  if (!proof.empty() && !phone.empty()) {
    return initWithTemporaryProof(proof, phone, FIRPhoneAuthProviderID);
  }
  std::string id = textOf(coder, "verificationID"), code = textOf(coder, "verificationCode");
  if (!id.empty() && !code.empty()) return initWithProviderID(FIRPhoneAuthProviderID, id, code);
  return nullptr;
}
