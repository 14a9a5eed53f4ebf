// FIRAuthCredential: proof of identity from one sign-in method, named by its
// provider identifier. The base of every credential class; the credential
// families add their own fields.
//
// What a caller may rely on:
//  - provider() never changes after construction; credentials are immutable
//    and shared as pointers to const.
//  - prepareVerifyAssertionRequest() fills an identity-provider assertion
//    request with the credential's tokens; the base and the credentials that
//    travel through requests of their own (email, Game Center) raise instead
//    ("Attempt to call virtual method." / FIRMethodNotImplementedException).
//  - encodeWithCoder() is a keyed-archive object of className() holding only
//    the fields (absent fields as null); each class's initWithCoder() answers
//    nullptr for a record it cannot use. The provider identifier is never
//    archived: decoding sets it again.
//  - summary() names the credential without any of its secrets, so it may be
//    shown in error user info and logs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/KeyedArchiver.h"
#include "os/foundation/Value.h"

class FIRVerifyAssertionRequest;

class FIRAuthCredential {
 public:
  // initWithProvider: the identifier is copied.
  explicit FIRAuthCredential(std::string provider) : provider_(std::move(provider)) {}
  virtual ~FIRAuthCredential() = default;

  const std::string& provider() const { return provider_; }
  virtual void prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const;

  // {"provider": ..., "class": ...}: no token, secret or password.
  virtual os::Dictionary summary() const;
  virtual const char* className() const { return "FIRAuthCredential"; }

  static bool supportsSecureCoding() { return true; }
  virtual os::ArchiveNode encodeWithCoder() const;

 protected:
  // Archive helpers: an absent or empty text is stored as null; reading
  // answers "" for anything that is not a text.
  static os::ArchiveNode textNode(const std::string& text);
  static os::ArchiveNode textNode(const std::optional<std::string>& text);
  static std::string textOf(const os::ArchiveNode& coder, std::string_view key);
  static std::optional<std::string> optionalTextOf(const os::ArchiveNode& coder,
                                                   std::string_view key);
  // An empty field fills no request key.
  static std::optional<std::string> nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  }

 private:
  std::string provider_;
};
using FIRAuthCredentialPtr = std::shared_ptr<const FIRAuthCredential>;
