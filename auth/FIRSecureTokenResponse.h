// FIRSecureTokenResponse: the answer of the secure-token exchange (keys in
// snake case). Refuses an answer without a non-empty "access_token", or whose
// "expires_in" is not a JSON string of seconds; the refusal carries the whole
// answer.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRSecureTokenResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::string& accessToken() const { return accessToken_; }
  const std::string& IDToken() const { return IDToken_; }

 private:
  std::optional<os::Date> approximateExpirationDate_;
  std::string refreshToken_, accessToken_, IDToken_;
};
