// FIRAuthCredential: proof of identity from one sign-in method, named by its
// provider identifier. The base of every credential class; the credential
// families add their own fields.
//
// What a caller may rely on: provider() never changes after construction;
// summary() names the credential without any of its secrets, so it may be
// shown in error user info and logs.
#pragma once

#include <memory>
#include <string>

#include "os/foundation/Value.h"

class FIRAuthCredential {
 public:
  explicit FIRAuthCredential(std::string provider) : provider_(std::move(provider)) {}
  virtual ~FIRAuthCredential() = default;

  const std::string& provider() const { return provider_; }
  // {"provider": ..., "class": ...}: no token, secret or password.
  virtual os::Dictionary summary() const;
  virtual const char* className() const { return "FIRAuthCredential"; }

 private:
  std::string provider_;
};
using FIRAuthCredentialPtr = std::shared_ptr<const FIRAuthCredential>;
