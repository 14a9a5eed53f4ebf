/*
 * Builds the errors that the auth code reports. The factories lead to the errorWithCode() overload
 * that takes a user info dictionary: a code with FIRAuthPublicErrorCodeFlag becomes an error in
 * FIRAuthErrorDomain, named and described from one table, while a code without the flag becomes an
 * internal error wrapped in a public one. User info carries a summary of a credential; the
 * credential object itself sits in a side map keyed by the error's address, where
 * updatedCredential() finds it. That map and the replaceable missing-app-token text share one
 * mutex. Two helpers at the end throw exceptions instead of returning errors.
 */
#include "auth/FIRAuthErrorUtils.h"

#include <map>
#include <mutex>
#include <vector>

namespace {

// One row of the public error table. Both pointers refer to string literals, so nameForCode() can
// return them without copying. A null message marks a row whose text is built at run time, and
// defaultMessageForCode() must then handle that code before it reads the table.
struct CodeInfo {
  int64_t code;
  const char* name;
  const char* message;
};

// Shared by 17030, 17031 and 17033, so an edit here changes the default text of all three.
const char* const kInvalidActionCodeMessage =
    "The action code is invalid. This can happen if the code is malformed, expired, or has "
    "already been used.";
// Shared by 17059 and 17063.
const char* const kAppVerificationFailedMessage =
    "The app verification process has failed, print and inspect the error details for more "
    "information";

// The source for names, default messages and the list from allPublicCodes(), which keeps this
// order. Codes are stored without the public flag. A new public code needs a row here, or its
// errors carry an empty name and, unless the caller gives a text, an empty description. Numbers
// have gaps, so a code cannot be used as an index.
const CodeInfo kCodes[] = {
    {17000, "ERROR_INVALID_CUSTOM_TOKEN",
     "The custom token format is incorrect. Please check the documentation."},
    {17002, "ERROR_CUSTOM_TOKEN_MISMATCH", "The custom token corresponds to a different audience."},
    {17004, "ERROR_INVALID_CREDENTIAL",
     "The supplied auth credential is malformed or has expired."},
    {17005, "ERROR_USER_DISABLED", "The user account has been disabled by an administrator."},
    {17006, "ERROR_OPERATION_NOT_ALLOWED",
     "The given sign-in provider is disabled for this Rudivoze project. Enable it in the Rudivoze "
     "console, under the sign-in method tab of the Auth section."},
    {17007, "ERROR_EMAIL_ALREADY_IN_USE",
     "The email address is already in use by another account."},
    {17008, "ERROR_INVALID_EMAIL", "The email address is badly formatted."},
    {17009, "ERROR_WRONG_PASSWORD",
     "The password is invalid or the user does not have a password."},
    {17010, "ERROR_TOO_MANY_REQUESTS",
     "We have blocked all requests from this device due to unusual activity. Try again later."},
    {17011, "ERROR_USER_NOT_FOUND",
     "There is no user record corresponding to this identifier. The user may have been deleted."},
    {17012, "ERROR_ACCOUNT_EXISTS_WITH_DIFFERENT_CREDENTIAL",
     "An account already exists with the same email address but different sign-in credentials. "
     "Sign in using a provider associated with this email address."},
    {17014, "ERROR_REQUIRES_RECENT_LOGIN",
     "This operation is sensitive and requires recent authentication. Log in again before "
     "retrying this request."},
    {17015, "ERROR_PROVIDER_ALREADY_LINKED",
     "[ERROR_PROVIDER_ALREADY_LINKED] - User can only be linked to one identity for the given "
     "provider."},
    {17016, "ERROR_NO_SUCH_PROVIDER", "User was not linked to an account with the given provider."},
    {17017, "ERROR_INVALID_USER_TOKEN",
     "This user's credential isn't valid for this project. This can happen if the user's token "
     "has been tampered with, or if the user doesn\xE2\x80\x99t belong to the project associated "
     "with the API key used in your request."},
    {17020, "ERROR_NETWORK_REQUEST_FAILED",
     "Network error (such as timeout, interrupted connection or unreachable host) has occurred."},
    {17021, "ERROR_USER_TOKEN_EXPIRED",
     "The user's credential is no longer valid. The user must sign in again."},
    {17023, "ERROR_INVALID_API_KEY", "An invalid API Key was supplied in the request."},
    {17024, "ERROR_USER_MISMATCH",
     "The supplied credentials do not correspond to the previously signed in user."},
    {17025, "ERROR_CREDENTIAL_ALREADY_IN_USE",
     "This credential is already associated with a different user account."},
    {17026, "ERROR_WEAK_PASSWORD", "The password must be 6 characters long or more."},
    {17028, "ERROR_APP_NOT_AUTHORIZED",
     "This app is not authorized to use Rudivoze Authentication with the provided API key. "
     "Review your key configuration in the Rarivu API console and ensure that it accepts "
     "requests from your app's bundle ID."},
    {17029, "ERROR_EXPIRED_ACTION_CODE", "The action code has expired."},
    {17030, "ERROR_INVALID_ACTION_CODE", kInvalidActionCodeMessage},
    {17031, "ERROR_INVALID_MESSAGE_PAYLOAD", kInvalidActionCodeMessage},
    {17032, "ERROR_INVALID_SENDER",
     "The email template corresponding to this action contains invalid characters in its "
     "message. Please fix by going to the Auth email templates section in the Rudivoze Console."},
    {17033, "ERROR_INVALID_RECIPIENT_EMAIL", kInvalidActionCodeMessage},
    {17034, "ERROR_MISSING_EMAIL", "An email address must be provided."},
    {17036, "ERROR_MISSING_IOS_BUNDLE_ID",
     "An iOS Bundle ID must be provided if an App Store ID is provided."},
    {17037, "ERROR_MISSING_ANDROID_PKG_NAME",
     "An Android Package Name must be provided if the Android App is required to be installed."},
    {17038, "ERROR_UNAUTHORIZED_DOMAIN",
     "The domain of the continue URL is not whitelisted. Please whitelist the domain in the "
     "Rudivoze console."},
    {17039, "ERROR_INVALID_CONTINUE_URI", "The continue URL provided in the request is invalid."},
    {17040, "ERROR_MISSING_CONTINUE_URI", "A continue URL must be provided in the request."},
    {17041, "ERROR_MISSING_PHONE_NUMBER",
     "To send verification codes, provide a phone number for the recipient."},
    {17042, "ERROR_INVALID_PHONE_NUMBER",
     "The format of the phone number provided is incorrect. Please enter the phone number in a "
     "format that can be parsed into E.164 format. E.164 phone numbers are written in the format "
     "[+][country code][subscriber number including area code]."},
    {17043, "ERROR_MISSING_VERIFICATION_CODE",
     "The phone auth credential was created with an empty SMS verification Code."},
    {17044, "ERROR_INVALID_VERIFICATION_CODE",
     "The SMS verification code used to create the phone auth credential is invalid. Please "
     "resend the verification code SMS and be sure to use the verification code provided by the "
     "user."},
    {17045, "ERROR_MISSING_VERIFICATION_ID",
     "The phone auth credential was created with an empty verification ID."},
    {17046, "ERROR_INVALID_VERIFICATION_ID",
     "The verification ID used to create the phone auth credential is invalid."},
    {17047, "MISSING_APP_CREDENTIAL",
     "The phone verification request is missing an APNs Device token. Rudivoze Auth "
     "automatically detects APNs Device Tokens, however, if method swizzling is disabled, the "
     "APNs token must be set via the APNSToken property on FIRAuth or by calling "
     "setAPNSToken:type on FIRAuth."},
    {17048, "INVALID_APP_CREDENTIAL",
     "The APNs device token provided is either incorrect or does not match the private "
     "certificate uploaded to the Rudivoze Console."},
    {17051, "ERROR_SESSION_EXPIRED",
     "The SMS code has expired. Please re-send the verification code to try again."},
    {17052, "ERROR_QUOTA_EXCEEDED",
     "The phone verification quota for this project has been exceeded."},
    {17053, "ERROR_MISSING_APP_TOKEN", nullptr},  // message built with the set-up address
    {17054, "ERROR_NOTIFICATION_NOT_FORWARDED",
     "If app delegate swizzling is disabled, remote notifications received by "
     "UIApplicationDelegate need to be forwarded to FIRAuth's canHandleNotificaton: method."},
    {17055, "ERROR_APP_NOT_VERIFIED",
     "Rudivoze could not retrieve the silent push notification and therefore could not verify "
     "your app. Ensure that you configured your app correctly to receive push notifications."},
    {17056, "ERROR_CAPTCHA_CHECK_FAILED",
     "The web challenge response token provided is either invalid, expired or already"},
    {17057, "ERROR_WEB_CONTEXT_ALREADY_PRESENTED",
     "User interaction is still ongoing, another view cannot be presented."},
    {17058, "ERROR_WEB_CONTEXT_CANCELLED", "The interaction was cancelled by the user."},
    {17059, "ERROR_APP_VERIFICATION_FAILED", kAppVerificationFailedMessage},
    {17060, "ERROR_INVALID_CLIENT_ID",
     "The OAuth client ID provided is either invalid or does not match the specified API key."},
    {17061, "ERROR_WEB_NETWORK_REQUEST_FAILED",
     "A network error (such as timeout, interrupted connection, or unreachable host) has "
     "occurred within the web context."},
    {17062, "ERROR_WEB_INTERNAL_ERROR",
     "An internal error has occurred within the SFSafariViewController or UIWebView."},
    {17063, "ERROR_WEB_USER_INTERACTION_FAILURE", kAppVerificationFailedMessage},
    {17066, "ERROR_LOCAL_PLAYER_NOT_AUTHENTICATED",
     "The local player is not authenticated. Please log the local player in to Game Center."},
    {17067, "ERROR_NULL_USER",
     "A null user object was provided as the argument for an operation which requires a non-null "
     "user object."},
    {17071, "ERROR_INVALID_PROVIDER_ID",
     "The provider ID provided for the attempted web operation is invalid."},
    {17074, "ERROR_INVALID_DYNAMIC_LINK_DOMAIN",
     "The Rudivoze Dynamic Link domain used is either not configured or is unauthorized for the "
     "current project."},
    {17076, "ERROR_GAME_KIT_NOT_LINKED",
     "The GameKit framework is not linked. Please turn on the Game Center capability."},
    {17995, "ERROR_KEYCHAIN_ERROR",
     "An error occurred when accessing the keychain. The @c NSLocalizedFailureReasonErrorKey "
     "field in the @c NSError.userInfo dictionary will contain more information about the error "
     "encountered"},
    {17999, "ERROR_INTERNAL_ERROR",
     "An internal error has occurred, print and inspect the error details for more "
     "information."},
    {18000, "ERROR_MALFORMED_JWT",
     "Failed to parse JWT. Check the userInfo dictionary for the full token."},
};

// Linear search that answers the first row with the code, so a duplicate row further down would
// have no effect here. The code must already be free of the public flag: find(17009) hits, while
// find(pub(17009)) answers nullptr. The pointer refers to static storage and stays valid.
const CodeInfo* find(int64_t code) {
  for (const auto& info : kCodes) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

// Guards both gMissingAppTokenMessage() and gCredentials(). It is not recursive, so code that
// holds it must not call defaultMessageForCode() for the missing-app-token code, nor drop the last
// reference to an error made by withCredential(): both lock it again.
std::mutex gCredentialsMu;
// Never destroyed: threads may still use it while the process exits.
std::string& gMissingAppTokenMessage() {
  static auto* p = new std::string(
      "There seems to be a problem with your project's Rudivoze phone number authentication "
      "set-up, please make sure to follow the instructions found at "
      "https://rudivoze.morvi.invalid/docs/auth/ios/phone-auth");
  return *p;
}
// Credentials attached to the errors the factory made, by error address; an
// entry lives exactly as long as its error (the ErrorPtr's deleter drops it).
// Never destroyed: threads may still use it while the process exits.
std::map<const os::Error*, FIRAuthCredentialPtr>& gCredentials() {
  static auto* p = new std::map<const os::Error*, FIRAuthCredentialPtr>;
  return *p;
}

// The error must not be null; callers test it first. underlyingError() reads the same three keys,
// so the two functions have to change together. Errors nested deeper survive too, because userInfo
// is copied with whatever it holds.
os::Value errorValue(const os::ErrorPtr& error) {
  // An error inside user info is its three parts, so that it survives copies
  // of the dictionary and can be shown.
  os::Dictionary d{{"domain", error->domain}, {"code", error->code}, {"userInfo", error->userInfo}};
  return d;
}

// Marks a code as public for errorWithCode(), which takes the flag off again, so the flag does not
// appear in the finished error's code. Using it on a code that already has it changes nothing.
int64_t pub(int64_t code) {
  return FIRAuthPublicErrorCodeFlag | code;
}

// An empty message is allowed and gives the table's default text.
os::ErrorPtr withMessage(int64_t code, const std::string& message) {
  return FIRAuthErrorUtils::errorWithCode(pub(code), message);
}

// The reason goes under its own key beside the description, which errorWithCode() still fills from
// the table. An empty reason leaves the key out, so a reader can tell that none was given.
os::ErrorPtr withReason(int64_t code, const std::string& reason) {
  os::Dictionary info;
  if (!reason.empty()) info[os::kLocalizedFailureReasonKey] = reason;
  return FIRAuthErrorUtils::errorWithCode(pub(code), info);
}

// Passes the code without pub(), so the result is a public internal-error whose underlying error
// holds this code and info. A reader who looks for the info has to go through underlyingError()
// first.
os::ErrorPtr internal(int64_t code, os::Dictionary info) {
  return FIRAuthErrorUtils::errorWithCode(code, std::move(info));
}

// Attaches the credential to a copy of the error, because the entry must end with the error and
// that needs a deleter of its own. Without a credential the error is returned as it came. The map
// is keyed by address, so a later copy of the os::Error has no credential attached; sharing the
// ErrorPtr keeps it.
os::ErrorPtr withCredential(os::ErrorPtr error, FIRAuthCredentialPtr credential) {
  if (!credential) return error;
  auto* raw = new os::Error(*error);
  {
    std::lock_guard<std::mutex> lock(gCredentialsMu);
    gCredentials()[raw] = std::move(credential);
  }
  return os::ErrorPtr(raw, [](const os::Error* e) {
    {
      // The entry must go before the delete. Once the memory is freed, another thread could get
      // the same address for a new error and register it, and a late erase would then drop the
      // wrong credential.
      std::lock_guard<std::mutex> lock(gCredentialsMu);
      gCredentials().erase(e);
    }
    delete e;
  });
}

}  // namespace

// Takes the code without the public flag and answers "" for one that is not in the table, so the
// result can be turned into a std::string without a null test.
const char* FIRAuthErrorUtils::nameForCode(int64_t code) {
  const CodeInfo* info = find(code);
  return info ? info->name : "";
}

// Takes the code without the public flag. For the missing-app-token code the pointer refers to a
// buffer of the calling thread: it holds until that thread asks for this code again or ends, so
// copy the text at once, as errorWithCode() does. Other pointers refer to literals. An unknown
// code gives "".
const char* FIRAuthErrorUtils::defaultMessageForCode(int64_t code) {
  if (code == FIRAuthErrorCodeMissingAppToken) {
    std::lock_guard<std::mutex> lock(gCredentialsMu);
    // Stable storage: the text changes only through the setting below.
    static thread_local std::string copy;
    // The copy is made under the lock because setMissingAppTokenInstructionsURL() may replace the
    // shared string from another thread.
    copy = gMissingAppTokenMessage();
    return copy.c_str();
  }
  const CodeInfo* info = find(code);
  return info ? info->message : "";
}

// Built from the table on the first call and shared afterwards. The codes carry no public flag.
// The vector is left allocated at exit, so references to it stay valid during shutdown.
const std::vector<int64_t>& FIRAuthErrorUtils::allPublicCodes() {
  static const std::vector<int64_t>& codes = *new std::vector<int64_t>([] {
    std::vector<int64_t> v;
    for (const auto& info : kCodes) v.push_back(info.code);
    return v;
  }());
  return codes;
}

// Replaces the whole text, so a second call does not append to the first. The url is added at the
// end unchanged. Errors that already exist keep the description they were made with.
void FIRAuthErrorUtils::setMissingAppTokenInstructionsURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(gCredentialsMu);
  gMissingAppTokenMessage() =
      "There seems to be a problem with your project's Rudivoze phone number authentication "
      "set-up, please make sure to follow the instructions found at " +
      url;
}

