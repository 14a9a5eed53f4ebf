// FIREmailLinkSignInResponse: the answer of an e-mail link sign-in.
// Reads the keys it knows from a successful answer and ignores the rest;
// absent or mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIREmailLinkSignInResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& email() const { return email_; }
  const std::string& IDToken() const { return IDToken_; }
  bool isNewUser() const { return isNewUser_; }
  void setIsNewUser(bool value) { isNewUser_ = value; }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }

 private:
  std::string email_;
  std::string IDToken_;
  bool isNewUser_ = false;
  std::string refreshToken_;
  std::optional<os::Date> approximateExpirationDate_;
};
