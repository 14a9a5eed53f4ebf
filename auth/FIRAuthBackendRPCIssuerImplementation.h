// FIRAuthBackendRPCIssuerImplementation: the default transport of the RPC
// pipeline, one URL session (os/net) owned for the issuer's life.
//
// What a caller may rely on:
//  - Every request carries the user agent FIRAuthBackend::authUserAgent(),
//    "Content-Type", "X-Client-Version", and when available
//    "X-Ios-Bundle-Identifier", "Accept-Language" and "X-Rudivoze-Locale".
//  - A request with a body is a POST, one without a GET.
//  - TLS peers are always verified; the session configuration's extraCAFile
//    adds trusted certificates (tests pass their stand-in's certificate).
//  - A status of 300 or above is reported as an error in
//    kFIRAuthHTTPStatusErrorDomain (code = the status) together with the body.
//  - An answer longer than the session configuration's maxResponseBytes
//    (kFIRAuthDefaultMaximumAnswerBytes when the configuration sets none)
//    stops being read and fails as a transport error
//    (kURLErrorDataLengthExceedsMaximum), which the pipeline reports as the
//    network error. Real answers are a few KiB.
//  - Completions run on the auth global work queue.
#pragma once

#include <memory>

#include "auth/FIRAuthBackendRPCIssuer.h"
#include "os/net/URLSession.h"

inline constexpr const char* kFIRAuthHTTPStatusErrorDomain = "com.rudivoze.auth.HTTPStatus";
inline constexpr size_t kFIRAuthDefaultMaximumAnswerBytes = size_t(4) << 20;

class FIRAuthBackendRPCIssuerImplementation : public FIRAuthBackendRPCIssuer {
 public:
  FIRAuthBackendRPCIssuerImplementation();
  explicit FIRAuthBackendRPCIssuerImplementation(os::net::URLSessionConfiguration configuration);
  ~FIRAuthBackendRPCIssuerImplementation() override;

  void asyncPostToURLWithRequestConfiguration(
      FIRAuthRequestConfigurationPtr configuration, const std::string& URL,
      std::optional<std::string> body, const std::string& contentType,
      FIRAuthBackendRPCIssuerCompletionHandler handler) override;

  // The transport's own user-agent part.
  static std::string standardUserAgentString();
  // The answer cap in force.
  size_t maximumAnswerBytes() const { return session_->configuration().maxResponseBytes; }

 private:
  std::shared_ptr<os::net::URLSession> session_;
};
