// ANSTextUtils: UTF-16 lengths and cuts of UTF-8 text, as the kit's limits
// count characters (UTF-16 code units).
//
// What a caller may rely on:
//  - utf16Length() counts a character outside the basic plane as 2.
//  - utf16Prefix() keeps at most `units` code units and never splits a
//    character: one whose two units would straddle the cut is dropped
//    whole, so the result is always valid UTF-8.
//  - Invalid UTF-8 bytes count as one unit each and are kept as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class ANSTextUtils {
 public:
  static size_t utf16Length(std::string_view text);
  static std::string utf16Prefix(std::string_view text, size_t units);
};
