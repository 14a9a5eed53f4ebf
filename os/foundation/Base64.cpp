/*
 * Converts bytes to base64 text and back, in the standard and the URL alphabet. The public methods
 * only choose alphabet and padding rule; encodeWith() and decodeWith() do the work and keep no
 * state between calls. Encoding takes three bytes at a time as four 6-bit indexes, and decoding
 * gathers those indexes back into bytes through sextet().
 */
#include "os/foundation/Base64.h"

namespace os {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(const uint8_t* p, size_t n, const char* alphabet, bool padding) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    // v stays below 2^24, so this top index is at most 63 and needs no mask.
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // The missing low bytes count as zero: the single byte 65 gives indexes 16 and 16, "QQ", then
  // "==".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (padding) out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (padding) out += '=';
  }
  return out;
}

// The values must match the positions in kStd and kURL; -1 marks a character outside the chosen
// alphabet.
int sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::optional<Data> decodeWith(std::string_view text, bool url, bool paddingRequired) {
  size_t len = text.size();
  size_t pad = 0;
  while (pad < 2 && len > 0 && text[len - 1] == '=') --len, ++pad;
  // Padding, once present, must complete a group of four even where it is optional, so "QQ="
  // fails. A third '=' stays within len and fails in sextet().
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
  if (pad == 0 && paddingRequired && text.size() % 4 != 0) return std::nullopt;
  // One character left over carries 6 bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  if (pad > 0 && (len + pad) % 4 != 0) return std::nullopt;
  Data out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = sextet(text[i], url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      // "QQ" gives acc 1040 with 12 bits: 1040 >> 4 is 65, and the 4 bits kept are 0. "QR" would
      // keep 1 and be refused.
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // leftover bits must be zero (canonical form)
  return out;
}

}  // namespace

std::string Base64::encode(const Data& bytes) {
  return encodeWith(bytes.data(), bytes.size(), kStd, true);
}
std::string Base64::encode(std::string_view bytes) {
  return encodeWith(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kStd, true);
}
std::optional<Data> Base64::decode(std::string_view text) {
  return decodeWith(text, false, true);
}

std::string Base64::encodeURL(const Data& bytes, bool padding) {
  return encodeWith(bytes.data(), bytes.size(), kURL, padding);
}
std::string Base64::encodeURL(std::string_view bytes, bool padding) {
  return encodeWith(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kURL, padding);
}
std::optional<Data> Base64::decodeURL(std::string_view text) {
  return decodeWith(text, true, false);
}

}  // namespace os
