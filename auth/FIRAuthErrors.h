// The public error domain of the authentication client and its fixed codes,
// the user-info keys its errors carry, and the internal domain whose errors
// reach callers only wrapped inside FIRAuthErrorCodeInternalError.
#pragma once

#include <cstdint>

// A code means something only together with its domain: public codes start at 17000 here, while
// the internal domain counts from 1, so a check on an error should compare both.
inline constexpr const char* FIRAuthErrorDomain = "FIRAuthErrorDomain";
inline constexpr const char* FIRAuthInternalErrorDomain = "FIRAuthInternalErrorDomain";

inline constexpr const char* FIRAuthErrorUserInfoNameKey = "FIRAuthErrorUserInfoNameKey";
inline constexpr const char* FIRAuthErrorUserInfoDataKey = "FIRAuthErrorUserInfoDataKey";
inline constexpr const char* FIRAuthErrorUserInfoDeserializedResponseKey =
    "FIRAuthErrorUserInfoDeserializedResponseKey";
inline constexpr const char* FIRAuthErrorUserInfoEmailKey = "FIRAuthErrorUserInfoEmailKey";
inline constexpr const char* FIRAuthErrorUserInfoUpdatedCredentialKey =
    "FIRAuthErrorUserInfoUpdatedCredentialKey";

// These are the bare public codes, without FIRAuthPublicErrorCodeFlag. They all stay below the
// flag's value (0x100000 is 1048576), so setting it loses nothing: 17005 becomes 1065581, and
// clearing the bit gives 17005 back. A bare 17005 passed as a code value would count as internal.
// The numbering has gaps (17001, 17003 and 17013 are not defined), so a range test does not prove
// that a code exists.
enum FIRAuthErrorCode : int64_t {
  FIRAuthErrorCodeInvalidCustomToken = 17000,
  FIRAuthErrorCodeCustomTokenMismatch = 17002,
  FIRAuthErrorCodeInvalidCredential = 17004,
  FIRAuthErrorCodeUserDisabled = 17005,
  FIRAuthErrorCodeOperationNotAllowed = 17006,
  FIRAuthErrorCodeEmailAlreadyInUse = 17007,
  FIRAuthErrorCodeInvalidEmail = 17008,
  FIRAuthErrorCodeWrongPassword = 17009,
  FIRAuthErrorCodeTooManyRequests = 17010,
  FIRAuthErrorCodeUserNotFound = 17011,
  // This code and 17025 are the two whose factories take a credential, so updatedCredential()
  // matters for them.
  FIRAuthErrorCodeAccountExistsWithDifferentCredential = 17012,
  FIRAuthErrorCodeRequiresRecentLogin = 17014,
  FIRAuthErrorCodeProviderAlreadyLinked = 17015,
  FIRAuthErrorCodeNoSuchProvider = 17016,
  FIRAuthErrorCodeInvalidUserToken = 17017,
  FIRAuthErrorCodeNetworkError = 17020,
  FIRAuthErrorCodeUserTokenExpired = 17021,
  FIRAuthErrorCodeInvalidAPIKey = 17023,
  FIRAuthErrorCodeUserMismatch = 17024,
  FIRAuthErrorCodeCredentialAlreadyInUse = 17025,
  FIRAuthErrorCodeWeakPassword = 17026,
  FIRAuthErrorCodeAppNotAuthorized = 17028,
  FIRAuthErrorCodeExpiredActionCode = 17029,
  FIRAuthErrorCodeInvalidActionCode = 17030,
  FIRAuthErrorCodeInvalidMessagePayload = 17031,
  FIRAuthErrorCodeInvalidSender = 17032,
  FIRAuthErrorCodeInvalidRecipientEmail = 17033,
  FIRAuthErrorCodeMissingEmail = 17034,
  FIRAuthErrorCodeMissingIosBundleID = 17036,
  FIRAuthErrorCodeMissingAndroidPackageName = 17037,
  FIRAuthErrorCodeUnauthorizedDomain = 17038,
  FIRAuthErrorCodeInvalidContinueURI = 17039,
  FIRAuthErrorCodeMissingContinueURI = 17040,
  FIRAuthErrorCodeMissingPhoneNumber = 17041,
  FIRAuthErrorCodeInvalidPhoneNumber = 17042,
  FIRAuthErrorCodeMissingVerificationCode = 17043,
  FIRAuthErrorCodeInvalidVerificationCode = 17044,
  FIRAuthErrorCodeMissingVerificationID = 17045,
  FIRAuthErrorCodeInvalidVerificationID = 17046,
  FIRAuthErrorCodeMissingAppCredential = 17047,
  FIRAuthErrorCodeInvalidAppCredential = 17048,
  FIRAuthErrorCodeSessionExpired = 17051,
  FIRAuthErrorCodeQuotaExceeded = 17052,
  FIRAuthErrorCodeMissingAppToken = 17053,
  FIRAuthErrorCodeNotificationNotForwarded = 17054,
  FIRAuthErrorCodeAppNotVerified = 17055,
  FIRAuthErrorCodeCaptchaCheckFailed = 17056,
  FIRAuthErrorCodeWebContextAlreadyPresented = 17057,
  FIRAuthErrorCodeWebContextCancelled = 17058,
  FIRAuthErrorCodeAppVerificationUserInteractionFailure = 17059,
  // This code and the next two have no factory named after them in FIRAuthErrorUtils; made
  // directly through errorWithCode, 17060 is passed with the flag as 1065636.
  FIRAuthErrorCodeInvalidClientID = 17060,
  FIRAuthErrorCodeWebNetworkRequestFailed = 17061,
  FIRAuthErrorCodeWebInternalError = 17062,
  FIRAuthErrorCodeWebSignInUserInteractionFailure = 17063,
  FIRAuthErrorCodeLocalPlayerNotAuthenticated = 17066,
  FIRAuthErrorCodeNullUser = 17067,
  FIRAuthErrorCodeInvalidProviderID = 17071,
  FIRAuthErrorCodeInvalidDynamicLinkDomain = 17074,
  FIRAuthErrorCodeGameKitNotLinked = 17076,
  // FIRAuthKeychain reports failed keychain calls under this code, with the function's name and
  // status. Status 0 there does not mean success: the read did not yield exactly one item.
  FIRAuthErrorCodeKeychainError = 17995,
  FIRAuthErrorCodeInternalError = 17999,
  // Lies above 17999, so a test for 17000 to 17999 would miss it.
  FIRAuthErrorCodeMalformedJWT = 18000,
};

// A code value with this bit set is public; the public code is the value
// without it. A value without the bit is an internal code.
inline constexpr int64_t FIRAuthPublicErrorCodeFlag = 0x100000;

// The clear flag bit is what marks these as internal: 1 goes out as 17999 with 1 as the underlying
// error's code. A new value must leave bit 0x100000 clear, or it would be taken for a public code.
enum FIRAuthInternalErrorCode : int64_t {
  FIRAuthInternalErrorCodeRPCRequestEncodingError = 1,
  FIRAuthInternalErrorCodeJSONSerializationError = 2,
  FIRAuthInternalErrorCodeUnexpectedErrorResponse = 3,
  FIRAuthInternalErrorCodeUnexpectedResponse = 4,
  FIRAuthInternalErrorCodeRPCResponseDecodingError = 5,
};
