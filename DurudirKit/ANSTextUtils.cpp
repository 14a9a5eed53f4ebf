/*
 * Walks UTF-8 text one character at a time, with nextCharacter() giving both the bytes to advance
 * and the UTF-16 units to count. The length and the cut share it, so they agree on every
 * character.
 */
#include "DurudirKit/ANSTextUtils.h"

namespace {
// Byte length of the UTF-8 sequence starting at text[i] and its UTF-16 size.
void nextCharacter(std::string_view text, size_t i, size_t& bytes, size_t& units) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = 1;
  if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else if (c >= 0xE0) {
    // Bytes from 0xF5 upwards also reach this branch and count as single invalid bytes.
    n = c <= 0xEF ? 3 : 1;
  } else if (c >= 0xC2) {
    n = 2;
  }
  if (i + n > text.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
      n = 1;
      break;
    }
  }
  bytes = n;
  units = n == 4 ? 2 : 1;
}
}  // namespace

size_t ANSTextUtils::utf16Length(std::string_view text) {
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    size_t bytes, units;
    nextCharacter(text, i, bytes, units);
    total += units;
    i += bytes;
  }
  return total;
}

std::string ANSTextUtils::utf16Prefix(std::string_view text, size_t limit) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t bytes, units;
    nextCharacter(text, i, bytes, units);
    // With a limit of 3, "ab" followed by an emoji gives "ab", as 2 + 2 exceeds 3.
    if (used + units > limit) break;
    used += units;
    i += bytes;
  }
  return std::string(text.substr(0, i));
}
