/*
 * Runs each RPC as one exchange: encode the request, post it through the issuer, parse the JSON
 * answer, then fill the response or choose an error. The RPC methods create an empty response and
 * share postWithRequest(), which does all the work common to them. Server error text goes through
 * clientErrorWithServerErrorMessage(), which lets the response object interpret the code first and
 * then consults fixed tables and special cases. The exchange keeps no state in the implementation
 * beyond the issuer, so separate RPCs do not depend on each other's order.
 */
#include "auth/FIRAuthBackendRPCImplementation.h"

#include <map>

#include "auth/FIRAuthBackendRPCIssuerImplementation.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRCreateAuthURIRequest.h"
#include "auth/FIRCreateAuthURIResponse.h"
#include "auth/FIRDeleteAccountRequest.h"
#include "auth/FIRDeleteAccountResponse.h"
#include "auth/FIREmailLinkSignInRequest.h"
#include "auth/FIREmailLinkSignInResponse.h"
#include "auth/FIRGetAccountInfoRequest.h"
#include "auth/FIRGetAccountInfoResponse.h"
#include "auth/FIRGetOOBConfirmationCodeRequest.h"
#include "auth/FIRGetOOBConfirmationCodeResponse.h"
#include "auth/FIRGetProjectConfigRequest.h"
#include "auth/FIRGetProjectConfigResponse.h"
#include "auth/FIROAuthCredential.h"
#include "auth/FIRPhoneAuthCredential.h"
#include "auth/FIRResetPasswordRequest.h"
#include "auth/FIRResetPasswordResponse.h"
#include "auth/FIRSecureTokenRequest.h"
#include "auth/FIRSecureTokenResponse.h"
#include "auth/FIRSendVerificationCodeRequest.h"
#include "auth/FIRSendVerificationCodeResponse.h"
#include "auth/FIRSetAccountInfoRequest.h"
#include "auth/FIRSetAccountInfoResponse.h"
#include "auth/FIRSignInWithGameCenterRequest.h"
#include "auth/FIRSignInWithGameCenterResponse.h"
#include "auth/FIRSignUpNewUserRequest.h"
#include "auth/FIRSignUpNewUserResponse.h"
#include "auth/FIRVerifyAssertionRequest.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "auth/FIRVerifyClientRequest.h"
#include "auth/FIRVerifyClientResponse.h"
#include "auth/FIRVerifyCustomTokenRequest.h"
#include "auth/FIRVerifyCustomTokenResponse.h"
#include "auth/FIRVerifyPasswordRequest.h"
#include "auth/FIRVerifyPasswordResponse.h"
#include "auth/FIRVerifyPhoneNumberRequest.h"
#include "auth/FIRVerifyPhoneNumberResponse.h"
#include "os/foundation/JSON.h"

