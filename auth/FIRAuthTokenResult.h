// FIRAuthTokenResult: an ID token with what its payload says: expiry, sign-in
// time, issue time, sign-in provider and all claims. Immutable.
//
// Archive keys: "token", "expiratinDate" (sic, the stored format's spelling),
// "authDate", "issuedDate", "signInProvider", "claims".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

class FIRAuthTokenResult {
 public:
  FIRAuthTokenResult(std::string token, std::optional<os::Date> expirationDate,
                     std::optional<os::Date> authDate, std::optional<os::Date> issuedAtDate,
                     std::optional<std::string> signInProvider, os::Dictionary claims);

  const std::string& token() const { return token_; }
  const std::optional<os::Date>& expirationDate() const { return expirationDate_; }
  const std::optional<os::Date>& authDate() const { return authDate_; }
  const std::optional<os::Date>& issuedAtDate() const { return issuedAtDate_; }
  const std::optional<std::string>& signInProvider() const { return signInProvider_; }
  const os::Dictionary& claims() const { return claims_; }

  static bool supportsSecureCoding() { return true; }
  void encodeWithCoder(os::Dictionary& coder) const;
  static std::shared_ptr<FIRAuthTokenResult> initWithCoder(const os::Dictionary& coder);

 private:
  std::string token_;
  std::optional<os::Date> expirationDate_, authDate_, issuedAtDate_;
  std::optional<std::string> signInProvider_;
  os::Dictionary claims_;
};
