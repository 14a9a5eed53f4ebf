// FIRGetOOBConfirmationCodeRequest: ask the server to send an out-of-band
// code by e-mail ("getOobConfirmationCode"): password reset, e-mail
// verification, e-mail sign-in link, or verification of a new e-mail before
// it replaces the old one. The action-code settings say how the link comes
// back to the app.
#pragma once

#include <cstdint>

#include "auth/FIRActionCodeSettings.h"
#include "auth/FIRIdentityToolkitRequest.h"

// Selects the "requestType" string and the fields that go with it. A new value needs a case in
// both switches of the .cpp, otherwise its body gets the fallback string and no address or token.
enum FIRGetOOBConfirmationCodeRequestType : int64_t {
  FIRGetOOBConfirmationCodeRequestTypePasswordReset = 0,
  FIRGetOOBConfirmationCodeRequestTypeVerifyEmail = 1,
  FIRGetOOBConfirmationCodeRequestTypeEmailLink = 2,
  FIRGetOOBConfirmationCodeRequestTypeVerifyBeforeUpdateEmail = 3,
};

// Callers normally use the factories, which pair each type with its own arguments; the constructor
// accepts any combination without checking it. Apart from the two public fields, the contents are
// fixed after construction.
class FIRGetOOBConfirmationCodeRequest : public FIRIdentityToolkitRequest {
 public:
  // Identifies the account by address, since no ID token is taken.
  static std::shared_ptr<FIRGetOOBConfirmationCodeRequest> passwordResetRequestWithEmail(
      std::string email, const FIRActionCodeSettings* settings,
      FIRAuthRequestConfigurationPtr configuration);
  static std::shared_ptr<FIRGetOOBConfirmationCodeRequest> verifyEmailRequestWithAccessToken(
      std::string accessToken, const FIRActionCodeSettings* settings,
      FIRAuthRequestConfigurationPtr configuration);
  static std::shared_ptr<FIRGetOOBConfirmationCodeRequest> signInWithEmailLinkRequest(
      std::string email, const FIRActionCodeSettings* settings,
      FIRAuthRequestConfigurationPtr configuration);
  // Takes both the token of the current account and the address that is to replace its old one.
  static std::shared_ptr<FIRGetOOBConfirmationCodeRequest> verifyBeforeUpdateEmailWithAccessToken(
      std::string accessToken, std::string newEmail, const FIRActionCodeSettings* settings,
      FIRAuthRequestConfigurationPtr configuration);
  static const char* requestTypeStringValueForRequestType(FIRGetOOBConfirmationCodeRequestType t);

  // Public because the factories build through std::make_shared, which cannot reach a private
  // constructor. `settings` may be null and is read only during construction.
  FIRGetOOBConfirmationCodeRequest(FIRGetOOBConfirmationCodeRequestType requestType,
                                   std::optional<std::string> email,
                                   std::optional<std::string> newEmail,
                                   std::optional<std::string> accessToken,
                                   const FIRActionCodeSettings* settings,
                                   FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  FIRGetOOBConfirmationCodeRequestType requestType() const { return requestType_; }
  const std::optional<std::string>& email() const { return email_; }
  // The replacement address; set by verifyBeforeUpdateEmailWithAccessToken() and nullopt from the
  // other factories.
  const std::optional<std::string>& updatedEmail() const { return updatedEmail_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& continueURL() const { return continueURL_; }
  const std::optional<std::string>& iOSBundleID() const { return iOSBundleID_; }
  const std::optional<std::string>& androidPackageName() const { return androidPackageName_; }
  const std::optional<std::string>& androidMinimumVersion() const { return androidMinimumVersion_; }
  bool androidInstallApp() const { return androidInstallApp_; }
  // This flag and dynamicLinkDomain are public and writable: the constructor fills them from the
  // settings, and a later change still counts as long as it comes before the body is built.
  bool handleCodeInApp = false;
  std::optional<std::string> dynamicLinkDomain;

 private:
  FIRGetOOBConfirmationCodeRequestType requestType_;
  // nullopt means not supplied. The first three come from the constructor arguments, the rest from
  // the settings.
  std::optional<std::string> email_, updatedEmail_, accessToken_, continueURL_, iOSBundleID_,
      androidPackageName_, androidMinimumVersion_;
  bool androidInstallApp_ = false;
};