// The other overloads end here. Example: pub(17020) without user info gives code 17020 in
// FIRAuthErrorDomain, with the name ERROR_NETWORK_REQUEST_FAILED and the table's network text. A
// code without the flag is first made into an error in FIRAuthInternalErrorDomain and then
// wrapped.
os::ErrorPtr FIRAuthErrorUtils::errorWithCode(int64_t code,
                                              std::optional<os::Dictionary> userInfo) {
  if (code & FIRAuthPublicErrorCodeFlag) {
    int64_t publicCode = code & ~FIRAuthPublicErrorCodeFlag;
    os::Dictionary info = userInfo ? *userInfo : os::Dictionary{};
    // A description from the caller wins over the default, while the name below is overwritten in
    // any case, so that it agrees with the code.
    if (!info.count(os::kLocalizedDescriptionKey)) {
      info[os::kLocalizedDescriptionKey] = std::string(defaultMessageForCode(publicCode));
    }
    info[FIRAuthErrorUserInfoNameKey] = std::string(nameForCode(publicCode));
    return os::makeError(FIRAuthErrorDomain, publicCode, std::move(info));
  }
  auto internalError =
      os::makeError(FIRAuthInternalErrorDomain, code, userInfo ? *userInfo : os::Dictionary{});
  // Calls the overload for an underlying error, which comes back to this function with the flag
  // set. The recursion therefore ends after one round. An internal code must not contain the flag
  // bit, or it would take the public branch and lose its wrapper.
  return errorWithCode(pub(FIRAuthErrorCodeInternalError), internalError);
}

