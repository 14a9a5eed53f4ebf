// Fuzzes the escape that keeps a line one line of valid text
// (os::Strings::escapingStrayBytes), fed names, paths and record lines
// read from outside.
//
// Input: the bytes to escape.
// Checks, judged by a strict UTF-8 reader of this target's own (no overlong
// form, no surrogate, nothing above U+10FFFF): the line is valid UTF-8 and
// holds no control character (U+0000 to U+001F, U+007F to U+009F) nor
// U+2028 or U+2029; bytes that are such text already and hold no backslash
// come back as they are; reading each \\ back as a backslash and each \xNN
// as its byte gives the bytes, and no other backslash is on the line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzTarget.h"
#include "os/foundation/Strings.h"

namespace fuzz_stray_bytes {

// The length of the well-formed UTF-8 character at `i`, or 0.
size_t characterAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Valid UTF-8 without a control character or a line or paragraph separator.
bool isPlainText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = characterAt(s, i);
    if (n == 0) return false;
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (n == 1 && (b(0) < 0x20 || b(0) == 0x7F)) return false;
    if (n == 2 && b(0) == 0xC2 && b(1) < 0xA0) return false;
    if (n == 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return false;
    i += n;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "stray_bytes: %s\n", what);
  std::abort();
}

}  // namespace fuzz_stray_bytes

MORVI_FUZZ_TARGET(stray_bytes) {
  using namespace fuzz_stray_bytes;
  const std::string_view bytes = morvi_fuzz::text(data, size);
  const std::string line = os::Strings::escapingStrayBytes(bytes);
  if (!isPlainText(line)) fail("the line is not valid text without control characters");
  if (isPlainText(bytes) && bytes.find('\\') == std::string_view::npos && line != bytes)
    fail("plain text did not come back as it was");
  std::string back;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      back += line[i++];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '\\') {
      back += '\\';
      i += 2;
      continue;
    }
    const int high = i + 3 < line.size() ? hexDigit(line[i + 2]) : -1;
    const int low = i + 3 < line.size() ? hexDigit(line[i + 3]) : -1;
    if (line[i + 1] != 'x' || high < 0 || low < 0) fail("a backslash that is no \\\\ or \\xNN");
    back += static_cast<char>(high * 16 + low);
    i += 4;
  }
  if (back != bytes) fail("the bytes do not read back off the line");
  return 0;
}
