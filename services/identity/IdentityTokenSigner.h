// services::IdentityTokenSigner: the identity service's signing key, an RSA
// key pair made at construction, and the JWTs it signs and checks (RS256,
// compact form "header.payload.signature" in unpadded base64url).
//
//  - sign() puts {"alg":"RS256","kid":<keyID>,"typ":"JWT"} over the claims.
//  - verify() answers the claims only when the token has three parts, names
//    RS256 and this key's ID, and carries this key's valid signature; it
//    checks no claim (the caller decides about "exp", "aud" and the rest).
//  - publicKeyPEM() lets a peer check the signatures itself.
//  - privateKeyPEM() and usePrivateKeyPEM() keep the key across runs (the
//    service's state file): a key put back signs and checks as before,
//    with its key ID. usePrivateKeyPEM() is for set-up, before any signing.
//  - Thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace services {

class IdentityTokenSigner {
 public:
  IdentityTokenSigner();
  ~IdentityTokenSigner();
  IdentityTokenSigner(const IdentityTokenSigner&) = delete;
  IdentityTokenSigner& operator=(const IdentityTokenSigner&) = delete;

  bool isValid() const;
  const std::string& keyID() const { return keyID_; }
  std::string publicKeyPEM() const;
  std::string privateKeyPEM() const;
  // False (and the key unchanged) when `pem` holds no RSA private key.
  bool usePrivateKeyPEM(const std::string& pem, const std::string& keyID);
  std::string sign(const nlohmann::json& claims) const;
  std::optional<nlohmann::json> verify(const std::string& token) const;

  static std::string base64URL(const std::string& bytes);
  static std::optional<std::string> fromBase64URL(const std::string& text);
  // Random bytes from OpenSSL's generator, as unpadded base64url.
  static std::string randomToken(size_t bytes);

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string keyID_;
};

}  // namespace services
