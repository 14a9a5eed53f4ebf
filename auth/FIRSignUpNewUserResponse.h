// FIRSignUpNewUserResponse: the answer of a sign-up: the new account's token pair.
// Reads the keys it knows from a successful answer and ignores the rest;
// absent or mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRSignUpNewUserResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& IDToken() const { return IDToken_; }
  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }
  const std::string& refreshToken() const { return refreshToken_; }

 private:
  std::string IDToken_;
  std::optional<os::Date> approximateExpirationDate_;
  std::string refreshToken_;
};
