/*
 * Builds the phone-number request from one of two kinds of proof and turns it into a JSON body.
 * Each factory fills its own pair of optional fields and leaves the other pair unset; the body
 * writer drops unset keys, so the factory chosen decides which proof is sent. Neither factory
 * touches the public access token, so a caller that needs it sets it before the body is built.
 */
#include "auth/FIRVerifyPhoneNumberRequest.h"

#include "auth/detail/RequestBody.h"

FIRVerifyPhoneNumberRequest::FIRVerifyPhoneNumberRequest(
    FIRAuthOperationType operation, FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("verifyPhoneNumber", std::move(configuration)),
      operation_(operation) {}

std::shared_ptr<FIRVerifyPhoneNumberRequest> FIRVerifyPhoneNumberRequest::initWithTemporaryProof(
    std::string temporaryProof, std::string phoneNumber, FIRAuthOperationType operation,
    FIRAuthRequestConfigurationPtr configuration) {
  // make_shared constructs from outside the class, which is why the constructor has to be public.
  auto r = std::make_shared<FIRVerifyPhoneNumberRequest>(operation, std::move(configuration));
  r->temporaryProof_ = std::move(temporaryProof);
  r->phoneNumber_ = std::move(phoneNumber);
  return r;
}

std::shared_ptr<FIRVerifyPhoneNumberRequest> FIRVerifyPhoneNumberRequest::initWithVerificationID(
    std::string verificationID, std::string verificationCode, FIRAuthOperationType operation,
    FIRAuthRequestConfigurationPtr configuration) {
  auto r = std::make_shared<FIRVerifyPhoneNumberRequest>(operation, std::move(configuration));
  r->verificationID_ = std::move(verificationID);
  r->verificationCode_ = std::move(verificationCode);
  return r;
}

const char* FIRVerifyPhoneNumberRequest::operationName(FIRAuthOperationType operation) {
  switch (operation) {
    case FIRAuthOperationTypeUnspecified:
      return "VERIFY_OP_UNSPECIFIED";
    case FIRAuthOperationTypeSignUpOrSignIn:
      return "SIGN_UP_OR_IN";
    case FIRAuthOperationTypeReauth:
      return "REAUTH";
    case FIRAuthOperationTypeUpdate:
      return "UPDATE";
    case FIRAuthOperationTypeLink:
      return "LINK";
  }
  // Reached only by a value outside the enumerators, such as 7 cast to the type.
  return "VERIFY_OP_UNSPECIFIED";
}

std::optional<os::Value> FIRVerifyPhoneNumberRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  // Presence counts here, not content: an optional holding an empty string is still sent.
  body.whenSet("sessionInfo", verificationID_);
  body.whenSet("code", verificationCode_);
  body.whenSet("idToken", accessToken);
  body.whenSet("temporaryProof", temporaryProof_);
  body.whenSet("phoneNumber", phoneNumber_);
  body.always("operation", operationName(operation_));
  return body.value();
}
