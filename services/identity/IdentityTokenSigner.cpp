/*
 * Makes an RSA key pair and uses it to sign and check JWTs, with OpenSSL doing the cryptography.
 * The constructor, or usePrivateKeyPEM() later, sets the key and its ID, and signing, checking and
 * the PEM exports all work from that key. sign() and verify() mirror each other: both run over the
 * base64url text "header.payload", and the key ID that sign() puts in the header is the one
 * verify() demands. Without a key, the exports and sign() answer an empty string and verify()
 * answers no value.
 */
#include "services/identity/IdentityTokenSigner.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <vector>

namespace services {

// Owns the OpenSSL key. It is defined here so that the header needs no OpenSSL types.
// EVP_PKEY_free() accepts null, so a key that was never made needs no check.
struct IdentityTokenSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

IdentityTokenSigner::IdentityTokenSigner() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1) {
    // If any step of the generation fails, pkey stays null, and isValid() reports that.
    EVP_PKEY_keygen(ctx, &key_->pkey);
  }
  EVP_PKEY_CTX_free(ctx);
  keyID_ = randomToken(12);
}

// Defaulted here, not in the header, because unique_ptr can delete Key only where its definition
// is visible.
IdentityTokenSigner::~IdentityTokenSigner() = default;

bool IdentityTokenSigner::isValid() const {
  return key_->pkey != nullptr;
}

std::string IdentityTokenSigner::publicKeyPEM() const {
  if (!key_->pkey) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (PEM_write_bio_PUBKEY(bio, key_->pkey) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it must be copied before BIO_free().
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return pem;
}

std::string IdentityTokenSigner::privateKeyPEM() const {
  if (!key_->pkey) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  // With no cipher given the PEM is unencrypted, so usePrivateKeyPEM() can read it back without a
  // passphrase.
  if (PEM_write_bio_PrivateKey(bio, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return pem;
}

bool IdentityTokenSigner::usePrivateKeyPEM(const std::string& pem, const std::string& keyID) {
  if (keyID.empty()) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!pkey) return false;
  if (EVP_PKEY_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return false;
  }
  // The old key is freed only once the new one has passed every check, so a refusal above leaves
  // key and ID as they were.
  EVP_PKEY_free(key_->pkey);
  key_->pkey = pkey;
  keyID_ = keyID;
  return true;
}

std::string IdentityTokenSigner::base64URL(const std::string& bytes) {
  std::string out;
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock() writes: 4
  // bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> buffer(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.assign(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> IdentityTokenSigner::fromBase64URL(const std::string& text) {
  std::string s = text;
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (!(isalnum(static_cast<unsigned char>(c))))
      return std::nullopt;
  }
  // One character left over carries only 6 bits, less than a byte, so no encoding has this length.
  if (s.size() % 4 == 1) return std::nullopt;
  // The outer % 4 turns 4 into 0: length 6 gets 2 signs, 7 gets 1 and 8 gets none.
  size_t padding = (4 - s.size() % 4) % 4;
  s.append(padding, '=');
  std::vector<unsigned char> buffer(s.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock() counts padding as zero bytes. Six characters padded to 8 decode to 6 bytes,
  // and taking off the 2 leaves the real 4.
  return std::string(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n) - padding);
}

std::string IdentityTokenSigner::randomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return base64URL(raw);
}

std::string IdentityTokenSigner::sign(const nlohmann::json& claims) const {
  if (!key_->pkey) return {};
  nlohmann::json header{{"alg", "RS256"}, {"kid", keyID_}, {"typ", "JWT"}};
  std::string input = base64URL(header.dump()) + "." + base64URL(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature;
  size_t length = 0;
  // The first EVP_DigestSign(), with no buffer, only asks how much room a signature needs; the
  // second one signs.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
      signature.resize(length);
    } else {
      signature.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  if (signature.empty()) return {};
  return input + "." + base64URL(signature);
}

std::optional<nlohmann::json> IdentityTokenSigner::verify(const std::string& token) const {
  if (!key_->pkey) return std::nullopt;
  size_t first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return std::nullopt;
  }
  auto header = fromBase64URL(token.substr(0, first));
  auto payload = fromBase64URL(token.substr(first + 1, second - first - 1));
  auto signature = fromBase64URL(token.substr(second + 1));
  if (!header || !payload || !signature) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which is_object() rejects.
  nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "RS256" || h.value("kid", "") != keyID_) {
    return std::nullopt;
  }
  // The signature covers the text exactly as received. Encoding the parsed JSON again could change
  // its bytes and fail a good token.
  std::string input = token.substr(0, second);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestVerify(
                ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

}  // namespace services
