// FIRAuthBackend: the entry of every call the authentication client makes to
// its servers. Each RPC forwards its request and callback unchanged to the
// current implementation: by default a FIRAuthBackendRPCImplementation made
// on first use, replaceable as a whole (setBackendImplementation) or with
// another transport under the default pipeline
// (setDefaultBackendImplementationWithRPCIssuer). Do not replace it while RPCs
// run.
#pragma once

#include <memory>
#include <string>

#include "auth/FIRAuthBackendImplementation.h"
#include "auth/detail/RPCList.h"

class FIRAuthBackendRPCIssuer;

class FIRAuthBackend {
 public:
  static std::shared_ptr<FIRAuthBackendImplementation> implementation();
  static void setBackendImplementation(std::shared_ptr<FIRAuthBackendImplementation> impl);
  static void setDefaultBackendImplementationWithRPCIssuer(
      std::shared_ptr<FIRAuthBackendRPCIssuer> issuer);

#define FIR_DECLARE_RPC(op, Req, Resp) \
  static void op(std::shared_ptr<Req> request, FIRAuthRPCCallback<Resp> callback);
  FIR_AUTH_RESPONSE_RPCS(FIR_DECLARE_RPC)
#undef FIR_DECLARE_RPC
  static void deleteAccount(std::shared_ptr<FIRDeleteAccountRequest> request,
                            FIRDeleteCallback callback);

  // "RudivozeAuth.iOS/6.1.0 " followed by the transport's standard user agent.
  static std::string authUserAgent();
};

// The auth SDK version the headers and the user agent carry.
inline constexpr const char* FIRAuthSDKVersion = "6.1.0";
