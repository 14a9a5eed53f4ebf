// FIRAuthErrorUtils: the factory of every error the authentication client
// reports.
//
// What a caller may rely on:
//  - A public error is in FIRAuthErrorDomain with one of the fixed codes; its
//    user info always holds FIRAuthErrorUserInfoNameKey (the code's name) and
//    a localized description (the caller's message, else the default one).
//  - A client-side problem (internal code, see FIRAuthErrors.h) comes back as
//    the public internal error 17999 whose underlying error is the internal
//    one in FIRAuthInternalErrorDomain.
//  - An error made with an updated credential carries a secret-free summary
//    of it under FIRAuthErrorUserInfoUpdatedCredentialKey; the credential
//    object itself is answered by updatedCredential() for that ErrorPtr.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthCredential.h"
#include "auth/FIRAuthErrors.h"
#include "os/foundation/Error.h"

class FIRAuthErrorUtils {
 public:
  // Core: code values with FIRAuthPublicErrorCodeFlag are public.
  static os::ErrorPtr errorWithCode(int64_t code, std::optional<os::Dictionary> userInfo);
  static os::ErrorPtr errorWithCode(int64_t code, const std::string& message);
  static os::ErrorPtr errorWithCode(int64_t code, os::ErrorPtr underlyingError);
  static os::ErrorPtr errorWithCode(int64_t code);

  // The name and default message of a public code ("" for an unknown code).
  static const char* nameForCode(int64_t publicCode);
  static const char* defaultMessageForCode(int64_t publicCode);
  // Every public code, in ascending order.
  static const std::vector<int64_t>& allPublicCodes();

  // Internal errors (wrapped in 17999).
  static os::ErrorPtr RPCRequestEncodingErrorWithUnderlyingError(os::ErrorPtr underlying);
  static os::ErrorPtr JSONSerializationErrorForUnencodableType();
  static os::ErrorPtr JSONSerializationErrorWithUnderlyingError(os::ErrorPtr underlying);
  static os::ErrorPtr unexpectedErrorResponseWithData(const std::string& data,
                                                      os::ErrorPtr underlying);
  static os::ErrorPtr unexpectedErrorResponseWithDeserializedResponse(const os::Value& response);
  static os::ErrorPtr unexpectedResponseWithData(const std::string& data, os::ErrorPtr underlying);
  static os::ErrorPtr unexpectedResponseWithDeserializedResponse(const os::Value& response);
  static os::ErrorPtr unexpectedResponseWithDeserializedResponse(const os::Value& response,
                                                                 os::ErrorPtr underlying);
  static os::ErrorPtr RPCResponseDecodingErrorWithDeserializedResponse(const os::Value& response,
                                                                       os::ErrorPtr underlying);

  // Public errors with an optional message replacing the default one.
  static os::ErrorPtr userDisabledErrorWithMessage(const std::string& message);
  static os::ErrorPtr wrongPasswordErrorWithMessage(const std::string& message);
  static os::ErrorPtr tooManyRequestsErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidCustomTokenErrorWithMessage(const std::string& message);
  static os::ErrorPtr customTokenMistmatchErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidCredentialErrorWithMessage(const std::string& message);
  static os::ErrorPtr requiresRecentLoginErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidUserTokenErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidEmailErrorWithMessage(const std::string& message);
  static os::ErrorPtr userTokenExpiredErrorWithMessage(const std::string& message);
  static os::ErrorPtr userNotFoundErrorWithMessage(const std::string& message);
  static os::ErrorPtr operationNotAllowedErrorWithMessage(const std::string& message);
  static os::ErrorPtr expiredActionCodeErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidActionCodeErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidMessagePayloadErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidSenderErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidRecipientEmailErrorWithMessage(const std::string& message);
  static os::ErrorPtr missingIosBundleIDErrorWithMessage(const std::string& message);
  static os::ErrorPtr missingAndroidPackageNameErrorWithMessage(const std::string& message);
  static os::ErrorPtr unauthorizedDomainErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidContinueURIErrorWithMessage(const std::string& message);
  static os::ErrorPtr missingContinueURIErrorWithMessage(const std::string& message);
  static os::ErrorPtr missingEmailErrorWithMessage(const std::string& message);
  static os::ErrorPtr missingPhoneNumberErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidPhoneNumberErrorWithMessage(const std::string& message);
  static os::ErrorPtr missingVerificationCodeErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidVerificationCodeErrorWithMessage(const std::string& message);
  static os::ErrorPtr missingVerificationIDErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidVerificationIDErrorWithMessage(const std::string& message);
  static os::ErrorPtr sessionExpiredErrorWithMessage(const std::string& message);
  static os::ErrorPtr missingAppCredentialWithMessage(const std::string& message);
  static os::ErrorPtr invalidAppCredentialWithMessage(const std::string& message);
  static os::ErrorPtr quotaExceededErrorWithMessage(const std::string& message);
  static os::ErrorPtr appNotVerifiedErrorWithMessage(const std::string& message);
  static os::ErrorPtr captchaCheckFailedErrorWithMessage(const std::string& message);
  static os::ErrorPtr webContextAlreadyPresentedErrorWithMessage(const std::string& message);
  static os::ErrorPtr webContextCancelledErrorWithMessage(const std::string& message);
  static os::ErrorPtr nullUserErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidProviderIDErrorWithMessage(const std::string& message);
  static os::ErrorPtr invalidDynamicLinkDomainErrorWithMessage(const std::string& message);

