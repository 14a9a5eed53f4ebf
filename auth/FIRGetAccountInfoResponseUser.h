// FIRGetAccountInfoResponseUser: one account as the account-info answer
// describes it. "createdAt" and "lastLoginAt" count only as JSON strings of
// milliseconds since 1970. A "providerUserInfo" element that is not an object
// is skipped with a warning; the others are kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/FIRGetAccountInfoResponseProviderUserInfo.h"
#include "os/foundation/Value.h"

class FIRGetAccountInfoResponseUser {
 public:
  explicit FIRGetAccountInfoResponseUser(const os::Dictionary& dictionary);

  const std::string& localID() const { return localID_; }
  const std::string& email() const { return email_; }
  bool emailVerified() const { return emailVerified_; }
  const std::string& displayName() const { return displayName_; }
  const std::string& photoURL() const { return photoURL_; }
  const std::optional<os::Date>& creationDate() const { return creationDate_; }
  const std::optional<os::Date>& lastLoginDate() const { return lastLoginDate_; }
  // nullopt when the answer has no "providerUserInfo".
  const std::optional<std::vector<FIRGetAccountInfoResponseProviderUserInfo>>& providerUserInfo()
      const {
    return providerUserInfo_;
  }
  const std::string& passwordHash() const { return passwordHash_; }
  const std::string& phoneNumber() const { return phoneNumber_; }

 private:
  std::string localID_, email_;
  bool emailVerified_ = false;
  std::string displayName_, photoURL_;
  std::optional<os::Date> creationDate_, lastLoginDate_;
  std::optional<std::vector<FIRGetAccountInfoResponseProviderUserInfo>> providerUserInfo_;
  std::string passwordHash_, phoneNumber_;
};
