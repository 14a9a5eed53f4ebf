// Test support: what a percent-encoder does to each of the 256 byte values.
//
// percentEncodingTable() runs the encoder on every byte alone and sorts the
// answers: `kept` holds the bytes written as they are, in byte order; `other`
// every answer that is neither the byte itself nor its own "%XX" with
// upper-case hex digits (a '+' for a space, a replacement character, ...).
// bytesInOrder() puts the bytes of a hand-written list in byte order, so a
// test can write its expected set as letters, digits and marks.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace testsupport {

struct PercentEncodingTable {
  std::string kept;
  std::map<int, std::string> other;
};

template <class Encode>
PercentEncodingTable percentEncodingTable(Encode encode) {
  PercentEncodingTable table;
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = encode(in);
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", b);
    if (out == in) {
      table.kept += in;
    } else if (out != escaped) {
      table.other[b] = out;
    }
  }
  return table;
}

inline constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

inline std::string bytesInOrder(std::string_view bytes) {
  std::string out(bytes);
  std::sort(out.begin(), out.end(), [](char a, char b) {
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  });
  return out;
}

// The visible ASCII characters (0x21 to 0x7E) but those given, in order.
inline std::string visibleASCIIExcept(std::string_view excluded) {
  std::string out;
  for (int c = 0x21; c < 0x7F; ++c) {
    if (excluded.find(static_cast<char>(c)) == std::string_view::npos) out += static_cast<char>(c);
  }
  return out;
}

}  // namespace testsupport
