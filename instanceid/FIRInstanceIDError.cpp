/*
 * Builds the client's error objects; keychain failures carry their raw platform status under a
 * domain of their own, so a status is never mistaken for a client code.
 */
#include "instanceid/FIRInstanceIDError.h"

os::ErrorPtr errorWithFIRInstanceIDErrorCode(int64_t code, os::Dictionary userInfo) {
  return os::makeError(kFIRInstanceIDDomain, code, std::move(userInfo));
}

os::ErrorPtr FIRInstanceIDErrorMissingCheckin() {
  return errorWithFIRInstanceIDErrorCode(
      kFIRInstanceIDErrorCodeMissingCheckin,
      {{"msg", os::Value("Missing device credentials. Retry later.")}});
}

os::ErrorPtr FIRInstanceIDKeychainError(int64_t status) {
  return os::makeError(kFIRInstanceIDKeychainErrorDomain, status);
}
