// FIRAuthBackendRPCIssuer: the transport under the RPC pipeline. It sends one
// request (a POST with the body, or a GET without one) and hands back the
// answer: the body and no error for a successful status; the body and an
// error for an unsuccessful status; no body and the transport's error when
// there was no answer at all. The completion runs on the auth global work
// queue, exactly once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "auth/FIRAuthRequestConfiguration.h"
#include "os/foundation/Error.h"

using FIRAuthBackendRPCIssuerCompletionHandler =
    std::function<void(std::optional<std::string> data, os::ErrorPtr error)>;

class FIRAuthBackendRPCIssuer {
 public:
  virtual ~FIRAuthBackendRPCIssuer() = default;
  virtual void asyncPostToURLWithRequestConfiguration(
      FIRAuthRequestConfigurationPtr configuration, const std::string& URL,
      std::optional<std::string> body, const std::string& contentType,
      FIRAuthBackendRPCIssuerCompletionHandler handler) = 0;
};
