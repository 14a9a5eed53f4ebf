// ZORCompressionUtil: zlib deflate and inflate of request bodies.
//
//  - compress(): mode 1 gzip, 2 raw deflate, anything else zlib; level -1 is
//    zlib's default, others are clamped to 1...9. No bytes, a length of 0 or
//    above 4294967295, or a zlib failure give nullopt, with a line on the
//    system log (standard error).
//  - inflate(): raw deflate input when `raw`, else zlib or gzip (detected);
//    nullopt for damaged input or input left over after the stream's end.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "os/foundation/Value.h"

class ZORCompressionUtil {
 public:
  enum Mode { kZlib = 0, kGzip = 1, kRawDeflate = 2 };
  ZORCompressionUtil() = delete;

  static std::optional<os::Data> compress(const void* bytes, size_t length, int level, int mode);
  static std::optional<os::Data> inflate(const void* bytes, size_t length, bool raw);

  static std::optional<os::Data> gzip(std::string_view bytes, int level = -1) {
    return compress(bytes.data(), bytes.size(), level, kGzip);
  }
  static std::optional<os::Data> deflate(std::string_view bytes, int level = -1) {
    return compress(bytes.data(), bytes.size(), level, kZlib);
  }
  static std::optional<os::Data> rawDeflate(std::string_view bytes, int level = -1) {
    return compress(bytes.data(), bytes.size(), level, kRawDeflate);
  }
  static std::optional<os::Data> inflate(const os::Data& data) {
    return inflate(data.data(), data.size(), false);
  }
  static std::optional<os::Data> rawInflate(const os::Data& data) {
    return inflate(data.data(), data.size(), true);
  }
};
