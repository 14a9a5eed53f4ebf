/*
 * Pure text helpers for writing numbers, query strings and log text, and for reading query strings
 * back. Encoding first passes the text through validUTF8(), so the escaper meets well-formed
 * bytes; the two measuring functions use the same character set and must stay in step with it.
 * Reading a URL checks its form, cuts out the query, splits it at "&" and "=", and only then
 * unescapes each half. No state is kept between calls.
 */
#include "Analytics/Library/ZORStringUtil.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "os/foundation/Strings.h"

// Nothing is decoded and a fragment stays in: "a?b=1#c" gives "b=1#c".
std::string ZORStringUtil::urlParams(std::string_view url) {
  size_t q = url.find('?');
  return q == std::string_view::npos ? std::string() : std::string(url.substr(q + 1));
}

std::string ZORStringUtil::trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string ZORStringUtil::intString(int64_t value) {
  char b[32];
  snprintf(b, sizeof b, "%" PRId64, value);
  return b;
}

std::string ZORStringUtil::uintString(uint64_t value) {
  char b[32];
  snprintf(b, sizeof b, "%" PRIu64, value);
  return b;
}

std::string ZORStringUtil::decimalString(double value, int decimals) {
  char b[512];
  snprintf(b, sizeof b, "%.*f", decimals, value);
  std::string text = b;
  // Zeros are stripped only after a decimal point, so 100 with no decimals stays "100".
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::string ZORStringUtil::currencyMicrosString(int64_t micros) {
  const bool negative = micros < 0;
  // Negating in unsigned arithmetic gives the smallest int64_t its magnitude, 2^63, where negating
  // the signed value would overflow.
  const uint64_t magnitude =
      negative ? uint64_t(0) - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  const uint64_t whole = magnitude / 1000000, fraction = magnitude % 1000000;
  const char* sign = negative ? "-" : "";
  char b[64];
  if (fraction == 0) {
    snprintf(b, sizeof b, "%s%" PRIu64, sign, whole);
    return b;
  }
  char f[16];
  // The padding to six digits keeps each digit's place: 1050000 leaves a fraction of 50000,
  // written "050000", stripped to "05", giving "1.05".
  snprintf(f, sizeof f, "%06u", static_cast<unsigned>(fraction));
  std::string digits = f;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (whole == 0) {
    snprintf(b, sizeof b, "%s.%s", sign, digits.c_str());
  } else {
    snprintf(b, sizeof b, "%s%" PRIu64 ".%s", sign, whole, digits.c_str());
  }
  return b;
}

std::string ZORStringUtil::validUTF8(std::string_view text) {
  if (os::Strings::isValidUTF8(text)) return std::string(text);
  // Each UTF-16 unit of the platform's reading: an invalid byte is one
  // U+FFFD, and the text that comes back is well-formed.
  return os::Strings::fromUTF16(os::Strings::toUTF16(text));
}

namespace {

constexpr os::URLCharacterSet kKept =
    os::URLCharacterSet::alphanumericsAnd("-._~'").withSpaceAsPlus();

// The bytes one byte of well-formed UTF-8 takes once escaped.
size_t encodedWidth(unsigned char c) {
  // A space becomes a single "+", any other byte outside the set a three-byte %XX.
  return kKept.contains(c) || c == ' ' ? 1 : 3;
}

}  // namespace

std::string ZORStringUtil::percentEncode(std::string_view text) {
  return os::Strings::percentEncode(validUTF8(text), kKept);
}

size_t ZORStringUtil::percentEncodedLength(std::string_view text) {
  // An invalid byte becomes U+FFFD, three bytes and nine once escaped, so such text is measured by
  // encoding it.
  if (!os::Strings::isValidUTF8(text)) return percentEncode(text).size();
  size_t length = 0;
  for (char c : text) length += encodedWidth(static_cast<unsigned char>(c));
  return length;
}

size_t ZORStringUtil::percentEncodedPrefix(std::string_view text, size_t maxEncoded) {
  size_t length = 0, fits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A character ends where the next one starts (no continuation byte).
    if ((c & 0xC0) != 0x80) fits = i;
    length += encodedWidth(c);
    if (length > maxEncoded) return fits;
  }
  return text.size();
}

std::string ZORStringUtil::shownText(std::string_view text, size_t maxBytes) {
  std::string valid = validUTF8(text);
  std::string shown;
  const size_t cut = std::min(valid.size(), maxBytes);
  size_t end = cut;
  // Never half a character: back to the start of the one the cut falls in.
  while (end < valid.size() && end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) {
    --end;
  }
  // The limit counts bytes before escaping, so the result can be longer than maxBytes: a control
  // byte grows to four.
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (end < valid.size()) shown += "\u2026";
  return shown;
}

std::optional<std::string> ZORStringUtil::percentDecode(std::string_view text) {
  return os::Strings::formDecode(text);
}

os::Dictionary ZORStringUtil::decodeParametersFromQuery(std::string_view query) {
  os::Dictionary out;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      // Splitting comes before unescaping, so an escaped separator stays data: "a=1%262" gives {a:
      // "1&2"}. Only the first "=" splits; later ones belong to the value.
      size_t eq = piece.find('=');
      auto key = percentDecode(piece.substr(0, eq));
      std::optional<std::string> value = eq == std::string_view::npos
                                             ? std::optional<std::string>("")
                                             : percentDecode(piece.substr(eq + 1));
      if (key && value) out[*key] = os::Value(*value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<os::Dictionary> ZORStringUtil::decodeParametersFromUrl(std::string_view url) {
  // A URL: a scheme (a letter, then letters, digits, "+-.") and ":", no
  // white space.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !os::Strings::isASCIIAlphanumeric(url[0]) ||
      (url[0] >= '0' && url[0] <= '9')) {
    return std::nullopt;
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!os::Strings::isASCIIAlphanumeric(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  for (char c : url) {
    // Without the unsigned cast, bytes above 0x7F would be negative where char is signed, and be
    // refused as white space.
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  size_t q = url.find('?');
  // An empty dictionary means a URL without a query; nullopt is kept for text that is no URL.
  if (q == std::string_view::npos) return os::Dictionary{};
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  return decodeParametersFromQuery(query);
}

std::string ZORStringUtil::stripLeadingAmpersand(std::string_view text) {
  // One ampersand at most is dropped: "&&a" gives "&a".
  if (!text.empty() && text.front() == '&') text.remove_prefix(1);
  return std::string(text);
}
