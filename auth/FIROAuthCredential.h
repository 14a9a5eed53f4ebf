// FIROAuthCredential: the tokens of an OAuth identity provider, as the app
// obtained them or as a verify-assertion answer hands them back.
//
// initWithVerifyAssertionResponse() answers nullptr unless the answer holds
// at least one of an OAuth ID token, access token or token secret.
#pragma once

#include <optional>

#include "auth/FIRAuthCredential.h"

class FIRVerifyAssertionResponse;

class FIROAuthCredential : public FIRAuthCredential {
 public:
  FIROAuthCredential(std::string providerID, std::optional<std::string> IDToken,
                     std::optional<std::string> accessToken, std::optional<std::string> secret,
                     std::optional<std::string> pendingToken);
  static std::shared_ptr<FIROAuthCredential> initWithVerifyAssertionResponse(
      const FIRVerifyAssertionResponse& response);

  const std::optional<std::string>& IDToken() const { return IDToken_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& secret() const { return secret_; }
  const std::optional<std::string>& pendingToken() const { return pendingToken_; }
  const char* className() const override { return "FIROAuthCredential"; }

 private:
  std::optional<std::string> IDToken_, accessToken_, secret_, pendingToken_;
};
