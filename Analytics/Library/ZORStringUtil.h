// ZORStringUtil: the string functions of the tracker's wire format.
//
//  - validUTF8(): the text unchanged when it is well-formed UTF-8, else with
//    every invalid byte replaced by U+FFFD.
//  - percentEncode(): UTF-8 bytes (of validUTF8() of the text), leaving letters, digits, "-._~" and
//  the
//    apostrophe as they are, writing a space as "+" and escaping every other
//    byte as %XX (so every character that is not legal in a URL, and the
//    reserved ": / ? # [ ] @ ! $ & ( ) * + , ; =", are escaped).
//  - percentDecode(): "+" is a space, then %XX escapes; nullopt for a bad
//    escape or text that is not UTF-8.
//  - percentEncodedLength(): the bytes percentEncode() writes for the text;
//    percentEncodedPrefix(): the bytes of the longest start of well-formed
//    UTF-8 text that ends with a whole character and takes at most
//    `maxEncoded` bytes escaped.
//  - shownText(): text as a log line shows it: well-formed UTF-8 (U+FFFD
//    for an invalid byte), control characters as \xNN, at most `maxBytes`
//    bytes of it, cut at a character with "…" after it.
//  - decodeParametersFromQuery(): "a=1&b&c=x=y" -> {a: "1", b: "", c: "x=y"};
//    a later piece overwrites an earlier one; a piece that does not decode
//    is skipped.
//  - decodeParametersFromUrl(): the query of a URL ("scheme:..."), {} when it
//    has none; nullopt for text that is not a URL.
//  - decimalString(2.50, 3) "2.5", (2.0, 3) "2"; currencyMicrosString(
//    1500000) "1.5", (-500000) "-.5", (3000000) "3".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

class ZORStringUtil {
 public:
  ZORStringUtil() = delete;
  static std::string urlParams(std::string_view url);
  static std::string trim(std::string_view text);
  static std::string intString(int64_t value);
  static std::string uintString(uint64_t value);
  static std::string decimalString(double value, int decimals);
  static std::string currencyMicrosString(int64_t micros);
  static std::string validUTF8(std::string_view text);
  static std::string percentEncode(std::string_view text);
  static size_t percentEncodedLength(std::string_view text);
  static size_t percentEncodedPrefix(std::string_view text, size_t maxEncoded);
  static std::string shownText(std::string_view text, size_t maxBytes = 120);
  static std::optional<std::string> percentDecode(std::string_view text);
  static os::Dictionary decodeParametersFromQuery(std::string_view query);
  static std::optional<os::Dictionary> decodeParametersFromUrl(std::string_view url);
  static std::string stripLeadingAmpersand(std::string_view text);
};
