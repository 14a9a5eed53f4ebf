// services::IdentityPasswordHash: how the identity service stores passwords:
// scrypt (OpenSSL) with a random 16-byte salt per password. Only the salt,
// the parameters and the derived key are kept; check() compares in constant
// time.
#pragma once

#include <cstdint>
#include <string>

namespace services {

struct IdentityPasswordHash {
  std::string salt;
  std::string derivedKey;
  uint64_t N = 16384;
  uint64_t r = 8;
  uint64_t p = 1;

  // An empty derivedKey when OpenSSL fails.
  static IdentityPasswordHash make(const std::string& password, uint64_t N = 16384);
  bool check(const std::string& password) const;
};

}  // namespace services
