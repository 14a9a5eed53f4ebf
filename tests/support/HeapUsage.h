// Test support: the bytes the process's heap holds right now, for tests that
// check a repeated path keeps nothing ("run it N times, the heap has not
// grown").
//
// Under AddressSanitizer the sanitizer's own allocator answers (freed blocks
// waiting in its quarantine do not count); otherwise glibc's allocator
// statistics do. Other threads allocating meanwhile show up too, so compare
// figures taken with the process quiet, and allow some slack.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define MORVI_HEAP_USAGE_FROM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVI_HEAP_USAGE_FROM_ASAN 1
#endif
#endif

#ifdef MORVI_HEAP_USAGE_FROM_ASAN
// The sanitizer runtime's own figure (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace morvi_test {

inline size_t liveHeapBytes() {
#ifdef MORVI_HEAP_USAGE_FROM_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace morvi_test
