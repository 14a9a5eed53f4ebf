/*
 * Measures, cuts, compares, converts and escapes UTF-8 text while counting positions in UTF-16
 * code units. The UTF-16 and validity functions walk the bytes through decode, which advances the
 * caller's index by at least one byte, so their loops end on malformed input too. Text is rebuilt
 * through encode or by copying the original bytes. Percent escaping works byte by byte instead,
 * asking a URLCharacterSet what to keep, and decoding checks the finished bytes with isValidUTF8.
 * Nothing here holds mutable shared state, and malformed input shows up as U+FFFD, an escape,
 * false or nullopt.
 */
#include "os/foundation/Strings.h"

#include <cstring>

namespace os {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i. Ill-formed sequences (overlong,
// surrogates, beyond U+10FFFF, truncated) give U+FFFD and consume one byte.
char32_t decode(std::string_view s, size_t& i) {
  // The caller must pass i < s.size(); this read is not checked. Unsigned, so that bytes from 0x80
  // up do not compare as negative.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n;
  // min is the smallest code point that needs n bytes; a smaller result is an overlong form. C0 80
  // decodes to 0, below 0x80, and is refused.
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte with no lead, or a lead of 0xF8 and above.
    ++i;
    return kReplacement;
  }
  if (s.size() - i < n) {
    ++i;
    return kReplacement;
  }
  // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // One byte is consumed, not n, so the bytes after it are looked at afresh: ED A0 80, an
    // encoded surrogate, gives three U+FFFD.
    ++i;
    return kReplacement;
  }
  i += n;
  return cp;
}

// Writes one to four bytes by the size of cp. It does not check for surrogates or values past
// U+10FFFF, so callers replace those first.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The sort key of a code point under UTF-16 code-unit order: supplementary
// characters sort by their surrogates, i.e. between U+D7FF and U+E000.
uint32_t utf16Order(char32_t cp) {
  // Moving U+E000 and above up by 0x100000 makes room for the supplementary range, whose keys end
  // at 0x10D7FF while U+E000 gets 0x10E000.
  if (cp < 0x10000) return cp >= 0xE000 ? cp + 0x100000 : cp;
  return 0xD800 + (cp - 0x10000);  // keeps the order of the pair it becomes
}

// Takes an unsigned byte so that c >> 4 stays within the 16 digits; 0x2F gives %2F.
void appendEscape(unsigned char c, std::string& out) {
  static const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t Strings::utf16Length(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size();) {
    // A shortcut for ASCII, with the same result as decode.
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i, ++n;
      continue;
    }
    n += decode(utf8, i) >= 0x10000 ? 2 : 1;
  }
  return n;
}

// Units have no direct byte offset, so this counts from the start on each call, and a loop over
// all indexes takes quadratic time; toUTF16 suits that better.
uint16_t Strings::utf16CodeUnitAt(std::string_view utf8, size_t index) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = decode(utf8, i);
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the top ten bits give 0xD83D, the low ten 0xDE00.
      if (index == n) return static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
      if (index == n + 1) return static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      n += 2;
    } else {
      if (index == n) return static_cast<uint16_t>(cp);
      n += 1;
    }
  }
  return 0;
}

std::string Strings::utf16Substring(std::string_view utf8, size_t location, size_t length) {
  std::string out;
  // Stops at SIZE_MAX instead of wrapping, so a huge length means "to the end".
  size_t end = length > SIZE_MAX - location ? SIZE_MAX : location + length;
  size_t n = 0;
  for (size_t i = 0; i < utf8.size() && n < end;) {
    size_t start = i;
    char32_t cp = decode(utf8, i);
    size_t units = cp >= 0x10000 ? 2 : 1;
    size_t first = n, last = n + units;  // this character covers [first, last)
    n = last;
    if (last <= location) continue;
    if (first >= location && last <= end) {
      // Tells a stray byte, which is replaced so the output stays well-formed, from a real U+FFFD,
      // which takes three bytes and is copied.
      if (cp == kReplacement && i - start == 1 && static_cast<unsigned char>(utf8[start]) >= 0x80) {
        encode(kReplacement, out);
      } else {
        out.append(utf8.substr(start, i - start));
      }
    } else {
      // With U+1F600 between "a" and "b", location 2 and length 2 give U+FFFD and "b".
      encode(kReplacement, out);  // the range keeps only half of a surrogate pair
    }
  }
  return out;
}

std::u16string Strings::toUTF16(std::string_view utf8) {
  std::u16string out;
  // Enough for the whole result: no character has more UTF-16 units than UTF-8 bytes.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = decode(utf8, i);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Strings::fromUTF16(std::u16string_view utf16) {
  std::string out;
  // Only a starting size: one unit can take three bytes.
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is then skipped.
      encode(0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      encode(kReplacement, out);
    } else {
      encode(u, out);
    }
  }
  return out;
}

