/*
 * Computes one-shot SHA-1 and SHA-256 through OpenSSL, sizing each result to the digest length
 * first because the hash writes straight into it.
 */
#include "os/security/Digest.h"

#include <openssl/sha.h>

namespace os::security {

os::Data sha1(const void* bytes, size_t length) {
  os::Data out(SHA_DIGEST_LENGTH);
  SHA1(static_cast<const unsigned char*>(bytes), length, out.data());
  return out;
}

os::Data sha256(const void* bytes, size_t length) {
  os::Data out(SHA256_DIGEST_LENGTH);
  SHA256(static_cast<const unsigned char*>(bytes), length, out.data());
  return out;
}

}  // namespace os::security
