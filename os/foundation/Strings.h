// os::Strings: the platform's string semantics over UTF-8 std::string.
//
//  - Platform strings are indexed in UTF-16 code units; these helpers measure,
//    index, cut and compare UTF-8 text that way. Characters outside the Basic
//    Multilingual Plane count as two units (a surrogate pair).
//  - Invalid UTF-8 bytes are read as U+FFFD, one unit each. A substring whose
//    range splits a surrogate pair gets U+FFFD for the lone half.
//  - Percent escaping works on the UTF-8 bytes, keeping the bytes of a
//    URLCharacterSet; decoding answers nullopt for a malformed escape.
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

class URLCharacterSet;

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
  // Text from bytes whose encoding nobody states: what the environment, the
  // kernel or a bundle's property list hands over. Well-formed UTF-8 stays as
  // it is; every other byte is read as the ISO 8859-1 character of its value
  // ("fr\xe9_FR" gives "fré_FR"), so nothing is dropped and the result is
  // always well-formed UTF-8.
  static std::string textFromBytes(std::string_view bytes);
  // Bytes shown to a person in a line, such as a path in a message:
  // well-formed UTF-8 stays as it is, but for
  //  - every stray byte (not part of well-formed UTF-8),
  //  - every character a terminal or an editor may take for a line break
  //    or a command: C0 (U+0000 to U+001F, tab and newline among them),
  //    U+007F, C1 (U+0080 to U+009F) and the separators U+2028 and U+2029,
  // each byte of which is written as the four characters \xNN (lower-case
  // hex), and a backslash, written as two: \\. So the line is always
  // well-formed UTF-8 and stays one line holding no such character, and it
  // reads back one way: \\ is a backslash, \xNN the byte NN, and nothing
  // else starts with a backslash ("data\xff\x0a" for the bytes 'd' 'a'
  // 't' 'a' 0xFF '\n'; "\xc2\x85" for U+0085; "\\x0a" for the four
  // characters \x0a).
  static std::string escapingStrayBytes(std::string_view bytes);

  // Every byte outside `allowed` becomes %XX (a space '+' where the set
  // says so).
  static std::string percentEncode(std::string_view text, const URLCharacterSet& allowed);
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

// The bytes percent-encoding leaves as they are (only ASCII can be kept);
// every other byte is written %XX with upper-case hex digits. A set may also
// write a space as '+', as form bodies do. Each library names its own set.
class URLCharacterSet {
 public:
  // The ASCII letters and digits and the given marks.
  static constexpr URLCharacterSet alphanumericsAnd(std::string_view marks) {
    URLCharacterSet set;
    for (int c = 0; c < 0x80; ++c) {
      if (Strings::isASCIIAlphanumeric(static_cast<char>(c)))
        set.add(static_cast<unsigned char>(c));
    }
    for (char c : marks) set.add(static_cast<unsigned char>(c));
    return set;
  }
  // Every visible ASCII character (0x21 to 0x7E) but the given ones.
  static constexpr URLCharacterSet visibleExcept(std::string_view excluded) {
    URLCharacterSet set;
    for (int c = 0x21; c < 0x7F; ++c) {
      if (excluded.find(static_cast<char>(c)) == std::string_view::npos)
        set.add(static_cast<unsigned char>(c));
    }
    return set;
  }
  // The platform's set for a URL component.
  static URLCharacterSet of(URLCharacters component);

  // The same set, writing a space as '+'.
  constexpr URLCharacterSet withSpaceAsPlus() const {
    URLCharacterSet set = *this;
    set.spaceAsPlus_ = true;
    return set;
  }
  constexpr bool contains(unsigned char c) const {
    return c < 0x80 && (bits_[c >> 6] >> (c & 63) & 1) != 0;
  }
  constexpr bool spaceAsPlus() const { return spaceAsPlus_; }

 private:
  constexpr void add(unsigned char c) {
    if (c < 0x80) bits_[c >> 6] |= uint64_t(1) << (c & 63);
  }
  uint64_t bits_[2] = {0, 0};
  bool spaceAsPlus_ = false;
};

}  // namespace os
