// FIRVerifyPasswordResponse: the answer of a password sign-in: the account and its new token pair.
// Reads the keys it knows from a successful answer and ignores the rest;
// absent or mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRVerifyPasswordResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& localID() const { return localID_; }
  const std::string& email() const { return email_; }
  const std::string& displayName() const { return displayName_; }
  const std::string& IDToken() const { return IDToken_; }
  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::string& photoURL() const { return photoURL_; }

 private:
  std::string localID_;
  std::string email_;
  std::string displayName_;
  std::string IDToken_;
  std::optional<os::Date> approximateExpirationDate_;
  std::string refreshToken_;
  std::string photoURL_;
};
