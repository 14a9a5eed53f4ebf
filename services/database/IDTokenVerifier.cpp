/*
 * Checks a signed token in stages and stops at the first failure, leaving the result at its
 * default of Invalid. The constructor parses the public key once; verify() then splits the token,
 * checks algorithm and signature, and only after that reads the claims. It changes no member, so
 * one verifier serves many calls.
 */
#include "services/database/IDTokenVerifier.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "services/identity/IdentityTokenSigner.h"

namespace services::dbserver {

struct IDTokenVerifier::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

IDTokenVerifier::IDTokenVerifier(const std::string& publicKeyPEM, std::string projectID)
    : key_(std::make_unique<Key>()), projectID_(std::move(projectID)) {
  // The BIO reads the caller's string in place, so it is freed before the constructor returns. A
  // PEM that does not parse leaves pkey null, which isValid() reports.
  BIO* bio = BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size()));
  if (bio) {
    key_->pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
}

// Defined here because unique_ptr needs the complete Key type to delete it.
IDTokenVerifier::~IDTokenVerifier() = default;

bool IDTokenVerifier::isValid() const {
  return key_->pkey != nullptr && !projectID_.empty();
}

IDTokenVerifier::Result IDTokenVerifier::verify(const std::string& token, double nowSeconds) const {
  Result result;
  if (!isValid()) return result;
  size_t first = token.find('.');
  if (first == std::string::npos) return result;
  size_t second = token.find('.', first + 1);
  // Exactly two dots are required, giving three parts.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return result;
  }
  auto header = IdentityTokenSigner::fromBase64URL(token.substr(0, first));
  auto payload = IdentityTokenSigner::fromBase64URL(token.substr(first + 1, second - first - 1));
  auto signature = IdentityTokenSigner::fromBase64URL(token.substr(second + 1));
  if (!header || !payload || !signature) return result;
  auto h = nlohmann::json::parse(*header, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "RS256") return result;
  // The signature covers the encoded text as received, "header.payload" with its dot, not the
  // decoded JSON.
  std::string input = token.substr(0, second);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool signedByKey =
      ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!signedByKey) return result;
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return result;
  // A missing or non-string claim reads as "", which cannot match the project, since isValid()
  // requires a non-empty one.
  auto text = [&](const char* key) {
    auto it = claims.find(key);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("aud") != projectID_) return result;
  std::string uid = text("user_id");
  if (uid.empty()) uid = text("sub");
  auto exp = claims.find("exp");
  if (uid.empty() || exp == claims.end() || !exp->is_number()) return result;
  result.uid = uid;
  result.expires = exp->get<double>();
  // A token whose "exp" equals the current time is already Expired; its uid and expiry are still
  // filled in.
  result.outcome = result.expires > nowSeconds ? Outcome::Valid : Outcome::Expired;
  return result;
}

}  // namespace services::dbserver
