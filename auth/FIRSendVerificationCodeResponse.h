// FIRSendVerificationCodeResponse: the answer of a request to text a verification code: the
// verification ID. Reads the keys it knows from a successful answer and ignores the rest; absent or
// mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRSendVerificationCodeResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& verificationID() const { return verificationID_; }

 private:
  std::string verificationID_;
};
