// FIRUserInfoImpl: one provider linked to a user, as the account-info answer
// lists it. Immutable. Archive keys: "providerID", "userID", "displayName",
// "photoURL" (a URL), "email", "phoneNumber"; a missing key leaves that field
// empty.
#pragma once

#include <memory>

#include "auth/FIRGetAccountInfoResponseProviderUserInfo.h"
#include "auth/FIRUserInfo.h"
#include "os/foundation/KeyedArchiver.h"

inline constexpr const char* kFIRUserInfoImplClassName = "FIRUserInfoImpl";

class FIRUserInfoImpl : public FIRUserInfo {
 public:
  FIRUserInfoImpl(std::string providerID, std::string userID,
                  std::optional<std::string> displayName, std::optional<std::string> photoURL,
                  std::optional<std::string> email, std::optional<std::string> phoneNumber);
  static std::shared_ptr<FIRUserInfoImpl> userInfoWithGetAccountInfoResponseProviderUserInfo(
      const FIRGetAccountInfoResponseProviderUserInfo& info);

  std::string providerID() const override { return providerID_; }
  std::string uid() const override { return userID_; }
  std::optional<std::string> displayName() const override { return displayName_; }
  std::optional<std::string> photoURL() const override { return photoURL_; }
  std::optional<std::string> email() const override { return email_; }
  std::optional<std::string> phoneNumber() const override { return phoneNumber_; }

  static bool supportsSecureCoding() { return true; }
  os::ArchiveNode encodeWithCoder() const;
  static std::shared_ptr<FIRUserInfoImpl> initWithCoder(const os::ArchiveNode& coder);

 private:
  std::string providerID_, userID_;
  std::optional<std::string> displayName_, photoURL_, email_, phoneNumber_;
};
