// FIRGetAccountInfoResponse: the account-info answer. Accepted only when
// "users" is an array of exactly one element; anything else is refused with
// an error carrying the whole answer. An element that is not an object is
// skipped with a warning (so an answer whose only element is not an object
// is refused like an empty one).
#pragma once

#include <vector>

#include "auth/FIRAuthRPCResponse.h"
#include "auth/FIRGetAccountInfoResponseUser.h"

class FIRGetAccountInfoResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;
  const std::vector<FIRGetAccountInfoResponseUser>& users() const { return users_; }

 private:
  std::vector<FIRGetAccountInfoResponseUser> users_;
};
