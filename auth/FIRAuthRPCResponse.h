// FIRAuthRPCResponse: what the RPC pipeline needs of every response object:
// filling it from the decoded JSON object of a successful answer, and
// optionally a response-specific client error for a server error code.
#pragma once

#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class FIRAuthRPCResponse {
 public:
  virtual ~FIRAuthRPCResponse() = default;
  // False (with *error set when error is not null) when the dictionary is
  // unusable.
  virtual bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) = 0;
  // nullptr: no response-specific error (the default for every response).
  virtual os::ErrorPtr clientErrorWithShortErrorMessage(const std::string& shortErrorMessage,
                                                        const std::string& detailErrorMessage) {
    return nullptr;
  }
};
