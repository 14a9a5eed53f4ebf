/*
 * Computes MD5 digests through OpenSSL, converts dictionaries to and from query strings, walks
 * UTF-8 by code points and draws random integers. The repair, length and UTF-32 functions share
 * one decoder and step over a single byte when it reports an invalid sequence, so their counts
 * agree. The digest functions build on each other, from raw digest to integer or hex text. Nothing
 * is kept between calls.
 */
#include "measurement/runtime/APMDataUtil.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "measurement/runtime/APMMonitor.h"
#include "os/foundation/Strings.h"

namespace {

// Decodes one code point at `i`; answers the number of bytes taken (0 for an
// invalid sequence).
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass for
  // ASCII. `i` must be below the size.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // The smallest code point that needs `n` bytes. C0 80 decodes to 0 with n = 2, which is below
  // 0x80, so it is refused as overlong.
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking first keeps the loop inside the
  // view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // E2 82 AC goes from 0x2 to 0x82 to 0x20AC. `cp` may be changed even when 0 is returned, so
    // callers test the count first.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string describe(const os::Value& v) {
  if (const std::string* s = v.getString()) return *s;
  if (v.isInteger() || v.isBool()) {
    // The unsigned case is separate so that values above the signed 64-bit maximum do not print as
    // negative.
    return v.isBool() ? (*v.getBool() ? "1" : "0")
                      : (v.type() == os::Value::Type::Unsigned ? std::to_string(v.asUInt64())
                                                               : std::to_string(v.asInt64()));
  }
  return v.description();
}

}  // namespace

bool APMIsValidUTF8(std::string_view text) {
  return os::Strings::isValidUTF8(text);
}

std::string APMValidUTF8(std::string_view text) {
  if (APMIsValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decodeUTF8(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving by one byte lets decoding resume at the next possible start: E2 82 41 gives two
      // replacements and then "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

os::Data apm_MD5Data(const os::Data& data) {
  os::Data out(16);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr);
  out.resize(length);
  return out;
}

uint64_t apm_64LeastSignificantBits(const os::Data& data) {
  // For a 16-byte digest this starts at byte 8. Shorter input is read whole, so 01 02 gives 258.
  const size_t start = data.size() > 8 ? data.size() - 8 : 0;
  uint64_t value = 0;
  for (size_t i = start; i < data.size(); ++i) value = (value << 8) | data[i];
  return value;
}

int64_t apm_64LSBMD5(const os::Data& data) {
  // The bits are kept as they are, so a digest half with its top bit set gives a negative number.
  return static_cast<int64_t>(apm_64LeastSignificantBits(apm_MD5Data(data)));
}

std::optional<std::string> apm_MD5String(std::string_view text) {
  if (!APMIsValidUTF8(text)) return std::nullopt;
  os::Data digest = apm_MD5Data(os::Data(text.begin(), text.end()));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

std::string apm_queryString(const os::Dictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    if (!out.empty()) out += '&';
    // Escaping both sides keeps a "&" or "=" inside a key or value from being read as a separator:
    // "a&b" is written "a%26b".
    out += os::Strings::percentEncode(key) + "=" + os::Strings::percentEncode(describe(value));
  }
  return out;
}

std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view text) {
  return os::Strings::formDecode(text);
}

os::Dictionary apm_dictionaryWithHttpArgumentsString(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // With "<=" a text that is empty or ends in "&" adds one last empty piece, skipped below. The
  // loop ends because `start` then becomes size + 1.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    pieces.push_back(text.substr(start, amp - start));
    start = amp + 1;
  }
  os::Dictionary out;
  // Walked from the last piece to the first, each pair overwriting: the first
  // occurrence of a key wins.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it->empty()) continue;
    // The split comes before unescaping, so an escaped "=" stays in its side. "a=b=c" gives the
    // key "a" and the value "b=c".
    const size_t eq = it->find('=');
    std::string_view rawKey = eq == std::string_view::npos ? *it : it->substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : it->substr(eq + 1);
    std::string key = apm_stringByUnescapingFromURLArgument(rawKey).value_or("");
    std::string value = apm_stringByUnescapingFromURLArgument(rawValue).value_or("");
    // For "a=1&a=2" the 2 is stored first and then replaced by 1. Keys that do not unescape all
    // share the entry "".
    out[key] = os::Value(std::move(value));
  }
  return out;
}

size_t apm_UTF32Length(std::string_view text) {
  size_t count = 0;
  uint32_t cp;
  for (size_t i = 0; i < text.size(); ++count) {
    const size_t n = decodeUTF8(text, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

bool apm_getUTF32Bytes(std::string_view text, void* buffer, size_t maxBytes) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t written = 0;
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = decodeUTF8(text, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    // On false the code points already written stay in the buffer: two characters with maxBytes 6
    // leave 4 bytes. No terminator is added.
    if (written + 4 > maxBytes) return false;
    // Shifting gives little-endian order on every host: U+20AC becomes AC 20 00 00.
    for (int k = 0; k < 4; ++k) out[written + k] = static_cast<unsigned char>(cp >> (8 * k));
    written += 4;
    i += n;
  }
  return true;
}

int64_t APMNumericUtil::randomInt64() {
  int64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    char text[256] = "unknown error";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    APMMonitor::shared()->logWithLevel(4, 26004, "Unable to generate random integer",
                                       std::string(text));
    // 0 is also a possible random value, so the result alone does not reveal a failure.
    return 0;
  }
  return value;
}