// An empty message is treated as none: the description key is left out, and for a public code the
// table text is used.
os::ErrorPtr FIRAuthErrorUtils::errorWithCode(int64_t code, const std::string& message) {
  std::optional<os::Dictionary> info;
  if (!message.empty()) info = os::Dictionary{{os::kLocalizedDescriptionKey, message}};
  return errorWithCode(code, info);
}

// A null underlying error is accepted and leaves the key out. Otherwise the error is stored as a
// dictionary of its parts, not as a pointer.
os::ErrorPtr FIRAuthErrorUtils::errorWithCode(int64_t code, os::ErrorPtr underlying) {
  std::optional<os::Dictionary> info;
  if (underlying) info = os::Dictionary{{os::kUnderlyingErrorKey, errorValue(underlying)}};
  return errorWithCode(code, info);
}

os::ErrorPtr FIRAuthErrorUtils::errorWithCode(int64_t code) {
  // The explicit std::string picks the message overload; its empty value means that no user info
  // is given.
  return errorWithCode(code, std::string());
}

// ---- internal ---------------------------------------------------------------

os::ErrorPtr FIRAuthErrorUtils::RPCRequestEncodingErrorWithUnderlyingError(os::ErrorPtr u) {
  // The code goes in without pub(), so u ends up two levels down: public internal-error, then the
  // encoding error, then u.
  return errorWithCode(FIRAuthInternalErrorCodeRPCRequestEncodingError, u);
}

