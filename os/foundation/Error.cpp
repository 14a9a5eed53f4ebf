#include "os/foundation/Error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace os {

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
