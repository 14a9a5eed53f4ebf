#include "auth/FIROAuthCredential.h"

#include "auth/FIRVerifyAssertionResponse.h"

FIROAuthCredential::FIROAuthCredential(std::string providerID, std::optional<std::string> IDToken,
                                       std::optional<std::string> accessToken,
                                       std::optional<std::string> secret,
                                       std::optional<std::string> pendingToken)
    : FIRAuthCredential(std::move(providerID)),
      IDToken_(std::move(IDToken)),
      accessToken_(std::move(accessToken)),
      secret_(std::move(secret)),
      pendingToken_(std::move(pendingToken)) {}

std::shared_ptr<FIROAuthCredential> FIROAuthCredential::initWithVerifyAssertionResponse(
    const FIRVerifyAssertionResponse& r) {
  if (r.oauthIDToken().empty() && r.oauthAccessToken().empty() && r.oauthSecretToken().empty()) {
    return nullptr;
  }
  auto orNothing = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  };
  return std::make_shared<FIROAuthCredential>(
      r.providerID(), orNothing(r.oauthIDToken()), orNothing(r.oauthAccessToken()),
      orNothing(r.oauthSecretToken()), orNothing(r.pendingToken()));
}
