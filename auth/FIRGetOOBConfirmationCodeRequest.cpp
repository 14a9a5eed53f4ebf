/*
 * Builds the request that has an out-of-band code mailed. Four factories each fix a request type
 * and pass on just the address or token that type needs, leaving the others nullopt. The
 * constructor copies the action-code settings into the request. When the body is built, the type
 * picks both the "requestType" string and the identifying fields, and the settings follow for
 * every type.
 */
#include "auth/FIRGetOOBConfirmationCodeRequest.h"

#include "auth/detail/RequestBody.h"

using Request = FIRGetOOBConfirmationCodeRequest;

Request::FIRGetOOBConfirmationCodeRequest(FIRGetOOBConfirmationCodeRequestType requestType,
                                          std::optional<std::string> email,
                                          std::optional<std::string> newEmail,
                                          std::optional<std::string> accessToken,
                                          const FIRActionCodeSettings* settings,
                                          FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("getOobConfirmationCode", std::move(configuration)),
      requestType_(requestType),
      email_(std::move(email)),
      updatedEmail_(std::move(newEmail)),
      accessToken_(std::move(accessToken)) {
  // The values are copied and the pointer is not kept, so the settings object need not outlive
  // this call. With null settings the optional fields stay nullopt and both flags stay false.
  if (settings) {
    continueURL_ = settings->URL();
    iOSBundleID_ = settings->iOSBundleID();
    androidPackageName_ = settings->androidPackageName();
    androidMinimumVersion_ = settings->androidMinimumVersion();
    androidInstallApp_ = settings->androidInstallIfNotAvailable();
    handleCodeInApp = settings->handleCodeInApp();
    dynamicLinkDomain = settings->dynamicLinkDomain();
  }
}

std::shared_ptr<Request> Request::passwordResetRequestWithEmail(
    std::string email, const FIRActionCodeSettings* settings, FIRAuthRequestConfigurationPtr c) {
  return std::make_shared<Request>(FIRGetOOBConfirmationCodeRequestTypePasswordReset,
                                   std::move(email), std::nullopt, std::nullopt, settings,
                                   std::move(c));
}

// The account is identified by its token alone; no address is passed, and the body for this type
// does not look at email_.
std::shared_ptr<Request> Request::verifyEmailRequestWithAccessToken(
    std::string accessToken, const FIRActionCodeSettings* settings,
    FIRAuthRequestConfigurationPtr c) {
  return std::make_shared<Request>(FIRGetOOBConfirmationCodeRequestTypeVerifyEmail, std::nullopt,
                                   std::nullopt, std::move(accessToken), settings, std::move(c));
}

std::shared_ptr<Request> Request::signInWithEmailLinkRequest(std::string email,
                                                             const FIRActionCodeSettings* settings,
                                                             FIRAuthRequestConfigurationPtr c) {
  return std::make_shared<Request>(FIRGetOOBConfirmationCodeRequestTypeEmailLink, std::move(email),
                                   std::nullopt, std::nullopt, settings, std::move(c));
}

// The new address goes into updatedEmail_, not email_, which stays nullopt; the body sends it as
// "newEmail" next to the token that names the account.
std::shared_ptr<Request> Request::verifyBeforeUpdateEmailWithAccessToken(
    std::string accessToken, std::string newEmail, const FIRActionCodeSettings* settings,
    FIRAuthRequestConfigurationPtr c) {
  return std::make_shared<Request>(FIRGetOOBConfirmationCodeRequestTypeVerifyBeforeUpdateEmail,
                                   std::nullopt, std::move(newEmail), std::move(accessToken),
                                   settings, std::move(c));
}

// These strings are what the server receives in place of the enum number. The switch has no
// default; a number cast to the enum from outside its four values falls to the return after it.
const char* Request::requestTypeStringValueForRequestType(FIRGetOOBConfirmationCodeRequestType t) {
  switch (t) {
    case FIRGetOOBConfirmationCodeRequestTypePasswordReset:
      return "PASSWORD_RESET";
    case FIRGetOOBConfirmationCodeRequestTypeVerifyEmail:
      return "VERIFY_EMAIL";
    case FIRGetOOBConfirmationCodeRequestTypeEmailLink:
      return "EMAIL_SIGNIN";
    case FIRGetOOBConfirmationCodeRequestTypeVerifyBeforeUpdateEmail:
      return "VERIFY_AND_CHANGE_EMAIL";
  }
  return "PASSWORD_RESET";
}

// The order is type, then identity, then settings. The error argument is unused, as no step here
// reports a failure.
std::optional<os::Value> Request::unencodedHTTPRequestBodyWithError(os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.always("requestType", requestTypeStringValueForRequestType(requestType_));
  // The type decides what identifies the account, whatever else was passed to the constructor: a
  // password reset built with a token as well still leaves that token out.
  switch (requestType_) {
    case FIRGetOOBConfirmationCodeRequestTypePasswordReset:
    case FIRGetOOBConfirmationCodeRequestTypeEmailLink:
      body.whenSet("email", email_);
      break;
    case FIRGetOOBConfirmationCodeRequestTypeVerifyEmail:
      body.whenSet("idToken", accessToken_);
      break;
    case FIRGetOOBConfirmationCodeRequestTypeVerifyBeforeUpdateEmail:
      body.whenSet("newEmail", updatedEmail_);
      body.whenSet("idToken", accessToken_);
      break;
  }
  // Shared by all types. The two flags use trueWhen instead of whenSet because they are plain
  // bools with no unset state.
  body.whenSet("continueUrl", continueURL_);
  body.whenSet("iOSBundleId", iOSBundleID_);
  body.whenSet("androidPackageName", androidPackageName_);
  body.whenSet("androidMinimumVersion", androidMinimumVersion_);
  body.trueWhen("androidInstallApp", androidInstallApp_);
  body.trueWhen("canHandleCodeInApp", handleCodeInApp);
  body.whenSet("dynamicLinkDomain", dynamicLinkDomain);
  return body.value();
}
