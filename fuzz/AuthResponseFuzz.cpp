// Fuzzes the authentication client's RPC answers: the body (and whether the
// status was an error) the identity service answers, decoded by the RPC
// pipeline into each response object, or into the client error a server
// error message names.
//
// Input: byte 0 picks the response (low 4 bits, in the order of
// FIR_AUTH_RESPONSE_RPCS), whether the status was an error (bit 4) and
// whether the request is an assertion that asks for the provider's
// credential (bit 5); the rest is the body.
//
// Checks: no crash, and the pipeline's callback runs exactly once with
// nothing or an error.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/FIRAuthBackendRPCImplementation.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRCreateAuthURIResponse.h"
#include "auth/FIREmailLinkSignInResponse.h"
#include "auth/FIRGetAccountInfoResponse.h"
#include "auth/FIRGetOOBConfirmationCodeResponse.h"
#include "auth/FIRGetProjectConfigResponse.h"
#include "auth/FIRResetPasswordResponse.h"
#include "auth/FIRSecureTokenResponse.h"
#include "auth/FIRSendVerificationCodeResponse.h"
#include "auth/FIRSetAccountInfoResponse.h"
#include "auth/FIRSignInWithGameCenterResponse.h"
#include "auth/FIRSignUpNewUserResponse.h"
#include "auth/FIRVerifyAssertionRequest.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "auth/FIRVerifyClientResponse.h"
#include "auth/FIRVerifyCustomTokenResponse.h"
#include "auth/FIRVerifyPasswordResponse.h"
#include "auth/FIRVerifyPhoneNumberResponse.h"
#include "auth/detail/RPCList.h"
#include "fuzz/FuzzTarget.h"

namespace fuzz_auth_response {

class Request : public FIRAuthRPCRequest {
 public:
  std::string requestURL() const override { return "https://identity.fuzz.invalid/v1/rpc"; }
};

// Answers every request at once with the input.
class Issuer : public FIRAuthBackendRPCIssuer {
 public:
  std::string body;
  bool failed = false;
  void asyncPostToURLWithRequestConfiguration(FIRAuthRequestConfigurationPtr, const std::string&,
                                              std::optional<std::string>, const std::string&,
                                              FIRAuthBackendRPCIssuerCompletionHandler handler) override {
    handler(body, failed ? os::makeError("FuzzHTTPStatus", 400) : nullptr);
  }
};

using ResponseMaker = std::shared_ptr<FIRAuthRPCResponse> (*)();
const std::vector<ResponseMaker>& responses() {
  static const auto* makers = new std::vector<ResponseMaker>{
#define FUZZ_RESPONSE_MAKER(op, Req, Resp) \
  []() -> std::shared_ptr<FIRAuthRPCResponse> { return std::make_shared<Resp>(); },
      FIR_AUTH_RESPONSE_RPCS(FUZZ_RESPONSE_MAKER)
#undef FUZZ_RESPONSE_MAKER
  };
  return *makers;
}

}  // namespace fuzz_auth_response

MORVI_FUZZ_TARGET(auth_response) {
  using namespace fuzz_auth_response;
  if (size < 1) return 0;
  auto issuer = std::make_shared<Issuer>();
  issuer->body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  issuer->failed = (data[0] & 0x10) != 0;
  FIRAuthBackendRPCImplementation backend;
  backend.setRPCIssuer(issuer);
  std::shared_ptr<FIRAuthRPCRequest> request = std::make_shared<Request>();
  if (data[0] & 0x20) {
    auto assertion = std::make_shared<FIRVerifyAssertionRequest>(
        "google.com", std::make_shared<FIRAuthRequestConfiguration>("fuzz-key"));
    assertion->providerIDToken = "provider-id-token";
    request = assertion;
  }
  auto response = responses()[(data[0] & 0x0F) % responses().size()]();
  int calls = 0;
  backend.postWithRequest(request, response, [&](os::ErrorPtr error) {
    ++calls;
    if (error) (void)error->localizedDescription();
  });
  if (calls != 1) std::abort();
  return 0;
}
