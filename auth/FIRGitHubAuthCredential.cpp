/*
 * Carries a GitHub token into an assertion request and to and from an archive under the "token"
 * key, which encoder and decoder must share.
 */
#include "auth/FIRGitHubAuthCredential.h"

#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIRVerifyAssertionRequest.h"

FIRGitHubAuthCredential::FIRGitHubAuthCredential(std::string token)
    : FIRAuthCredential(FIRGitHubAuthProviderID), token_(std::move(token)) {}

void FIRGitHubAuthCredential::prepareVerifyAssertionRequest(
    FIRVerifyAssertionRequest& request) const {
  // The token travels as the provider's access token; no other field is touched.
  request.providerAccessToken = nonEmpty(token_);
}

os::ArchiveNode FIRGitHubAuthCredential::encodeWithCoder() const {
  return os::ArchiveNode::object(className(), {{"token", textNode(token_)}});
}

std::shared_ptr<FIRGitHubAuthCredential> FIRGitHubAuthCredential::initWithCoder(
    const os::ArchiveNode& coder) {
  return std::make_shared<FIRGitHubAuthCredential>(textOf(coder, "token"));
}
