// FIRResetPasswordResponse: the answer of a password reset (or a check of an action code): the
// account's e-mail, the new e-mail of an e-mail change and the code's request type. Reads the keys
// it knows from a successful answer and ignores the rest; absent or mistyped values leave their
// fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRResetPasswordResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& email() const { return email_; }
  const std::string& verifiedEmail() const { return verifiedEmail_; }
  const std::string& requestType() const { return requestType_; }

 private:
  std::string email_;
  std::string verifiedEmail_;
  std::string requestType_;
};
