// ZORCompressor: the compression the request builder applies to a POST body.
//
// What a caller may rely on:
//  - The standard compressor is ZORCompressionUtil::compress() at zlib's
//    default level: gzip for kGzip, zlib deflate for kZlib, raw deflate for
//    kRawDeflate. nullopt means the compression failed.
//  - compress() may be called from any thread; the standard compressor
//    holds no state.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "Analytics/Library/ZORCompressionUtil.h"
#include "os/foundation/Value.h"

class ZORCompressor {
 public:
  virtual ~ZORCompressor() = default;
  virtual std::optional<os::Data> compress(std::string_view bytes,
                                           ZORCompressionUtil::Mode mode) const;

  static const std::shared_ptr<const ZORCompressor>& standard();
};
