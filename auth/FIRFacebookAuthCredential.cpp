/*
 * Carries a Facebook access token into an assertion request and to and from an archive; encoder
 * and decoder must agree on the "accessToken" key, or a decoded credential comes back with an
 * empty token.
 */
#include "auth/FIRFacebookAuthCredential.h"

#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIRVerifyAssertionRequest.h"

FIRFacebookAuthCredential::FIRFacebookAuthCredential(std::string accessToken)
    : FIRAuthCredential(FIRFacebookAuthProviderID), accessToken_(std::move(accessToken)) {}

void FIRFacebookAuthCredential::prepareVerifyAssertionRequest(
    FIRVerifyAssertionRequest& request) const {
  // Only the access-token field is written; the rest of the request stays as the caller filled it.
  request.providerAccessToken = nonEmpty(accessToken_);
}

os::ArchiveNode FIRFacebookAuthCredential::encodeWithCoder() const {
  return os::ArchiveNode::object(className(), {{"accessToken", textNode(accessToken_)}});
}

std::shared_ptr<FIRFacebookAuthCredential> FIRFacebookAuthCredential::initWithCoder(
    const os::ArchiveNode& coder) {
  return std::make_shared<FIRFacebookAuthCredential>(textOf(coder, "accessToken"));
}
