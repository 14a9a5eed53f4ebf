// FIRVerifyCustomTokenResponse: the answer of a custom-token sign-in: the new token pair and
// whether the account is new. Reads the keys it knows from a successful answer and ignores the
// rest; absent or mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRVerifyCustomTokenResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& IDToken() const { return IDToken_; }
  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }
  const std::string& refreshToken() const { return refreshToken_; }
  bool isNewUser() const { return isNewUser_; }
  void setIsNewUser(bool value) { isNewUser_ = value; }

 private:
  std::string IDToken_;
  std::optional<os::Date> approximateExpirationDate_;
  std::string refreshToken_;
  bool isNewUser_ = false;
};