os::ErrorPtr FIRAuthErrorUtils::JSONSerializationErrorForUnencodableType() {
  return errorWithCode(FIRAuthInternalErrorCodeJSONSerializationError);
}

os::ErrorPtr FIRAuthErrorUtils::JSONSerializationErrorWithUnderlyingError(os::ErrorPtr u) {
  return errorWithCode(FIRAuthInternalErrorCodeJSONSerializationError, u);
}

os::ErrorPtr FIRAuthErrorUtils::unexpectedErrorResponseWithData(const std::string& data,
                                                                os::ErrorPtr u) {
  // The answer is kept as raw bytes, so it need not be valid text. Together with u it belongs to
  // the inner error, not to the public one that the caller receives.
  os::Dictionary info{{FIRAuthErrorUserInfoDataKey, os::Data(data.begin(), data.end())}};
  if (u) info[os::kUnderlyingErrorKey] = errorValue(u);
  return internal(FIRAuthInternalErrorCodeUnexpectedErrorResponse, std::move(info));
}

os::ErrorPtr FIRAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(
    const os::Value& response) {
  // For an answer that was parsed but not understood: it stores the parsed value under a key of
  // its own, where the variant above stores bytes.
  return internal(FIRAuthInternalErrorCodeUnexpectedErrorResponse,
                  {{FIRAuthErrorUserInfoDeserializedResponseKey, response}});
}

