/*
 * Captures call stacks for exceptions, words errors for display, and formats and throws named
 * exceptions.
 */
#include "os/foundation/Error.h"

#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace os {

// Kept out of line so that frame 0 is this function's own, which the loop drops. Stacks are cut at
// 256 frames.
__attribute__((noinline)) std::vector<uintptr_t> Exception::currentReturnAddresses() {
  void* frames[256];
  int count = backtrace(frames, 256);
  std::vector<uintptr_t> addresses;
  for (int i = 1; i < count; ++i) addresses.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return addresses;
}

std::string Error::localizedDescription() const {
  auto it = userInfo.find(kLocalizedDescriptionKey);
  if (it != userInfo.end() && it->second.isString()) return *it->second.getString();
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) +
         ".)";
}

void raise(const std::string& name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures; it uses up its argument list, so it gets the copy and the second
  // pass the original.
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string reason;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), format, args);
    reason.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  throw Exception(name, reason);
}

}  // namespace os
