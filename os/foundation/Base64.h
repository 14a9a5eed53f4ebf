// os::Base64: RFC 4648 base64 and base64url.
//
//  - encode() pads with '='; encodeURL() uses '-' and '_' and omits padding
//    unless asked.
//  - Decoding is strict: any character outside the alphabet (whitespace
//    included), a wrong length, misplaced padding or non-zero leftover bits
//    answer nullopt. decode() requires padding; decodeURL() accepts it with or
//    without.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

namespace os {

class Base64 {
 public:
  static std::string encode(const Data& bytes);
  static std::string encode(std::string_view bytes);
  static std::optional<Data> decode(std::string_view text);

  static std::string encodeURL(const Data& bytes, bool padding = false);
  static std::string encodeURL(std::string_view bytes, bool padding = false);
  static std::optional<Data> decodeURL(std::string_view text);
};

}  // namespace os