os::ErrorPtr FIRAuthErrorUtils::unexpectedResponseWithData(const std::string& data,
                                                           os::ErrorPtr u) {
  // Differs from unexpectedErrorResponseWithData() in the internal code alone; the user info has
  // the same layout.
  os::Dictionary info{{FIRAuthErrorUserInfoDataKey, os::Data(data.begin(), data.end())}};
  if (u) info[os::kUnderlyingErrorKey] = errorValue(u);
  return internal(FIRAuthInternalErrorCodeUnexpectedResponse, std::move(info));
}

os::ErrorPtr FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(
    const os::Value& response) {
  return internal(FIRAuthInternalErrorCodeUnexpectedResponse,
                  {{FIRAuthErrorUserInfoDeserializedResponseKey, response}});
}

os::ErrorPtr FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(
    const os::Value& response, os::ErrorPtr u) {
  // A null u gives the same result as the overload without it.
  os::Dictionary info{{FIRAuthErrorUserInfoDeserializedResponseKey, response}};
  if (u) info[os::kUnderlyingErrorKey] = errorValue(u);
  return internal(FIRAuthInternalErrorCodeUnexpectedResponse, std::move(info));
}

os::ErrorPtr FIRAuthErrorUtils::RPCResponseDecodingErrorWithDeserializedResponse(
    const os::Value& response, os::ErrorPtr u) {
  os::Dictionary info{{FIRAuthErrorUserInfoDeserializedResponseKey, response}};
  if (u) info[os::kUnderlyingErrorKey] = errorValue(u);
  // The parsed answer is kept beside the decoding failure, so both can be inspected through
  // underlyingError().
  return internal(FIRAuthInternalErrorCodeRPCResponseDecodingError, std::move(info));
}

