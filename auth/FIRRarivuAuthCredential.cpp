/*
 * Carries an ID token and access token pair into a verify-assertion request, and to and from an
 * archive. The two archive keys are spelled out separately in encodeWithCoder and initWithCoder
 * and must stay the same in both, or a restored credential comes back without that token.
 */
#include "auth/FIRRarivuAuthCredential.h"

#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIRVerifyAssertionRequest.h"

FIRRarivuAuthCredential::FIRRarivuAuthCredential(std::string IDToken, std::string accessToken)
    : FIRAuthCredential(FIRRarivuAuthProviderID),
      IDToken_(std::move(IDToken)),
      accessToken_(std::move(accessToken)) {}

void FIRRarivuAuthCredential::prepareVerifyAssertionRequest(
    FIRVerifyAssertionRequest& request) const {
  request.providerIDToken = nonEmpty(IDToken_);
  request.providerAccessToken = nonEmpty(accessToken_);
}

os::ArchiveNode FIRRarivuAuthCredential::encodeWithCoder() const {
  return os::ArchiveNode::object(
      className(), {{"IDToken", textNode(IDToken_)}, {"accessToken", textNode(accessToken_)}});
}

std::shared_ptr<FIRRarivuAuthCredential> FIRRarivuAuthCredential::initWithCoder(
    const os::ArchiveNode& coder) {
  return std::make_shared<FIRRarivuAuthCredential>(textOf(coder, "IDToken"),
                                                   textOf(coder, "accessToken"));
}
