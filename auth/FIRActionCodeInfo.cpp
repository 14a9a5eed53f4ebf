/*
 * Maps a request type string to an operation code, and keeps an operation with up to two email
 * addresses that callers read back by numeric key.
 */
#include "auth/FIRActionCodeInfo.h"

FIRActionCodeInfo::FIRActionCodeInfo(FIRActionCodeOperation operation,
                                     std::optional<std::string> email,
                                     std::optional<std::string> newEmail)
    : operation_(operation) {
  // Tests presence, not content, so an empty newEmail counts too. With email "a" and newEmail "b",
  // email_ becomes "b" and fromEmail_ "a"; without newEmail, email_ is "a" and fromEmail_ is not
  // set here.
  if (newEmail) {
    email_ = std::move(newEmail);
    fromEmail_ = std::move(email);
  } else {
    email_ = std::move(email);
  }
}

FIRActionCodeOperation FIRActionCodeInfo::actionCodeOperationForRequestType(
    const std::string& requestType) {
  if (requestType == "PASSWORD_RESET") return FIRActionCodeOperationPasswordReset;
  if (requestType == "VERIFY_EMAIL") return FIRActionCodeOperationVerifyEmail;
  if (requestType == "RECOVER_EMAIL") return FIRActionCodeOperationRecoverEmail;
  if (requestType == "EMAIL_SIGNIN") return FIRActionCodeOperationEmailLink;
  // The match is exact and case-sensitive; any other text, the empty string included, ends here
  // instead of failing.
  return FIRActionCodeOperationUnknown;
}

std::optional<std::string> FIRActionCodeInfo::dataForKey(int64_t key) const {
  if (key == FIRActionCodeEmailKey) return email_;
  if (key == FIRActionCodeFromEmailKey) return fromEmail_;
  // An unrecognised key gives the same nullopt as an address that was absent, so callers cannot
  // tell the two apart.
  return std::nullopt;
}