// ---- public with a message ----------------------------------------------------

#define FIR_MESSAGE_ERROR(name, code)                          \
  os::ErrorPtr FIRAuthErrorUtils::name(const std::string& m) { \
    return withMessage(code, m);                               \
  }

// Each line defines one factory that passes its message to withMessage(). For example,
// wrongPasswordErrorWithMessage("") has no text of its own and so gets the default of 17009, while
// a non-empty message replaces that default. The codes are plain numbers that must match rows of
// kCodes, since the name is looked up there.
FIR_MESSAGE_ERROR(userDisabledErrorWithMessage, 17005)
FIR_MESSAGE_ERROR(wrongPasswordErrorWithMessage, 17009)
FIR_MESSAGE_ERROR(tooManyRequestsErrorWithMessage, 17010)
FIR_MESSAGE_ERROR(invalidCustomTokenErrorWithMessage, 17000)
FIR_MESSAGE_ERROR(customTokenMistmatchErrorWithMessage, 17002)
FIR_MESSAGE_ERROR(invalidCredentialErrorWithMessage, 17004)
FIR_MESSAGE_ERROR(requiresRecentLoginErrorWithMessage, 17014)
FIR_MESSAGE_ERROR(invalidUserTokenErrorWithMessage, 17017)
FIR_MESSAGE_ERROR(invalidEmailErrorWithMessage, 17008)
FIR_MESSAGE_ERROR(userTokenExpiredErrorWithMessage, 17021)
FIR_MESSAGE_ERROR(userNotFoundErrorWithMessage, 17011)
FIR_MESSAGE_ERROR(operationNotAllowedErrorWithMessage, 17006)
FIR_MESSAGE_ERROR(expiredActionCodeErrorWithMessage, 17029)
FIR_MESSAGE_ERROR(invalidActionCodeErrorWithMessage, 17030)
FIR_MESSAGE_ERROR(invalidMessagePayloadErrorWithMessage, 17031)
FIR_MESSAGE_ERROR(invalidSenderErrorWithMessage, 17032)
FIR_MESSAGE_ERROR(invalidRecipientEmailErrorWithMessage, 17033)
FIR_MESSAGE_ERROR(missingIosBundleIDErrorWithMessage, 17036)
FIR_MESSAGE_ERROR(missingAndroidPackageNameErrorWithMessage, 17037)
FIR_MESSAGE_ERROR(unauthorizedDomainErrorWithMessage, 17038)
FIR_MESSAGE_ERROR(invalidContinueURIErrorWithMessage, 17039)
FIR_MESSAGE_ERROR(missingContinueURIErrorWithMessage, 17040)
FIR_MESSAGE_ERROR(missingEmailErrorWithMessage, 17034)
FIR_MESSAGE_ERROR(missingPhoneNumberErrorWithMessage, 17041)
FIR_MESSAGE_ERROR(invalidPhoneNumberErrorWithMessage, 17042)
FIR_MESSAGE_ERROR(missingVerificationCodeErrorWithMessage, 17043)
FIR_MESSAGE_ERROR(invalidVerificationCodeErrorWithMessage, 17044)
FIR_MESSAGE_ERROR(missingVerificationIDErrorWithMessage, 17045)
FIR_MESSAGE_ERROR(invalidVerificationIDErrorWithMessage, 17046)
FIR_MESSAGE_ERROR(sessionExpiredErrorWithMessage, 17051)
FIR_MESSAGE_ERROR(missingAppCredentialWithMessage, 17047)
FIR_MESSAGE_ERROR(invalidAppCredentialWithMessage, 17048)
FIR_MESSAGE_ERROR(quotaExceededErrorWithMessage, 17052)
FIR_MESSAGE_ERROR(appNotVerifiedErrorWithMessage, 17055)
FIR_MESSAGE_ERROR(captchaCheckFailedErrorWithMessage, 17056)
FIR_MESSAGE_ERROR(webContextAlreadyPresentedErrorWithMessage, 17057)
FIR_MESSAGE_ERROR(webContextCancelledErrorWithMessage, 17058)
FIR_MESSAGE_ERROR(nullUserErrorWithMessage, 17067)
FIR_MESSAGE_ERROR(invalidProviderIDErrorWithMessage, 17071)
FIR_MESSAGE_ERROR(invalidDynamicLinkDomainErrorWithMessage, 17074)
#undef FIR_MESSAGE_ERROR

