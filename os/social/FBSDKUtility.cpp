/*
 * Hashes bytes with SHA-256 and spells the digest in hex; the text overload copies its bytes and
 * uses the same path.
 */
#include "os/social/FBSDKUtility.h"

#include "os/security/Digest.h"

std::string FBSDKUtility::SHA256Hash(const os::Data& data) {
  static const char* kHex = "0123456789abcdef";
  os::Data digest = os::security::sha256(data.data(), data.size());
  std::string out;
  for (uint8_t b : digest) {
    // High half first: the byte 0xaf gives 'a', then 'f'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string FBSDKUtility::SHA256Hash(std::string_view text) {
  return SHA256Hash(os::Data(text.begin(), text.end()));
}