int Strings::compareUTF16(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i, ++j;
      continue;
    }
    char32_t x = decode(a, i), y = decode(b, j);
    // Stray bytes compare as U+FFFD, so texts differing only in which stray bytes they hold
    // compare equal.
    if (x == y) continue;
    uint32_t ox = utf16Order(x), oy = utf16Order(y);
    return ox < oy ? -1 : 1;
  }
  // One text is a prefix of the other; the longer sorts last.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool Strings::isValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    // Only an ill-formed sequence decodes to U+FFFD from a single byte.
    if (decode(text, i) == kReplacement && i - start == 1) return false;
  }
  return true;
}

namespace {
// Copies the well-formed UTF-8 of `bytes`, each character through `kept`,
// and hands each stray byte to `stray`; each writes what stands for it.
template <typename Kept, typename Stray>
std::string replacingStrayBytes(std::string_view bytes, Kept kept, Stray stray) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    // Only an ill-formed sequence decodes to U+FFFD from a single byte.
    if (decode(bytes, i) == kReplacement && i - start == 1) {
      stray(static_cast<unsigned char>(bytes[start]), out);
    } else {
      kept(bytes.substr(start, i - start), out);
    }
  }
  return out;
}

// Lower-case \xNN for messages, unlike the %XX of appendEscape.
void appendEscaped(unsigned char b, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}
}  // namespace

std::string Strings::textFromBytes(std::string_view bytes) {
  return replacingStrayBytes(
      bytes, [](std::string_view character, std::string& out) { out.append(character); },
      [](unsigned char b, std::string& out) {
        // A stray byte is at least 0x80, so its character always takes two bytes: 0xE9 becomes C3
        // A9.
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      });
}

std::string Strings::escapingStrayBytes(std::string_view bytes) {
  return replacingStrayBytes(
      bytes,
      [](std::string_view character, std::string& out) {
        const auto first = static_cast<unsigned char>(character[0]);
        // Bytes the character lacks read as 0; the tests below check its size first.
        const auto second = character.size() > 1 ? static_cast<unsigned char>(character[1]) : 0;
        const auto third = character.size() > 2 ? static_cast<unsigned char>(character[2]) : 0;
        // What a terminal or an editor takes for a line break or a command:
        // C0 and DEL, C1 (U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F), and the
        // line and paragraph separators U+2028 and U+2029 (0xE2 0x80 0xA8
        // and 0xA9). Each goes byte by byte, so one rule reads every escape
        // back.
        const bool control = (character.size() == 1 && (first < 0x20 || first == 0x7F)) ||
                             (character.size() == 2 && first == 0xC2 && second < 0xA0) ||
                             (character.size() == 3 && first == 0xE2 && second == 0x80 &&
                              (third == 0xA8 || third == 0xA9));
        if (control) {
          for (char byte : character) appendEscaped(static_cast<unsigned char>(byte), out);
        } else if (character.size() == 1 && first == '\\') {
          // Doubled, so that a name holding the four characters \x0a
          // does not read as one holding a newline.
          out += "\\\\";
        } else {
          out.append(character);
        }
      },
      appendEscaped);
}

URLCharacterSet URLCharacterSet::of(URLCharacters component) {
  switch (component) {
    case URLCharacters::Unreserved:
      return alphanumericsAnd("-._~");
    case URLCharacters::Query:
      // Keeps & = and +, so it suits a whole query; a single value needs Unreserved, which turns &
      // into %26.
      return alphanumericsAnd("!$&'()*+,-./:;=?@_~");
    case URLCharacters::Path:
      return alphanumericsAnd("!$&'()*+,-./:=@_~");
    case URLCharacters::Fragment:
      return alphanumericsAnd("!$&'()*+,-./:;=?@_~");
    case URLCharacters::Host:
      return alphanumericsAnd("!$&'()*+,-.:;=[]_~");
    case URLCharacters::User:
      return alphanumericsAnd("!$&'()*+,-.;=_~");
    case URLCharacters::Password:
      return alphanumericsAnd("!$&'()*+,-.;=_~");
  }
  // Reached only by a value outside the enumerators; letters and digits alone are kept.
  return alphanumericsAnd("");
}

std::string Strings::percentEncode(std::string_view text, const URLCharacterSet& allowed) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The set is asked first, so a space it contains stays a space even with spaceAsPlus.
    if (allowed.contains(c)) {
      out += ch;
    } else if (c == ' ' && allowed.spaceAsPlus()) {
      out += '+';
    } else {
      appendEscape(c, out);
    }
  }
  return out;
}

std::string Strings::percentEncode(std::string_view text, URLCharacters allowed) {
  return percentEncode(text, URLCharacterSet::of(allowed));
}

std::optional<std::string> Strings::formDecode(std::string_view text) {
  std::string spaced(text);
  // Done before the escapes are decoded, so an escaped plus survives: a+b%2Bc gives "a b+c".
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percentDecode(spaced);
}

std::optional<std::string> Strings::percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the percent sign; "%4" is refused here, before they are read.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes: %C3%A9 passes, %C3
  // alone does not.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

std::string Strings::escapeFileName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The percent sign is escaped so that decoding is unambiguous, and a dot only in first place:
    // ".." becomes "%2E.", "a.b" stays. Bytes from 0x80 up are copied, so percentDecode gives back
    // only text that was well-formed UTF-8.
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
      appendEscape(c, out);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace os