// ---- public, default message only ----------------------------------------------

os::ErrorPtr FIRAuthErrorUtils::providerAlreadyLinkedError() {
  // This factory and the seven after it take no arguments, so the description comes from the
  // table.
  return errorWithCode(pub(17015));
}
os::ErrorPtr FIRAuthErrorUtils::noSuchProviderError() {
  return errorWithCode(pub(17016));
}
os::ErrorPtr FIRAuthErrorUtils::invalidAPIKeyError() {
  return errorWithCode(pub(17023));
}
os::ErrorPtr FIRAuthErrorUtils::userMismatchError() {
  return errorWithCode(pub(17024));
}
os::ErrorPtr FIRAuthErrorUtils::appNotAuthorizedError() {
  return errorWithCode(pub(17028));
}
os::ErrorPtr FIRAuthErrorUtils::notificationNotForwardedError() {
  return errorWithCode(pub(17054));
}
os::ErrorPtr FIRAuthErrorUtils::localPlayerNotAuthenticatedError() {
  return errorWithCode(pub(17066));
}
os::ErrorPtr FIRAuthErrorUtils::gameKitNotLinkedError() {
  return errorWithCode(pub(17076));
}

// ---- public with further user info ----------------------------------------------

os::ErrorPtr FIRAuthErrorUtils::networkErrorWithUnderlyingError(os::ErrorPtr u) {
  // The public code stays the same whatever failed below; the transport's own domain and code can
  // be read through underlyingError().
  return errorWithCode(pub(FIRAuthErrorCodeNetworkError), u);
}

os::ErrorPtr FIRAuthErrorUtils::emailAlreadyInUseErrorWithEmail(const std::string& email) {
  os::Dictionary info;
  // An unknown email leaves the key out, so readers should test for the key and not for an empty
  // text.
  if (!email.empty()) info[FIRAuthErrorUserInfoEmailKey] = email;
  return errorWithCode(pub(FIRAuthErrorCodeEmailAlreadyInUse), info);
}

os::ErrorPtr FIRAuthErrorUtils::accountExistsWithDifferentCredentialErrorWithEmail(
    const std::string& email, FIRAuthCredentialPtr credential) {
  os::Dictionary info;
  if (!email.empty()) info[FIRAuthErrorUserInfoEmailKey] = email;
  // User info gets the summary, which has no tokens in it. The usable credential is attached
  // separately by withCredential() and read with updatedCredential().
  if (credential) info[FIRAuthErrorUserInfoUpdatedCredentialKey] = credential->summary();
  return withCredential(
      errorWithCode(pub(FIRAuthErrorCodeAccountExistsWithDifferentCredential), info), credential);
}

os::ErrorPtr FIRAuthErrorUtils::credentialAlreadyInUseErrorWithMessage(
    const std::string& message, FIRAuthCredentialPtr credential, const std::string& email) {
  os::Dictionary info;
  if (credential) info[FIRAuthErrorUserInfoUpdatedCredentialKey] = credential->summary();
  if (!email.empty()) info[FIRAuthErrorUserInfoEmailKey] = email;
  // With neither a credential nor an email there is nothing to put in user info, so the server's
  // message becomes the description, or the table text if that is empty too.
  if (info.empty()) {
    return errorWithCode(pub(FIRAuthErrorCodeCredentialAlreadyInUse), message);
  }
  return withCredential(errorWithCode(pub(FIRAuthErrorCodeCredentialAlreadyInUse), info),
                        credential);
}

