/*
 * Carries OAuth sign-in data from a web flow, a server answer, an archive or the app's own tokens
 * into a verify-assertion request or an archive. Only the web flow sets the link and the session
 * ID, after construction. Since neither is archived, a web-flow credential decodes to one that has
 * just its provider ID.
 */
#include "auth/FIROAuthCredential.h"

#include "auth/FIRVerifyAssertionRequest.h"
#include "auth/FIRVerifyAssertionResponse.h"

// The last four parameters share one type, so the compiler cannot catch a swap; secret comes
// before pendingToken here, though the members are declared the other way round.
FIROAuthCredential::FIROAuthCredential(std::string providerID, std::optional<std::string> IDToken,
                                       std::optional<std::string> accessToken,
                                       std::optional<std::string> secret,
                                       std::optional<std::string> pendingToken)
    : FIRAuthCredential(std::move(providerID)),
      IDToken_(std::move(IDToken)),
      accessToken_(std::move(accessToken)),
      pendingToken_(std::move(pendingToken)),
      secret_(std::move(secret)) {}

std::shared_ptr<FIROAuthCredential> FIROAuthCredential::initWithProviderID(
    std::string providerID, std::string sessionID, std::string OAuthResponseURLString) {
  auto credential = std::make_shared<FIROAuthCredential>(std::move(providerID), std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt);
  credential->OAuthResponseURLString_ = std::move(OAuthResponseURLString);
  credential->sessionID_ = std::move(sessionID);
  return credential;
}

std::shared_ptr<FIROAuthCredential> FIROAuthCredential::initWithVerifyAssertionResponse(
    const FIRVerifyAssertionResponse& r) {
  // A pending token alone does not count: with these three empty the result is null even if
  // pendingToken() holds text.
  if (r.oauthIDToken().empty() && r.oauthAccessToken().empty() && r.oauthSecretToken().empty()) {
    return nullptr;
  }
  return std::make_shared<FIROAuthCredential>(
      r.providerID(), nonEmpty(r.oauthIDToken()), nonEmpty(r.oauthAccessToken()),
      nonEmpty(r.oauthSecretToken()), nonEmpty(r.pendingToken()));
}

void FIROAuthCredential::prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const {
  // Each field is assigned even when it is absent, so a value the request held before is replaced,
  // not kept.
  request.providerIDToken = IDToken_;
  request.providerAccessToken = accessToken_;
  request.requestURI = OAuthResponseURLString_;
  request.sessionID = sessionID_;
  request.providerOAuthTokenSecret = secret_;
  request.pendingToken = pendingToken_;
}

os::ArchiveNode FIROAuthCredential::encodeWithCoder() const {
  // These keys must match the ones initWithCoder() reads, or a field is lost on decoding.
  return os::ArchiveNode::object(className(), {{"IDToken", textNode(IDToken_)},
                                               {"accessToken", textNode(accessToken_)},
                                               {"pendingToken", textNode(pendingToken_)},
                                               {"secret", textNode(secret_)},
                                               {"providerID", textNode(provider())}});
}

std::shared_ptr<FIROAuthCredential> FIROAuthCredential::initWithCoder(
    const os::ArchiveNode& coder) {
  // The arguments follow the constructor's order, secret before pendingToken, not the order of the
  // archive.
  return std::make_shared<FIROAuthCredential>(
      textOf(coder, "providerID"), optionalTextOf(coder, "IDToken"),
      optionalTextOf(coder, "accessToken"), optionalTextOf(coder, "secret"),
      optionalTextOf(coder, "pendingToken"));
}
