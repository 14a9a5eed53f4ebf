// FIRVerifyPhoneNumberRequest: sign in, link or reauthenticate with a phone
// number ("verifyPhoneNumber"): either with the verification ID and the code
// the user received, or with a temporary proof the server issued.
// "operation" is always sent by name.
#pragma once

#include <cstdint>

#include "auth/FIRIdentityToolkitRequest.h"

enum FIRAuthOperationType : int64_t {
  FIRAuthOperationTypeUnspecified = 0,
  FIRAuthOperationTypeSignUpOrSignIn = 1,
  FIRAuthOperationTypeReauth = 2,
  FIRAuthOperationTypeUpdate = 3,
  FIRAuthOperationTypeLink = 4,
};

class FIRVerifyPhoneNumberRequest : public FIRIdentityToolkitRequest {
 public:
  static std::shared_ptr<FIRVerifyPhoneNumberRequest> initWithTemporaryProof(
      std::string temporaryProof, std::string phoneNumber, FIRAuthOperationType operation,
      FIRAuthRequestConfigurationPtr configuration);
  static std::shared_ptr<FIRVerifyPhoneNumberRequest> initWithVerificationID(
      std::string verificationID, std::string verificationCode, FIRAuthOperationType operation,
      FIRAuthRequestConfigurationPtr configuration);
  static const char* operationName(FIRAuthOperationType operation);

  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  const std::optional<std::string>& verificationID() const { return verificationID_; }
  const std::optional<std::string>& verificationCode() const { return verificationCode_; }
  const std::optional<std::string>& temporaryProof() const { return temporaryProof_; }
  const std::optional<std::string>& phoneNumber() const { return phoneNumber_; }
  FIRAuthOperationType operation() const { return operation_; }
  std::optional<std::string> accessToken;

  FIRVerifyPhoneNumberRequest(FIRAuthOperationType operation,
                              FIRAuthRequestConfigurationPtr configuration);

 private:
  std::optional<std::string> verificationID_, verificationCode_, temporaryProof_, phoneNumber_;
  FIRAuthOperationType operation_;
};