  // Public errors with the default message only.
  static os::ErrorPtr providerAlreadyLinkedError();
  static os::ErrorPtr noSuchProviderError();
  static os::ErrorPtr invalidAPIKeyError();
  static os::ErrorPtr userMismatchError();
  static os::ErrorPtr appNotAuthorizedError();
  static os::ErrorPtr notificationNotForwardedError();
  static os::ErrorPtr localPlayerNotAuthenticatedError();
  static os::ErrorPtr gameKitNotLinkedError();

  // Public errors with further user info.
  static os::ErrorPtr networkErrorWithUnderlyingError(os::ErrorPtr underlying);
  static os::ErrorPtr emailAlreadyInUseErrorWithEmail(const std::string& email);
  static os::ErrorPtr accountExistsWithDifferentCredentialErrorWithEmail(
      const std::string& email, FIRAuthCredentialPtr updatedCredential);
  static os::ErrorPtr credentialAlreadyInUseErrorWithMessage(const std::string& message,
                                                             FIRAuthCredentialPtr credential,
                                                             const std::string& email);
  static os::ErrorPtr weakPasswordErrorWithServerResponseReason(const std::string& reason);
  static os::ErrorPtr missingAppTokenErrorWithUnderlyingError(os::ErrorPtr underlying);
  static os::ErrorPtr appVerificationUserInteractionFailureWithReason(const std::string& reason);
  static os::ErrorPtr webSignInUserInteractionFailureWithReason(const std::string& reason);
  static os::ErrorPtr keychainErrorWithFunction(const std::string& function, int64_t status);
  static os::ErrorPtr malformedJWTErrorWithToken(const std::string& token, os::ErrorPtr underlying);
  // The web sign-in page's error codes; nullptr for any other code.
  static os::ErrorPtr URLResponseErrorWithCode(const std::string& code, const std::string& message);

  // The credential an error was made with, for the ErrorPtr the factory
  // answered (a copy of the Error value does not carry it); else nullptr.
  static FIRAuthCredentialPtr updatedCredential(const os::ErrorPtr& error);
  // The error kept under NSUnderlyingError (its domain, code and user info),
  // or nullptr when there is none.
  static os::ErrorPtr underlyingError(const os::Error& error);

  // The address of the phone sign-in set-up instructions that ends the 17053
  // default message; a setting.
  static void setMissingAppTokenInstructionsURL(const std::string& url);
};

// Misuse of the programming interface: named exceptions, not errors.
class FIRAuthExceptionUtils {
 public:
  [[noreturn]] static void raiseInvalidParameterExceptionWithReason(const std::string& reason);
  [[noreturn]] static void raiseMethodNotImplementedExceptionWithReason(const std::string& reason);
};

inline constexpr const char* FIRMethodNotImplementedException = "FIRMethodNotImplementedException";
