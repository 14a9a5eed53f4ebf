// FIRPhoneAuthProvider: starts a phone number sign-in. It proves to the
// server that the request comes from this app (an app credential whose
// secret came by silent push, or else a web challenge page), asks the
// server to text a code to the number, and answers a verification ID; the
// app then makes a credential from that ID and the code the user typed.
//
// What a caller may rely on:
//  - verifyPhoneNumber() throws NSInternalInconsistencyException at the
//    call when the callback scheme (the client ID reversed) is not one of
//    the app's URL schemes; everything else runs on the auth work queue and
//    the completion, if any, runs once on the main queue with a
//    verification ID or an error, never both.
//  - No phone number: 17041, nothing sent. Remote notifications not
//    reaching the auth object: 17054, nothing sent.
//  - A stored app credential is reused; one the server refuses (17048) is
//    cleared and the verification runs once more; a second refusal gives
//    17999 with the 17048 error beneath.
//  - Without a push token, or when the server asks for one (17053), the web
//    challenge page is shown through the URL presenter.
//  - A callback whose deep link holds neither "challengeToken" nor
//    "rudivozeError", or that has no "deep_link_id", gives 17059 naming
//    what was missing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/FIRAuthAppCredential.h"
#include "auth/FIRPhoneAuthCredential.h"
#include "os/foundation/Error.h"

class FIRAuth;
class FIRAuthUIDelegate;

class FIRPhoneAuthProvider : public std::enable_shared_from_this<FIRPhoneAuthProvider> {
 public:
  using VerificationResultCallback =
      std::function<void(std::optional<std::string> verificationID, os::ErrorPtr error)>;
  using VerifyClientCallback = std::function<void(
      FIRAuthAppCredentialPtr credential, std::optional<std::string> token, os::ErrorPtr error)>;

  static std::shared_ptr<FIRPhoneAuthProvider> provider();
  static std::shared_ptr<FIRPhoneAuthProvider> providerWithAuth(std::shared_ptr<FIRAuth> auth);
  explicit FIRPhoneAuthProvider(std::shared_ptr<FIRAuth> auth);

  void verifyPhoneNumber(const std::optional<std::string>& phoneNumber,
                         std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                         VerificationResultCallback completion);
  std::shared_ptr<FIRPhoneAuthCredential> credentialWithVerificationID(
      const std::string& verificationID, const std::string& verificationCode) const;
  const std::string& callbackScheme() const { return callbackScheme_; }

  // The challenge token of a web check's callback URL, or nullopt with the
  // error that explains why there is none.
  std::optional<std::string> challengeTokenForURL(const std::string& url, os::ErrorPtr* error);

 private:
  void internalVerifyPhoneNumber(const std::optional<std::string>& phoneNumber,
                                 std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                 VerificationResultCallback completion);
  void verifyClientAndSendVerificationCode(const std::string& phoneNumber, bool retryOnInvalid,
                                           std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                           VerificationResultCallback callback);
  void verifyClientWithUIDelegate(std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                  VerifyClientCallback completion);
  void challengeFlowWithUIDelegate(std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                   VerifyClientCallback completion);
  void challengeURLWithEventID(
      const std::string& eventID,
      std::function<void(std::optional<std::string> url, os::ErrorPtr error)> completion);

  std::shared_ptr<FIRAuth> auth_;
  std::string callbackScheme_;
};
