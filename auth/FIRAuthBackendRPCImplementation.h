// FIRAuthBackendRPCImplementation: the default RPC pipeline. It encodes a
// request's body as compact JSON, hands it to its RPC issuer, and turns the
// answer into the filled response or an error from FIRAuthErrorUtils:
// server error messages through clientErrorWithServerErrorMessage(), answers
// of unexpected form through the internal errors (wrapped in 17999).
//
// What a caller may rely on: every RPC calls its callback exactly once, on
// the auth global work queue (or at once, on the calling thread, when the
// request cannot be encoded), with the response or an error, never both.
// signInWithGameCenter accepts an empty callback; the others require one.
// No retry happens here.
#pragma once

#include <memory>
#include <string>

#include "auth/FIRAuthBackendImplementation.h"
#include "auth/FIRAuthBackendRPCIssuer.h"
#include "auth/FIRAuthRPCRequest.h"
#include "auth/FIRAuthRPCResponse.h"
#include "auth/detail/RPCList.h"

class FIRAuthBackendRPCImplementation : public FIRAuthBackendImplementation {
 public:
  FIRAuthBackendRPCImplementation();

  std::shared_ptr<FIRAuthBackendRPCIssuer> RPCIssuer() const { return RPCIssuer_; }
  void setRPCIssuer(std::shared_ptr<FIRAuthBackendRPCIssuer> issuer) {
    RPCIssuer_ = std::move(issuer);
  }

#define FIR_DECLARE_RPC(op, Req, Resp) \
  void op(std::shared_ptr<Req> request, FIRAuthRPCCallback<Resp> callback) override;
  FIR_AUTH_RESPONSE_RPCS(FIR_DECLARE_RPC)
#undef FIR_DECLARE_RPC
  void deleteAccount(std::shared_ptr<FIRDeleteAccountRequest> request,
                     FIRDeleteCallback callback) override;

  // Encodes, sends and decodes one exchange; on success `response` has been
  // filled and the callback receives nullptr.
  void postWithRequest(std::shared_ptr<FIRAuthRPCRequest> request,
                       std::shared_ptr<FIRAuthRPCResponse> response,
                       std::function<void(os::ErrorPtr)> callback);

  // The client error for a server error message ("CODE" or "CODE : detail"),
  // or nullptr when none is known for it.
  static os::ErrorPtr clientErrorWithServerErrorMessage(const std::string& serverErrorMessage,
                                                        const os::Dictionary& errorDictionary,
                                                        FIRAuthRPCResponse* response);

 private:
  std::shared_ptr<FIRAuthBackendRPCIssuer> RPCIssuer_;
};
