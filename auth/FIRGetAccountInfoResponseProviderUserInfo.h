// FIRGetAccountInfoResponseProviderUserInfo: one linked provider of an
// account as the account-info answer lists it. String values only.
#pragma once

#include <string>

#include "os/foundation/Value.h"

class FIRGetAccountInfoResponseProviderUserInfo {
 public:
  explicit FIRGetAccountInfoResponseProviderUserInfo(const os::Dictionary& dictionary);

  const std::string& providerID() const { return providerID_; }
  const std::string& displayName() const { return displayName_; }
  const std::string& photoURL() const { return photoURL_; }
  const std::string& federatedID() const { return federatedID_; }
  const std::string& email() const { return email_; }
  const std::string& phoneNumber() const { return phoneNumber_; }

 private:
  std::string providerID_, displayName_, photoURL_, federatedID_, email_, phoneNumber_;
};
