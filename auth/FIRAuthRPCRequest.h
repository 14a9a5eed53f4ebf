// FIRAuthRPCRequest: what the RPC pipeline needs of every request object:
// the endpoint URL (API key included), whether a JSON body goes with it, the
// body as a JSON-compatible value, and the request configuration whose
// language code and framework marker the transport sends as headers.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRequestConfiguration.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class FIRAuthRPCRequest {
 public:
  virtual ~FIRAuthRPCRequest() = default;
  virtual std::string requestURL() const = 0;
  // False unless a request class says it carries a body.
  virtual bool containsPostBody() const { return false; }
  // The body; nullopt with *error set (when error is not null) on failure.
  virtual std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const {
    return std::nullopt;
  }
  virtual FIRAuthRequestConfigurationPtr requestConfiguration() const { return nullptr; }
};