namespace {

constexpr const char* kJSONContentType = "application/json";
// Replaces the server's own detail for MISSING_CLIENT_IDENTIFIER, so that the developer reads a
// likely cause.
constexpr const char* kMissingClientIdentifierMessage =
    "Missing app verification via web challenge or APNS token. Please verify that "
    "appVerificationDisabledForTesting is not enabled when testing with a phone number that is "
    "not marked as a test Phone number in the app console.";

// Strips blanks at both ends and keeps those inside: " a b " has its first non-blank at 1 and its
// last at 3, so substr(1, 3) gives "a b".
std::string trim(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(blanks);
  // Text that is empty or all blanks has no first non-blank; without this return, npos would reach
  // substr() as the start position and throw.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

using Maker = os::ErrorPtr (*)(const std::string& detail);

// Server codes whose error takes the detail text as its message.
const std::map<std::string, Maker>& detailMakers() {
  using U = FIRAuthErrorUtils;
  // Keys must match the trimmed server code exactly, including case. Several codes may share one
  // maker, as the three user-not-found codes do. The map is never freed, so callbacks that arrive
  // during process exit can still read it.
  static const std::map<std::string, Maker>& makers = *new std::map<std::string, Maker>{
      {"USER_NOT_FOUND", &U::userNotFoundErrorWithMessage},
      {"EMAIL_NOT_FOUND", &U::userNotFoundErrorWithMessage},
      {"INVALID_LOCAL_ID", &U::userNotFoundErrorWithMessage},
      {"TOKEN_EXPIRED", &U::userTokenExpiredErrorWithMessage},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", &U::tooManyRequestsErrorWithMessage},
      {"INVALID_CUSTOM_TOKEN", &U::invalidCustomTokenErrorWithMessage},
      {"CREDENTIAL_MISMATCH", &U::customTokenMistmatchErrorWithMessage},
      {"INVALID_IDP_RESPONSE", &U::invalidCredentialErrorWithMessage},
      {"INVALID_PENDING_TOKEN", &U::invalidCredentialErrorWithMessage},
      {"USER_DISABLED", &U::userDisabledErrorWithMessage},
      {"OPERATION_NOT_ALLOWED", &U::operationNotAllowedErrorWithMessage},
      {"PASSWORD_LOGIN_DISABLED", &U::operationNotAllowedErrorWithMessage},
      {"INVALID_EMAIL", &U::invalidEmailErrorWithMessage},
      {"INVALID_IDENTIFIER", &U::invalidEmailErrorWithMessage},
      {"INVALID_PASSWORD", &U::wrongPasswordErrorWithMessage},
      {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", &U::requiresRecentLoginErrorWithMessage},
      {"INVALID_ID_TOKEN", &U::invalidUserTokenErrorWithMessage},
      {"WEAK_PASSWORD", &U::weakPasswordErrorWithServerResponseReason},
      {"EXPIRED_OOB_CODE", &U::expiredActionCodeErrorWithMessage},
      {"INVALID_OOB_CODE", &U::invalidActionCodeErrorWithMessage},
      {"MISSING_EMAIL", &U::missingEmailErrorWithMessage},
      {"INVALID_SENDER", &U::invalidSenderErrorWithMessage},
      {"INVALID_MESSAGE_PAYLOAD", &U::invalidMessagePayloadErrorWithMessage},
      {"INVALID_RECIPIENT_EMAIL", &U::invalidRecipientEmailErrorWithMessage},
      {"MISSING_IOS_BUNDLE_ID", &U::missingIosBundleIDErrorWithMessage},
      {"MISSING_ANDROID_PACKAGE_NAME", &U::missingAndroidPackageNameErrorWithMessage},
      {"UNAUTHORIZED_DOMAIN", &U::unauthorizedDomainErrorWithMessage},
      {"INVALID_CONTINUE_URI", &U::invalidContinueURIErrorWithMessage},
      {"INVALID_PROVIDER_ID", &U::invalidProviderIDErrorWithMessage},
      {"INVALID_DYNAMIC_LINK_DOMAIN", &U::invalidDynamicLinkDomainErrorWithMessage},
      {"MISSING_CONTINUE_URI", &U::missingContinueURIErrorWithMessage},
      {"INVALID_PHONE_NUMBER", &U::invalidPhoneNumberErrorWithMessage},
      {"INVALID_SESSION_INFO", &U::invalidVerificationIDErrorWithMessage},
      {"INVALID_CODE", &U::invalidVerificationCodeErrorWithMessage},
      {"SESSION_EXPIRED", &U::sessionExpiredErrorWithMessage},
      {"MISSING_APP_CREDENTIAL", &U::missingAppCredentialWithMessage},
      {"INVALID_APP_CREDENTIAL", &U::invalidAppCredentialWithMessage},
  };
  return makers;
}

// Server codes whose error takes the whole server message.
const std::map<std::string, Maker>& wholeMessageMakers() {
  using U = FIRAuthErrorUtils;
  // These makers receive the code along with the detail: "QUOTA_EXCEEDED : x" is passed on entire,
  // where a maker in the other table would get only "x".
  static const std::map<std::string, Maker>& makers = *new std::map<std::string, Maker>{
      {"QUOTA_EXCEEDED", &U::quotaExceededErrorWithMessage},
      {"APP_NOT_VERIFIED", &U::appNotVerifiedErrorWithMessage},
      {"CAPTCHA_CHECK_FAILED", &U::captchaCheckFailedErrorWithMessage},
  };
  return makers;
}

}  // namespace

// The steps run from specific to general, and the first match wins. The response argument may be
// null; the steps that use it are then skipped or yield empty values.
os::ErrorPtr FIRAuthBackendRPCImplementation::clientErrorWithServerErrorMessage(
    const std::string& serverErrorMessage, const os::Dictionary& errorDictionary,
    FIRAuthRPCResponse* response) {
  std::string code = serverErrorMessage;
  std::string detail;
  // Only the first colon splits, so a detail may contain more of them: "WEAK_PASSWORD : Use 6: or
  // more" gives the code "WEAK_PASSWORD" and the detail "Use 6: or more". Without a colon the
  // whole message is the code, untrimmed, and the detail is empty.
  size_t colon = serverErrorMessage.find(':');
  if (colon != std::string::npos) {
    code = trim(serverErrorMessage.substr(0, colon));
    detail = trim(serverErrorMessage.substr(colon + 1));
  }
  // The response type goes first so that it can give a code a meaning particular to its own RPC,
  // ahead of the shared tables.
  if (response) {
    if (auto error = response->clientErrorWithShortErrorMessage(code, detail)) return error;
  }
  if (auto it = detailMakers().find(code); it != detailMakers().end()) return it->second(detail);
  if (auto it = wholeMessageMakers().find(code); it != wholeMessageMakers().end()) {
    return it->second(serverErrorMessage);
  }
  // The message does not supply the address here, so the error is made with an empty email.
  if (code == "EMAIL_EXISTS") return FIRAuthErrorUtils::emailAlreadyInUseErrorWithEmail("");
  if (code == "MISSING_IOS_APP_TOKEN") {
    return FIRAuthErrorUtils::missingAppTokenErrorWithUnderlyingError(nullptr);
  }
  if (code == "MISSING_CLIENT_IDENTIFIER") {
    return FIRAuthErrorUtils::appNotVerifiedErrorWithMessage(kMissingClientIdentifierMessage);
  }
  if (code == "FEDERATED_USER_ID_ALREADY_LINKED") {
    FIRAuthCredentialPtr credential;
    std::string email;
    // Only an assertion response can supply the credential and email. For another response type,
    // or a null one, the cast gives null and both stay empty, but the error is still returned.
    if (auto* assertion = dynamic_cast<FIRVerifyAssertionResponse*>(response)) {
      credential = FIROAuthCredential::initWithVerifyAssertionResponse(*assertion);
      email = assertion->email();
    }
    return FIRAuthErrorUtils::credentialAlreadyInUseErrorWithMessage(detail, credential, email);
  }
  // Reached only when the code itself is unknown. Some failures are recognisable just by the
  // reason given in the "errors" list, so the entries are searched in order and those of
  // unexpected form are passed over.
  auto errors = errorDictionary.find("errors");
  if (errors != errorDictionary.end() && errors->second.isArray()) {
    for (const os::Value& element : *errors->second.getArray()) {
      if (!element.isDictionary()) continue;
      const os::Value& reason = element["reason"];
      if (!reason.isString()) continue;
      const std::string& text = *reason.getString();
      // A prefix test, so a reason that continues after "keyInvalid" also matches; the comparison
      // below needs the full text.
      if (text.rfind("keyInvalid", 0) == 0) return FIRAuthErrorUtils::invalidAPIKeyError();
      if (text == "ipRefererBlocked") return FIRAuthErrorUtils::appNotAuthorizedError();
    }
  }
  // Null means "not recognised", not "no error"; the caller decides what that amounts to.
  return nullptr;
}

// Starts with the standard issuer, so the object can send requests without a call to
// setRPCIssuer().
FIRAuthBackendRPCImplementation::FIRAuthBackendRPCImplementation()
    : RPCIssuer_(std::make_shared<FIRAuthBackendRPCIssuerImplementation>()) {}

// Both pointers must be non-null and the callback non-empty, since all three are used without a
// test. The RPC methods meet this by wrapping the user's callback, which may be empty, in a
// lambda.
void FIRAuthBackendRPCImplementation::postWithRequest(std::shared_ptr<FIRAuthRPCRequest> request,
                                                      std::shared_ptr<FIRAuthRPCResponse> response,
                                                      std::function<void(os::ErrorPtr)> callback) {
  // Stays empty for a request without a post body, which is how the issuer tells a GET from a
  // POST.
  std::optional<std::string> body;
  if (request->containsPostBody()) {
    os::ErrorPtr encodingError;
    std::optional<os::Value> unencoded = request->unencodedHTTPRequestBodyWithError(&encodingError);
    if (!unencoded) {
      // An encoding failure calls back before this method returns, so a caller must be ready for
      // its callback to run inside the call. Nothing has been sent at this point.
      callback(FIRAuthErrorUtils::RPCRequestEncodingErrorWithUnderlyingError(encodingError));
      return;
    }
    // Checked before writing so that a value JSON cannot represent gets its own error, distinct
    // from a failure during serialization.
    if (!os::JSON::isValidJSONObject(*unencoded)) {
      callback(FIRAuthErrorUtils::JSONSerializationErrorForUnencodableType());
      return;
    }
    os::ErrorPtr serializationError;
    std::string json = os::JSON::write(*unencoded, {}, &serializationError);
    if (serializationError) {
      callback(FIRAuthErrorUtils::JSONSerializationErrorWithUnderlyingError(serializationError));
      return;
    }
    body = std::move(json);
  }

  // This local copy keeps the issuer alive through the call below even if the callback leads to
  // setRPCIssuer() replacing the member.
  std::shared_ptr<FIRAuthBackendRPCIssuer> issuer = RPCIssuer_;
  issuer->asyncPostToURLWithRequestConfiguration(
      request->requestConfiguration(), request->requestURL(), std::move(body), kJSONContentType,
      [request, response, callback](std::optional<std::string> data, os::ErrorPtr error) {
        // Both conditions matter: an error together with data is an unsuccessful status whose body
        // may explain the failure, so it goes on to be parsed.
        if (!data && error) {
          callback(FIRAuthErrorUtils::networkErrorWithUnderlyingError(error));
          return;
        }
        // Missing data without an error becomes an empty text and passes through the same parse
        // check as a real body.
        std::string bytes = data ? *data : std::string();
        os::ErrorPtr parseError;
        os::Value parsed = os::JSON::parse(bytes, {}, &parseError);
        if (parseError) {
          // When the status had already failed, that error is the one reported, and the parse
          // failure only says that the body gave no explanation.
          callback(error ? FIRAuthErrorUtils::unexpectedErrorResponseWithData(bytes, error)
                         : FIRAuthErrorUtils::unexpectedResponseWithData(bytes, parseError));
          return;
        }
        const os::Dictionary* dictionary = parsed.getDictionary();
        // Valid JSON may still be an array or a bare value, for example [1]; the steps below need
        // an object at the top.
        if (!dictionary) {
          callback(error
                       ? FIRAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(parsed)
                       : FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(parsed));
          return;
        }
        // With a failed status the body is read only for its explanation and the response is never
        // filled. For example, {"error":{"message":"INVALID_EMAIL"}} gives the code
        // "INVALID_EMAIL" with an empty detail, and the callback gets the invalid-email error.
        if (error) {
          const os::Value& errorValue = parsed["error"];
          if (const os::Dictionary* errorDictionary = errorValue.getDictionary()) {
            const os::Value* message = errorValue.find("message");
            if (message) {
              if (message->isString()) {
                if (auto clientError = clientErrorWithServerErrorMessage(
                        *message->getString(), *errorDictionary, response.get())) {
                  callback(clientError);
                  return;
                }
              }
              // The message was unknown or not a string. Only the inner "error" object is
              // attached, as it holds the useful part.
              callback(FIRAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(
                  *errorDictionary));
              return;
            }
          }
          // Without an "error" object that has a message, the whole body is attached instead.
          callback(FIRAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(parsed));
          return;
        }
        os::ErrorPtr decodingError;
        // Fills the response in place. A failure may come after some fields were set, so the RPC
        // methods hand out no response when there is an error.
        if (!response->setWithDictionary(*dictionary, &decodingError)) {
          callback(FIRAuthErrorUtils::RPCResponseDecodingErrorWithDeserializedResponse(
              parsed, decodingError));
          return;
        }
        // A successful assertion answer may still carry an error message.
        if (auto* assertion = dynamic_cast<FIRVerifyAssertionRequest*>(request.get())) {
          const os::Value& errorMessage = parsed["errorMessage"];
          // Looked at only if the request asked for the provider's credential. This comes after
          // decoding because the error for an already linked account takes its credential and
          // email from the filled response.
          if (assertion->returnIDPCredential && errorMessage.isString()) {
            // The empty dictionary means that only the code can match, not an "errors" list. An
            // unrecognised message gives null, and the exchange then counts as a success.
            if (auto clientError = clientErrorWithServerErrorMessage(
                    *errorMessage.getString(), os::Dictionary{}, response.get())) {
              callback(clientError);
              return;
            }
          }
        }
        callback(nullptr);
      });
}

// Generates one RPC method. The same response object goes to the pipeline, which fills it, and
// into the lambda, which delivers it. The request and response types must derive from
// FIRAuthRPCRequest and FIRAuthRPCResponse for the pointers to convert, and their full headers
// must be included. An empty callback does not stop the request from being sent; only the result
// is dropped.
#define FIR_DEFINE_RPC(op, Req, Resp)                                             \
  void FIRAuthBackendRPCImplementation::op(std::shared_ptr<Req> request,          \
                                           FIRAuthRPCCallback<Resp> callback) {   \
    auto response = std::make_shared<Resp>();                                     \
    postWithRequest(request, response, [response, callback](os::ErrorPtr error) { \
      if (!callback) return;                                                      \
      if (error) {                                                                \
        callback(nullptr, error);                                                 \
        return;                                                                   \
      }                                                                           \
      callback(response, nullptr);                                                \
    });                                                                           \
  }
// verifyPhoneNumber and deleteAccount are absent from this list because they are written out
// below; adding them here would define them twice.
FIR_DEFINE_RPC(createAuthURI, FIRCreateAuthURIRequest, FIRCreateAuthURIResponse)
FIR_DEFINE_RPC(getAccountInfo, FIRGetAccountInfoRequest, FIRGetAccountInfoResponse)
FIR_DEFINE_RPC(getProjectConfig, FIRGetProjectConfigRequest, FIRGetProjectConfigResponse)
FIR_DEFINE_RPC(setAccountInfo, FIRSetAccountInfoRequest, FIRSetAccountInfoResponse)
FIR_DEFINE_RPC(verifyAssertion, FIRVerifyAssertionRequest, FIRVerifyAssertionResponse)
FIR_DEFINE_RPC(verifyCustomToken, FIRVerifyCustomTokenRequest, FIRVerifyCustomTokenResponse)
FIR_DEFINE_RPC(verifyPassword, FIRVerifyPasswordRequest, FIRVerifyPasswordResponse)
FIR_DEFINE_RPC(emailLinkSignin, FIREmailLinkSignInRequest, FIREmailLinkSignInResponse)
FIR_DEFINE_RPC(secureToken, FIRSecureTokenRequest, FIRSecureTokenResponse)
FIR_DEFINE_RPC(getOOBConfirmationCode, FIRGetOOBConfirmationCodeRequest,
               FIRGetOOBConfirmationCodeResponse)
FIR_DEFINE_RPC(signUpNewUser, FIRSignUpNewUserRequest, FIRSignUpNewUserResponse)
FIR_DEFINE_RPC(sendVerificationCode, FIRSendVerificationCodeRequest,
               FIRSendVerificationCodeResponse)
FIR_DEFINE_RPC(verifyClient, FIRVerifyClientRequest, FIRVerifyClientResponse)
FIR_DEFINE_RPC(signInWithGameCenter, FIRSignInWithGameCenterRequest,
               FIRSignInWithGameCenterResponse)
FIR_DEFINE_RPC(resetPassword, FIRResetPasswordRequest, FIRResetPasswordResponse)
#undef FIR_DEFINE_RPC

void FIRAuthBackendRPCImplementation::verifyPhoneNumber(
    std::shared_ptr<FIRVerifyPhoneNumberRequest> request,
    FIRAuthRPCCallback<FIRVerifyPhoneNumberResponse> callback) {
  auto response = std::make_shared<FIRVerifyPhoneNumberResponse>();
  // Follows the generated methods, with one more check between a successful exchange and the
  // delivery of the response.
  postWithRequest(request, response, [response, callback](os::ErrorPtr error) {
    if (!callback) return;
    if (error) {
      callback(nullptr, error);
      return;
    }
    // A phone number with a temporary proof: the number already belongs to
    // another account.
    if (!response->phoneNumber().empty() && !response->temporaryProof().empty()) {
      // The proof and number are packed into a credential inside the error, so the caller receives
      // them although the response itself is withheld.
      auto credential = FIRPhoneAuthCredential::initWithTemporaryProof(
          response->temporaryProof(), response->phoneNumber(), FIRPhoneAuthProviderID);
      callback(nullptr,
               FIRAuthErrorUtils::credentialAlreadyInUseErrorWithMessage("", credential, ""));
      return;
    }
    callback(response, nullptr);
  });
}

void FIRAuthBackendRPCImplementation::deleteAccount(
    std::shared_ptr<FIRDeleteAccountRequest> request, FIRDeleteCallback callback) {
  // Needed even though the caller never sees it: postWithRequest() decodes each successful answer
  // into a response, and a decoding failure still reaches the callback as an error.
  auto response = std::make_shared<FIRDeleteAccountResponse>();
  postWithRequest(request, response, [callback](os::ErrorPtr error) {
    if (callback) callback(error);
  });
}
