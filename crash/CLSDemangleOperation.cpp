/*
 * Feeds the raw symbols of the enumerated frames to demangleSymbol(), which picks a demangler by
 * prefix; the block path strips one underscore and calls back into it.
 */
#include "crash/CLSDemangleOperation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

void CLSDemangleOperation::main() {
  enumerateFramesWithBlock([](CLSStackFrame& frame) {
    if (!frame.rawSymbol) return;
    if (auto demangled = demangleSymbol(frame.rawSymbol->c_str())) frame.symbol = *demangled;
  });
}

std::optional<std::string> CLSDemangleOperation::demangleSymbol(const char* symbol) {
  if (!symbol) return std::nullopt;
  if (strncmp(symbol, "_Z", 2) == 0) return demangleCppSymbol(symbol);
  if (strncmp(symbol, "__Z", 3) == 0) return demangleBlockInvokeCppSymbol(symbol);
  return std::nullopt;
}

std::optional<std::string> CLSDemangleOperation::demangleCppSymbol(const char* symbol) {
  int status = 0;
  char* buffer = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (!buffer || status != 0) {
    free(buffer);
    return std::nullopt;
  }
  std::string result(buffer);
  // The demangler allocates the buffer with malloc, so it is copied and then freed here.
  free(buffer);
  return result;
}

std::optional<std::string> CLSDemangleOperation::demangleBlockInvokeCppSymbol(const char* symbol) {
  const std::string name(symbol);
  const size_t at = name.rfind("_block_invoke");
  if (at == std::string::npos || at < 5) return std::nullopt;
  // For "__Z3foov_block_invoke_2", at is 8 and inner is "_Z3foov", so the result is
  // "foo()_block_invoke_2".
  const std::string inner = name.substr(1, at - 1);
  auto demangled = demangleSymbol(inner.c_str());
  if (!demangled) return std::nullopt;
  return *demangled + name.substr(at);
}
