// FIRAdditionalUserInfo: what an identity provider told about the user at
// sign-in (provider, raw profile, user name, whether the account is new).
// Immutable; the profile is a deep copy of what it was made with.
//
// Archive: encodeWithCoder() writes the keys "providerID", "profile",
// "username" and "newUser" (a number holding the boolean) into a keyed
// archive dictionary; initWithCoder() reads them back (absent "newUser" is
// false).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

class FIRVerifyAssertionResponse;

class FIRAdditionalUserInfo {
 public:
  FIRAdditionalUserInfo(std::optional<std::string> providerID,
                        std::optional<os::Dictionary> profile, std::optional<std::string> username,
                        bool isNewUser);
  static std::shared_ptr<FIRAdditionalUserInfo> userInfoWithVerifyAssertionResponse(
      const FIRVerifyAssertionResponse& response);

  const std::optional<std::string>& providerID() const { return providerID_; }
  const std::optional<os::Dictionary>& profile() const { return profile_; }
  const std::optional<std::string>& username() const { return username_; }
  bool isNewUser() const { return newUser_; }

  static bool supportsSecureCoding() { return true; }
  void encodeWithCoder(os::Dictionary& coder) const;
  static std::shared_ptr<FIRAdditionalUserInfo> initWithCoder(const os::Dictionary& coder);

 private:
  std::optional<std::string> providerID_;
  std::optional<os::Dictionary> profile_;
  std::optional<std::string> username_;
  bool newUser_ = false;
};
