// FIROAuthCredential: the tokens of an OAuth identity provider, as the app
// obtained them, as a web sign-in flow hands back its response link, or as
// a verify-assertion answer returns them.
//
// What a caller may rely on:
//  - initWithVerifyAssertionResponse() answers nullptr unless the answer
//    holds at least one of an OAuth ID token, access token or token secret.
//  - prepareVerifyAssertionRequest() sets the provider ID token, access
//    token, request URI (the response link), session ID, token secret and
//    pending token; absent fields set nothing.
//  - The archive holds "IDToken", "accessToken", "pendingToken", "secret"
//    and the provider identifier under "providerID" (so a decoded credential
//    can sign in again); never the response link or the session ID.
#pragma once

#include <optional>

#include "auth/FIRAuthCredential.h"

class FIRVerifyAssertionResponse;

class FIROAuthCredential : public FIRAuthCredential {
 public:
  FIROAuthCredential(std::string providerID, std::optional<std::string> IDToken,
                     std::optional<std::string> accessToken, std::optional<std::string> secret,
                     std::optional<std::string> pendingToken);
  // The credential of a web sign-in: no tokens, the session and the link.
  static std::shared_ptr<FIROAuthCredential> initWithProviderID(std::string providerID,
                                                                std::string sessionID,
                                                                std::string OAuthResponseURLString);
  static std::shared_ptr<FIROAuthCredential> initWithVerifyAssertionResponse(
      const FIRVerifyAssertionResponse& response);

  const std::optional<std::string>& IDToken() const { return IDToken_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& OAuthResponseURLString() const {
    return OAuthResponseURLString_;
  }
  const std::optional<std::string>& sessionID() const { return sessionID_; }
  const std::optional<std::string>& pendingToken() const { return pendingToken_; }
  const std::optional<std::string>& secret() const { return secret_; }

  void prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const override;
  const char* className() const override { return "FIROAuthCredential"; }
  os::ArchiveNode encodeWithCoder() const override;
  static std::shared_ptr<FIROAuthCredential> initWithCoder(const os::ArchiveNode& coder);

 private:
  std::optional<std::string> IDToken_, accessToken_, OAuthResponseURLString_, sessionID_,
      pendingToken_, secret_;
};
