// FIRDeleteAccountResponse: a deleted account answers nothing worth keeping;
// every JSON object counts as success.
#pragma once

#include "auth/FIRAuthRPCResponse.h"

class FIRDeleteAccountResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary&, os::ErrorPtr*) override { return true; }
};