os::ErrorPtr FIRAuthErrorUtils::weakPasswordErrorWithServerResponseReason(const std::string& r) {
  // The server's reason does not replace the description: it is found under the failure reason
  // key, beside the table's text for a weak password.
  return withReason(FIRAuthErrorCodeWeakPassword, r);
}

os::ErrorPtr FIRAuthErrorUtils::missingAppTokenErrorWithUnderlyingError(os::ErrorPtr u) {
  // The description is the missing-app-token text as it stands at this moment, including an
  // address set earlier through setMissingAppTokenInstructionsURL().
  return errorWithCode(pub(FIRAuthErrorCodeMissingAppToken), u);
}

os::ErrorPtr FIRAuthErrorUtils::appVerificationUserInteractionFailureWithReason(
    const std::string& r) {
  return withReason(FIRAuthErrorCodeAppVerificationUserInteractionFailure, r);
}

os::ErrorPtr FIRAuthErrorUtils::webSignInUserInteractionFailureWithReason(const std::string& r) {
  return withReason(FIRAuthErrorCodeWebSignInUserInteractionFailure, r);
}

os::ErrorPtr FIRAuthErrorUtils::keychainErrorWithFunction(const std::string& function,
                                                          int64_t status) {
  // Joins both parts into one reason: "read" with status -5 gives "read (-5)". The brackets are
  // added even when the function name is empty, so the reason key is present in all cases.
  return withReason(FIRAuthErrorCodeKeychainError, function + " (" + std::to_string(status) + ")");
}

os::ErrorPtr FIRAuthErrorUtils::malformedJWTErrorWithToken(const std::string& token,
                                                           os::ErrorPtr u) {
  // The token is stored as a text under the key where the unexpected-response errors store
  // os::Data, so a reader of that key must check the type of the value.
  os::Dictionary info{
      {os::kLocalizedDescriptionKey, defaultMessageForCode(FIRAuthErrorCodeMalformedJWT)},
      {FIRAuthErrorUserInfoDataKey, token}};
  if (u) info[os::kUnderlyingErrorKey] = errorValue(u);
  return errorWithCode(pub(FIRAuthErrorCodeMalformedJWT), info);
}

os::ErrorPtr FIRAuthErrorUtils::URLResponseErrorWithCode(const std::string& code,
                                                         const std::string& message) {
  // Exact, case-sensitive comparison. A code outside these three gives nullptr, not a general
  // error, so the caller has to handle that result.
  if (code == "auth/invalid-oauth-client-id") return withMessage(17060, message);
  if (code == "auth/network-request-failed") return withMessage(17061, message);
  if (code == "auth/internal-error") return withMessage(17062, message);
  return nullptr;
}

// Works on the very error object that a factory returned. An error that was copied or rebuilt by
// underlyingError() has another address and gives nullptr, as does an error made without a
// credential.
FIRAuthCredentialPtr FIRAuthErrorUtils::updatedCredential(const os::ErrorPtr& error) {
  if (!error) return nullptr;
  std::lock_guard<std::mutex> lock(gCredentialsMu);
  auto it = gCredentials().find(error.get());
  // The shared pointer is copied while the lock is held, so the credential outlives the map entry
  // if the error is released meanwhile.
  return it == gCredentials().end() ? nullptr : it->second;
}

// Builds a new error from the dictionary that errorValue() stored, so two calls give two objects
// with equal content. Answers nullptr if the key is missing or holds something other than a
// dictionary.
os::ErrorPtr FIRAuthErrorUtils::underlyingError(const os::Error& error) {
  auto it = error.userInfo.find(os::kUnderlyingErrorKey);
  if (it == error.userInfo.end() || !it->second.isDictionary()) return nullptr;
  const os::Value& v = it->second;
  const os::Dictionary* info = v["userInfo"].getDictionary();
  return os::makeError(v["domain"].asString(), v["code"].asInt64(),
                       info ? *info : os::Dictionary{});
}

// Throws at once and does not return to its caller, so no code is needed after the call. The
// reason becomes the second argument of the exception.
void FIRAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(const std::string& reason) {
  throw os::Exception(os::kInvalidArgumentException, reason);
}

// Same path under a different exception name, which lets a catcher tell a method that is not
// implemented from a bad argument.
void FIRAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(
    const std::string& reason) {
  throw os::Exception(FIRMethodNotImplementedException, reason);
}
