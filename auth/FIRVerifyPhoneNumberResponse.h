// FIRVerifyPhoneNumberResponse: the answer of a phone-number sign-in. With both a phone number and
// a temporary proof the number belongs to another account (the pipeline turns that into an error).
// Reads the keys it knows from a successful answer and ignores the rest;
// absent or mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRVerifyPhoneNumberResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& IDToken() const { return IDToken_; }
  const std::string& refreshToken() const { return refreshToken_; }
  bool isNewUser() const { return isNewUser_; }
  void setIsNewUser(bool value) { isNewUser_ = value; }
  const std::string& localID() const { return localID_; }
  const std::string& phoneNumber() const { return phoneNumber_; }
  const std::string& temporaryProof() const { return temporaryProof_; }
  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }

 private:
  std::string IDToken_;
  std::string refreshToken_;
  bool isNewUser_ = false;
  std::string localID_;
  std::string phoneNumber_;
  std::string temporaryProof_;
  std::optional<os::Date> approximateExpirationDate_;
};
