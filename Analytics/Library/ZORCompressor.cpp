#include "Analytics/Library/ZORCompressor.h"

std::optional<os::Data> ZORCompressor::compress(std::string_view bytes,
                                                ZORCompressionUtil::Mode mode) const {
  return ZORCompressionUtil::compress(bytes.data(), bytes.size(), -1, mode);
}

const std::shared_ptr<const ZORCompressor>& ZORCompressor::standard() {
  // Never destroyed: the tracker thread may still send while the process
  // exits.
  static const auto* compressor =
      new std::shared_ptr<const ZORCompressor>(std::make_shared<ZORCompressor>());
  return *compressor;
}
