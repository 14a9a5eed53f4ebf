/*
 * Hands the token and secret to the identity-provider assertion request, and moves them to and
 * from an archive.
 */
#include "auth/FIRTwitterAuthCredential.h"

#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIRVerifyAssertionRequest.h"

FIRTwitterAuthCredential::FIRTwitterAuthCredential(std::string token, std::string secret)
    : FIRAuthCredential(FIRTwitterAuthProviderID),
      token_(std::move(token)),
      secret_(std::move(secret)) {}

void FIRTwitterAuthCredential::prepareVerifyAssertionRequest(
    FIRVerifyAssertionRequest& request) const {
  request.providerAccessToken = nonEmpty(token_);
  request.providerOAuthTokenSecret = nonEmpty(secret_);
}

// The two keys must stay the same as those initWithCoder() reads, or stored credentials lose their
// values.
os::ArchiveNode FIRTwitterAuthCredential::encodeWithCoder() const {
  return os::ArchiveNode::object(className(),
                                 {{"token", textNode(token_)}, {"secret", textNode(secret_)}});
}

// Does not compare the node's class name; a caller that needs that check makes it first.
std::shared_ptr<FIRTwitterAuthCredential> FIRTwitterAuthCredential::initWithCoder(
    const os::ArchiveNode& coder) {
  return std::make_shared<FIRTwitterAuthCredential>(textOf(coder, "token"),
                                                    textOf(coder, "secret"));
}
