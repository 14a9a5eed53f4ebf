/*
 * Moves bits through a small integer buffer to turn bytes into text and back. The factory derives
 * the bit width, the mask, the padding group and a reverse lookup table from the alphabet;
 * encode() then reads the alphabet forwards, while decode() goes through the reverse table.
 * Padding is set up after creation, and nothing here locks, so finish that before sharing the
 * object between threads.
 */
#include "instanceid/FIRInstanceIDStringEncoding.h"

#include <numeric>

namespace {
constexpr int8_t kUnknown = -1;
constexpr int8_t kPadding = -2;
constexpr int8_t kIgnore = -3;
}  // namespace

std::shared_ptr<FIRInstanceIDStringEncoding>
FIRInstanceIDStringEncoding::rfc4648Base64WebsafeStringEncoding() {
  auto e =
      stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  e->setPaddingChar('=');
  e->setDoPad(true);
  return e;
}

std::shared_ptr<FIRInstanceIDStringEncoding> FIRInstanceIDStringEncoding::stringEncodingWithString(
    const std::string& alphabet) {
  size_t n = alphabet.size();
  if (n < 2 || n > 128 || (n & (n - 1)) != 0) return nullptr;
  std::shared_ptr<FIRInstanceIDStringEncoding> e(new FIRInstanceIDStringEncoding());
  // Empty slots need a mark of their own because 0 is a valid value, that of the first character.
  // The same mark exposes a repeated character in the loop below.
  e->reverse_.fill(kUnknown);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(alphabet[i]);
    if (c >= 128 || e->reverse_[c] != kUnknown) return nullptr;
    e->reverse_[c] = int8_t(i);
  }
  e->alphabet_ = alphabet;
  while ((size_t(1) << e->shift_) < n) ++e->shift_;
  // 64 characters give shift_ 6, mask_ 63 and padLen_ 24 / 6 = 4; 32 characters give shift_ 5,
  // mask_ 31 and padLen_ 40 / 5 = 8.
  e->mask_ = (1 << e->shift_) - 1;
  e->padLen_ = std::lcm(8, e->shift_) / e->shift_;
  return e;
}

std::string FIRInstanceIDStringEncoding::description() const {
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : alphabet_) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return "<Base" + std::to_string(1 << shift_) + " StringEncoder: <" + hex + ">>";
}

// Also marks the character in reverse_, so that decode() takes it as padding. It must lie outside
// the alphabet, as its table entry is overwritten.
void FIRInstanceIDStringEncoding::setPaddingChar(char c) {
  paddingChar_ = c;
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 128) reverse_[u] = kPadding;
}

std::string FIRInstanceIDStringEncoding::encode(const os::Data& data) const {
  if (data.empty()) return "";
  // In base64 the single byte 0xFF needs (8 + 5) / 6 = 2 characters, rounded up to 4 with padding:
  // index 63, then the two leftover bits shifted to 48, giving "_w==".
  size_t outLen = (data.size() * 8 + size_t(shift_) - 1) / size_t(shift_);
  if (doPad_) outLen = ((outLen + size_t(padLen_) - 1) / size_t(padLen_)) * size_t(padLen_);
  std::string out;
  out.reserve(outLen);
  unsigned buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= shift_) {
      out.push_back(alphabet_[(buffer >> (bits - shift_)) & unsigned(mask_)]);
      bits -= shift_;
    }
    // Dropping the bits already written leaves fewer than shift_ of them, so the next shift by 8
    // cannot overflow the buffer.
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(alphabet_[(buffer << (shift_ - bits)) & unsigned(mask_)]);
  while (doPad_ && out.size() < outLen) out.push_back(paddingChar_);
  return out;
}

std::optional<os::Data> FIRInstanceIDStringEncoding::decode(const std::string& text) const {
  os::Data out;
  unsigned buffer = 0;
  int bits = 0;
  bool sawPadding = false;
  for (unsigned char c : text) {
    if (c >= 128) return std::nullopt;
    int8_t v = reverse_[c];
    if (v == kIgnore) continue;
    if (v == kPadding) {
      sawPadding = true;
      continue;
    }
    if (v == kUnknown || sawPadding) return std::nullopt;
    buffer = (buffer << shift_) | unsigned(v);
    bits += shift_;
    if (bits >= 8) {
      out.push_back(uint8_t((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
    buffer &= (1u << bits) - 1;
  }
  // In base64 "_w" yields 0xFF with four zero bits left over and is accepted; "_x" leaves 0001 and
  // is refused, so two texts cannot stand for the same byte that way.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
