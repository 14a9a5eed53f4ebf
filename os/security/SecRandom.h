// os::security::SecRandom: the system's cryptographically secure random
// source (OpenSSL's generator), for identifiers that must not be guessed.
//
// copyBytes() fills the buffer and answers true, or answers false (buffer
// unspecified) when the generator fails. uniform() draws without modulo bias
// from [0, upperBound) (0 for an upper bound of 0); it throws
// os::Exception("NSInternalInconsistencyException") when the generator
// fails, which does not happen on a working system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os::security {

class SecRandom {
 public:
  static bool copyBytes(void* bytes, size_t count);
  static uint32_t uniform(uint32_t upperBound);
};

}  // namespace os::security
