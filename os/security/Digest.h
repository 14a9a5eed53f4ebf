// os::security digests: SHA-1 and SHA-256 of bytes, as the platform's
// digest functions give them (raw digest bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/foundation/Value.h"

namespace os::security {

os::Data sha1(const void* bytes, size_t length);
os::Data sha256(const void* bytes, size_t length);
inline os::Data sha1(std::string_view text) {
  return sha1(text.data(), text.size());
}
inline os::Data sha256(std::string_view text) {
  return sha256(text.data(), text.size());
}

}  // namespace os::security
