// The instance identity client's errors: one domain, the fixed codes below,
// and the constructors every class of the client uses.
#pragma once

#include "os/foundation/Error.h"

inline constexpr const char* kFIRInstanceIDDomain = "com.rudivoze.iid";
inline constexpr const char* kFIRInstanceIDKeychainErrorDomain = "com.rudivoze.iid.keychain";
inline constexpr const char* kFIRInstanceIDConfigurationErrorDomain = "com.rudivoze.iid.config";

enum FIRInstanceIDErrorCode : int64_t {
  kFIRInstanceIDErrorCodeUnknown = 0,           // empty or malformed reply; failed deletion step
  kFIRInstanceIDErrorCodeMissingDeviceID = 6,   // no check-in credentials
  kFIRInstanceIDErrorCodeInvalidRequest = 7,    // "apns_token" not bytes; no device ID in answer
  kFIRInstanceIDErrorCodeMissingCheckin = 501,  // missing device credentials
  kFIRInstanceIDErrorCodeMissingAPNSToken = 1001,
  kFIRInstanceIDErrorCodeInvalidAuthorizedEntity = 1003,
  kFIRInstanceIDErrorCodeInvalidScope = 1004,
  kFIRInstanceIDErrorCodeMissingKeyPair = 1005,
  kFIRInstanceIDErrorCodeInvalidKeyPair = 1006,
  kFIRInstanceIDErrorCodeMissingKeyPairSubtype = 2005,
  kFIRInstanceIDErrorCodeInvalidIdentity = 2006,
  kFIRInstanceIDErrorCodeInvalidKeyPairTags = 2002,
  kFIRInstanceIDErrorCodeMissingKeyPairItem = 2001,
  kFIRInstanceIDErrorCodeConfigurationFailed = -121,
};

os::ErrorPtr errorWithFIRInstanceIDErrorCode(int64_t code, os::Dictionary userInfo = {});
// 501 with "msg" = "Missing device credentials. Retry later."
os::ErrorPtr FIRInstanceIDErrorMissingCheckin();
// An error of the keychain domain carrying a platform status.
os::ErrorPtr FIRInstanceIDKeychainError(int64_t status);
