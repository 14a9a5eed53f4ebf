// FIROAuthProvider: sign-in with any OAuth identity provider the project
// configured on the server, named by its provider ID. It opens the
// service's web handler page for that provider (through the URL presenter),
// waits for the redirect back into the app and turns the returned link into
// a FIROAuthCredential that verify-assertion accepts.
//
// What a caller may rely on:
//  - getCredentialWithUIDelegate() throws NSInternalInconsistencyException
//    at the call when the callback scheme (the client ID reversed) is not
//    one of the app's URL schemes. Otherwise the completion, if any, runs
//    exactly once on the main queue with a credential or an error; the
//    provider is kept alive until then.
//  - The handler URL carries "apiKey", "authType" ("signInWithRedirect"),
//    "ibi", "clientId", "sessionId" (SHA-256 of the flow's session ID, 64
//    lowercase hex digits), "v", "eventId", "providerId", and "scopes"
//    (joined with ","), "customParameters" (JSON) and "hl" when set; each
//    name and value is percent-encoded once, so it reaches the service
//    exactly as set.
//  - The credential keeps the unhashed session ID and the returned link.
//  - A callback whose deep link holds neither "link" nor "rudivozeError",
//    or that has no "deep_link_id", gives 17063 naming what was missing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/FIRFederatedAuthProvider.h"
#include "auth/FIROAuthCredential.h"
#include "os/foundation/Error.h"

class FIRAuth;
class FIRAuthUIDelegate;

class FIROAuthProvider : public FIRFederatedAuthProvider,
                         public std::enable_shared_from_this<FIROAuthProvider> {
 public:
  using CredentialCallback = FIRAuthCredentialCallback;

  static std::shared_ptr<FIROAuthProvider> providerWithProviderID(const std::string& providerID);
  static std::shared_ptr<FIROAuthProvider> providerWithProviderID(const std::string& providerID,
                                                                  std::shared_ptr<FIRAuth> auth);
  static std::shared_ptr<FIROAuthCredential> credentialWithProviderID(
      const std::string& providerID, const std::string& IDToken, const std::string& accessToken);
  static std::shared_ptr<FIROAuthCredential> credentialWithProviderID(
      const std::string& providerID, const std::string& accessToken);

  FIROAuthProvider(std::string providerID, std::shared_ptr<FIRAuth> auth);

  void getCredentialWithUIDelegate(std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                   CredentialCallback completion) override;

  const std::string& providerID() const { return providerID_; }
  const std::vector<std::string>& scopes() const { return scopes_; }
  void setScopes(std::vector<std::string> scopes) { scopes_ = std::move(scopes); }
  const std::map<std::string, std::string>& customParameters() const { return customParameters_; }
  void setCustomParameters(std::map<std::string, std::string> parameters) {
    customParameters_ = std::move(parameters);
  }
  const std::string& callbackScheme() const { return callbackScheme_; }

  // The returned link of a callback URL, or nullopt with the error.
  std::optional<std::string> OAuthResponseForURL(const std::string& url, os::ErrorPtr* error);
  // The handler page's URL for one flow.
  void getHeadFulLiteURLWithEventID(
      const std::string& eventID, const std::string& sessionID,
      std::function<void(std::optional<std::string> url, os::ErrorPtr error)> completion);
  static std::string hashforString(const std::string& text);
  // "name=value" pairs joined with "&", each name and value escaped once.
  static std::string httpArgumentsStringForArgs(
      const std::vector<std::pair<std::string, std::string>>& args);

 private:
  std::optional<std::string> customParametersStringWithError(os::ErrorPtr* error) const;

  std::shared_ptr<FIRAuth> auth_;
  std::string callbackScheme_;
  std::vector<std::string> scopes_;
  std::map<std::string, std::string> customParameters_;
  std::string providerID_;
};
