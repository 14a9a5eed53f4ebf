// FIRAuthDataResult: what a sign-in answers: the signed-in user, what the
// identity provider said about them, and (for OAuth providers) the
// provider's credential. Immutable.
#pragma once

#include <memory>

#include "auth/FIRAdditionalUserInfo.h"
#include "auth/FIROAuthCredential.h"

class FIRUser;

class FIRAuthDataResult {
 public:
  FIRAuthDataResult(std::shared_ptr<FIRUser> user,
                    std::shared_ptr<FIRAdditionalUserInfo> additionalUserInfo,
                    std::shared_ptr<FIROAuthCredential> credential = nullptr)
      : user_(std::move(user)),
        additionalUserInfo_(std::move(additionalUserInfo)),
        credential_(std::move(credential)) {}

  const std::shared_ptr<FIRUser>& user() const { return user_; }
  const std::shared_ptr<FIRAdditionalUserInfo>& additionalUserInfo() const {
    return additionalUserInfo_;
  }
  const std::shared_ptr<FIROAuthCredential>& credential() const { return credential_; }

 private:
  std::shared_ptr<FIRUser> user_;
  std::shared_ptr<FIRAdditionalUserInfo> additionalUserInfo_;
  std::shared_ptr<FIROAuthCredential> credential_;
};
