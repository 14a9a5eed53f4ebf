// FIRGetOOBConfirmationCodeResponse: the answer of an out-of-band code request: the code, when the
// server hands it back. Reads the keys it knows from a successful answer and ignores the rest;
// absent or mistyped values leave their fields empty. Never refuses.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRGetOOBConfirmationCodeResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& OOBCode() const { return OOBCode_; }

 private:
  std::string OOBCode_;
};
