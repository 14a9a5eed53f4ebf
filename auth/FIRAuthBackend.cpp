/*
 * Keeps one process-wide RPC implementation in a mutex-guarded slot and passes each static RPC to
 * it. The lock covers only reading or changing the slot, not the RPC itself, and implementation()
 * returns a shared_ptr copy, so a replaced implementation lives on until calls already holding it
 * return.
 */
#include "auth/FIRAuthBackend.h"

#include <mutex>

#include "auth/FIRAuthBackendRPCImplementation.h"
#include "auth/FIRAuthBackendRPCIssuerImplementation.h"

namespace {
std::mutex gMu;
std::shared_ptr<FIRAuthBackendImplementation>& slot() {
  static std::shared_ptr<FIRAuthBackendImplementation>& implementation =
      *new std::shared_ptr<FIRAuthBackendImplementation>();
  return implementation;
}
}  // namespace

std::shared_ptr<FIRAuthBackendImplementation> FIRAuthBackend::implementation() {
  std::lock_guard<std::mutex> lock(gMu);
  // Also runs after setBackendImplementation(nullptr), so clearing the slot brings back a fresh
  // default on the next call.
  if (!slot()) slot() = std::make_shared<FIRAuthBackendRPCImplementation>();
  return slot();
}

void FIRAuthBackend::setBackendImplementation(std::shared_ptr<FIRAuthBackendImplementation> impl) {
  std::lock_guard<std::mutex> lock(gMu);
  slot() = std::move(impl);
}

void FIRAuthBackend::setDefaultBackendImplementationWithRPCIssuer(
    std::shared_ptr<FIRAuthBackendRPCIssuer> issuer) {
  auto impl = std::make_shared<FIRAuthBackendRPCImplementation>();
  // A null issuer leaves the one that the constructor made.
  if (issuer) impl->setRPCIssuer(std::move(issuer));
  // Locked only now, so the new implementation becomes visible with its issuer already set.
  std::lock_guard<std::mutex> lock(gMu);
  slot() = std::move(impl);
}

#define FIR_DEFINE_RPC(op, Req, Resp)                                                        \
  void FIRAuthBackend::op(std::shared_ptr<Req> request, FIRAuthRPCCallback<Resp> callback) { \
    implementation()->op(std::move(request), std::move(callback));                           \
  }
FIR_AUTH_RESPONSE_RPCS(FIR_DEFINE_RPC)
#undef FIR_DEFINE_RPC

void FIRAuthBackend::deleteAccount(std::shared_ptr<FIRDeleteAccountRequest> request,
                                   FIRDeleteCallback callback) {
  implementation()->deleteAccount(std::move(request), std::move(callback));
}

std::string FIRAuthBackend::authUserAgent() {
  return std::string("RudivozeAuth.iOS/") + FIRAuthSDKVersion + " " +
         FIRAuthBackendRPCIssuerImplementation::standardUserAgentString();
}
