// FIRAuthSettings: per-instance settings of the auth client. Copies are
// independent (a plain value).
#pragma once

class FIRAuthSettings {
 public:
  bool isAppVerificationDisabledForTesting() const { return appVerificationDisabledForTesting_; }
  void setAppVerificationDisabledForTesting(bool disabled) {
    appVerificationDisabledForTesting_ = disabled;
  }

 private:
  bool appVerificationDisabledForTesting_ = false;
};
