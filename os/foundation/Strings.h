// os::Strings: the platform's string semantics over UTF-8 std::string.
//
//  - Platform strings are indexed in UTF-16 code units; these helpers measure,
//    index, cut and compare UTF-8 text that way. Characters outside the Basic
//    Multilingual Plane count as two units (a surrogate pair).
//  - Invalid UTF-8 bytes are read as U+FFFD, one unit each. A substring whose
//    range splits a surrogate pair gets U+FFFD for the lone half.
//  - Percent escaping works on the UTF-8 bytes; decoding answers nullopt for a
//    malformed escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// Which characters percent-encoding leaves as they are, as the platform's URL
// character sets define them.
enum class URLCharacters {
  Unreserved,  // ALPHA DIGIT - . _ ~  (safe inside any component, e.g. query values)
  Query,       // URLQueryAllowedCharacterSet
  Path,        // URLPathAllowedCharacterSet
  Fragment,    // URLFragmentAllowedCharacterSet
  Host,        // URLHostAllowedCharacterSet
  User,        // URLUserAllowedCharacterSet
  Password,    // URLPasswordAllowedCharacterSet
};

class Strings {
 public:
  // The ASCII letters and digits, whatever the process's locale: the
  // character class that names, hosts and unescaped URL text are checked
  // against.
  static constexpr bool isASCIIAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }

  static size_t utf16Length(std::string_view utf8);
  // The code unit at `index`; 0 when out of range.
  static uint16_t utf16CodeUnitAt(std::string_view utf8, size_t index);
  // The UTF-16 range [location, location+length), clamped to the string.
  static std::string utf16Substring(std::string_view utf8, size_t location, size_t length);
  static std::u16string toUTF16(std::string_view utf8);
  // Unpaired surrogates become U+FFFD.
  static std::string fromUTF16(std::u16string_view utf16);
  // <0, 0, >0 as the platform's literal compare: UTF-16 code units in order.
  static int compareUTF16(std::string_view a, std::string_view b);
  // True when `text` is well-formed UTF-8.
  static bool isValidUTF8(std::string_view text);

  static std::string percentEncode(std::string_view text,
                                   URLCharacters allowed = URLCharacters::Unreserved);
  // Decodes %XX escapes ('+' is left alone); nullopt for a bad escape or
  // when the result is not valid UTF-8.
  static std::optional<std::string> percentDecode(std::string_view text);
  // Decodes one name or value of a form body: '+' is a space, then %XX
  // escapes as percentDecode.
  static std::optional<std::string> formDecode(std::string_view text);
  // A file name for arbitrary text: '/', '%', control characters and a
  // leading '.' are percent-escaped, so the result is one path component that
  // never names "." or "..". Reversible with percentDecode.
  static std::string escapeFileName(std::string_view text);
};

}  // namespace os
