#include "Rudivoze/Database/utilities/FStringUtilities.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

#include "os/foundation/Strings.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The direct SHA-1 calls: a node hash digests a few dozen bytes, and the
// generic digest interface's per-call dispatch would cost more than that. The
// one-shot SHA1() is no shortcut: it goes through that interface (an
// algorithm fetch per call) and takes several times as long on short texts.
void sha1(std::string_view bytes, unsigned char out[20]) {
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, bytes.data(), bytes.size());
  SHA1_Final(out, &context);
}

// Every 12-bit group as its two Base64 characters: a digest takes 14 lookups
// instead of 28, and node hashes make one digest per node.
struct Base64Pairs {
  char pair[4096][2];
  constexpr Base64Pairs() : pair{} {
    for (int i = 0; i < 4096; ++i) {
      pair[i][0] = kBase64[i >> 6];
      pair[i][1] = kBase64[i & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

void base64Of20(const unsigned char in[20], char* out) {
  for (size_t i = 0; i < 18; i += 3, out += 4) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kBase64Pairs.pair[v & 4095], 2);
  }
  uint32_t v = (uint32_t{in[18]} << 16) | (uint32_t{in[19]} << 8);
  std::memcpy(out, kBase64Pairs.pair[v >> 12], 2);
  out[2] = kBase64[(v >> 6) & 63];
  out[3] = '=';
}

}  // namespace

void FStringUtilities::base64EncodedSha1(std::string_view string, char* out) {
  // The text ends at its first NUL, as a C string does.
  size_t nul = string.find('\0');
  if (nul != std::string_view::npos) string = string.substr(0, nul);
  unsigned char digest[20];
  sha1(string, digest);
  base64Of20(digest, out);
}

FSha1Text::FSha1Text() {
  static_assert(sizeof(SHA_CTX) <= sizeof(context_), "SHA_CTX does not fit");
  SHA1_Init(reinterpret_cast<SHA_CTX*>(context_));
}

void FSha1Text::append(std::string_view piece) {
  if (ended_) return;
  size_t nul = piece.find('\0');
  if (nul != std::string_view::npos) {
    piece = piece.substr(0, nul);
    ended_ = true;
  }
  SHA1_Update(reinterpret_cast<SHA_CTX*>(context_), piece.data(), piece.size());
}

void FSha1Text::finish(char* out) {
  unsigned char digest[20];
  SHA1_Final(digest, reinterpret_cast<SHA_CTX*>(context_));
  base64Of20(digest, out);
}

std::string FStringUtilities::base64EncodedSha1(std::string_view string) {
  std::string out(28, '=');
  base64EncodedSha1(string, out.data());
  return out;
}

std::string FStringUtilities::urlDecoded(std::string_view string) {
  std::string blanks(string);
  for (char& c : blanks) {
    if (c == '+') c = ' ';
  }
  auto decoded = os::Strings::percentDecode(blanks);
  return decoded ? *decoded : blanks;
}

std::string FStringUtilities::urlEncoded(std::string_view string) {
  // The database's path and query values keep only letters, digits, '-', '_'
  // and '~' ('.' is escaped too).
  static constexpr os::URLCharacterSet kKept = os::URLCharacterSet::alphanumericsAnd("-_~");
  return os::Strings::percentEncode(string, kKept);
}

std::string FStringUtilities::sanitizedForUserAgent(std::string_view string) {
  std::string out(string);
  for (char& c : out) {
    if (c == '/' || c == '_') c = '|';
  }
  return out;
}
