// Test support: protobuf wire bytes written by hand, for tests that feed a
// decoder bytes no encoder of ours would write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvi_test {

// A length-delimited field: its tag (wire type 2), the varint length, the
// payload.
inline std::vector<uint8_t> lengthDelimited(uint32_t field, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  uint64_t tag = uint64_t{field} << 3 | 2;
  while (tag >= 0x80) {
    out.push_back(static_cast<uint8_t>(tag | 0x80));
    tag >>= 7;
  }
  out.push_back(static_cast<uint8_t>(tag));
  size_t n = payload.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace morvi_test
