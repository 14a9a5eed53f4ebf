// FIRAuthDataResult: what a sign-in answers: the signed-in user, what the
// identity provider said about them, and (for OAuth providers) the
// provider's credential. Immutable.
#pragma once

#include <memory>
#include <set>

#include "auth/FIRAdditionalUserInfo.h"
#include "auth/FIROAuthCredential.h"
#include "os/foundation/KeyedArchiver.h"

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

  // Archive (class "FIRAuthDataResult"): "user", "additionalUserInfo" and
  // "credential" as their own archives, null when absent. Decoding takes
  // the credential only as an OAuth credential's archive; anything else
  // under that key leaves the result without one.
  static bool supportsSecureCoding() { return true; }
  os::ArchiveNode encodeWithCoder() const;
  static std::shared_ptr<FIRAuthDataResult> initWithCoder(const os::ArchiveNode& coder);
  static const std::set<std::string>& allowedArchiveClasses();

 private:
  std::shared_ptr<FIRUser> user_;
  std::shared_ptr<FIRAdditionalUserInfo> additionalUserInfo_;
  std::shared_ptr<FIROAuthCredential> credential_;
};
