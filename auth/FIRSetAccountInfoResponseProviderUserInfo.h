// FIRSetAccountInfoResponseProviderUserInfo: one linked provider as the
// account-update answer lists it. String values only.
#pragma once

#include <string>

#include "os/foundation/Value.h"

class FIRSetAccountInfoResponseProviderUserInfo {
 public:
  explicit FIRSetAccountInfoResponseProviderUserInfo(const os::Dictionary& dictionary);
  const std::string& providerID() const { return providerID_; }
  const std::string& displayName() const { return displayName_; }
  const std::string& photoURL() const { return photoURL_; }

 private:
  std::string providerID_, displayName_, photoURL_;
};
