/*
 * Derives a 32-byte scrypt key from a password and checks a candidate by deriving again with the
 * salt and parameters kept beside the key, so a hash made with one N still verifies after the
 * default changes.
 */
#include "services/identity/IdentityPasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace services {

namespace {
std::string derive(const std::string& password, const std::string& salt, uint64_t N, uint64_t r,
                   uint64_t p) {
  std::string key(32, '\0');
  // scrypt needs about 128 * N * r bytes: 16 MiB at N=16384 and r=8. N=65536 goes over the 64 MiB
  // limit, so OpenSSL refuses and the key comes back empty.
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), N, r, p,
                     64ull * 1024 * 1024, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1) {
    return {};
  }
  return key;
}
}  // namespace

IdentityPasswordHash IdentityPasswordHash::make(const std::string& password, uint64_t N) {
  IdentityPasswordHash hash;
  hash.N = N;
  hash.salt.assign(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(hash.salt.data()), 16);
  hash.derivedKey = derive(password, hash.salt, hash.N, hash.r, hash.p);
  return hash;
}

bool IdentityPasswordHash::check(const std::string& password) const {
  // Without this test, two failed derivations would compare as equal empty keys.
  if (derivedKey.empty()) return false;
  std::string key = derive(password, salt, N, r, p);
  return key.size() == derivedKey.size() &&
         CRYPTO_memcmp(key.data(), derivedKey.data(), key.size()) == 0;
}

}  // namespace services
