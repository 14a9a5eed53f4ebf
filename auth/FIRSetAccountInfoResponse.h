// FIRSetAccountInfoResponse: the answer of an account update: the account's
// e-mail and name, its linked providers and (when the update re-issued them)
// the new token pair. Never refuses; a "providerUserInfo" element that is not
// an object is skipped with a warning.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/FIRAuthRPCResponse.h"
#include "auth/FIRSetAccountInfoResponseProviderUserInfo.h"

class FIRSetAccountInfoResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& email() const { return email_; }
  const std::string& displayName() const { return displayName_; }
  const std::optional<std::vector<FIRSetAccountInfoResponseProviderUserInfo>>& providerUserInfo()
      const {
    return providerUserInfo_;
  }
  const std::string& IDToken() const { return IDToken_; }
  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }
  const std::string& refreshToken() const { return refreshToken_; }

 private:
  std::string email_, displayName_;
  std::optional<std::vector<FIRSetAccountInfoResponseProviderUserInfo>> providerUserInfo_;
  std::string IDToken_;
  std::optional<os::Date> approximateExpirationDate_;
  std::string refreshToken_;
};
