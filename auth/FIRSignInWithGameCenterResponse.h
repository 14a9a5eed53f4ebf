// FIRSignInWithGameCenterResponse: the answer of a Game Center sign-in; its lifetime is taken in
// whole seconds. Reads the keys it knows from a successful answer and ignores the rest; absent or
// mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRSignInWithGameCenterResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& IDToken() const { return IDToken_; }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::string& localID() const { return localID_; }
  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }
  const std::string& playerID() const { return playerID_; }
  bool isNewUser() const { return isNewUser_; }
  void setIsNewUser(bool value) { isNewUser_ = value; }
  const std::string& displayName() const { return displayName_; }

 private:
  std::string IDToken_;
  std::string refreshToken_;
  std::string localID_;
  std::optional<os::Date> approximateExpirationDate_;
  std::string playerID_;
  bool isNewUser_ = false;
  std::string displayName_;
};
