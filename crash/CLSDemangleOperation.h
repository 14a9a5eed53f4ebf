// CLSDemangleOperation: replaces each frame's symbol by its demangled form
// (the raw symbol keeps the mangled name). Itanium C++ names ("_Z...") go
// through the C++ runtime's demangler; block names built on a C++ name
// ("__Z..._block_invoke...") are demangled up to "_block_invoke" and keep
// that suffix; every other name is left alone (nullopt).
#pragma once

#include <optional>
#include <string>

#include "crash/CLSThreadArrayOperation.h"

class CLSDemangleOperation : public CLSThreadArrayOperation {
 public:
  using CLSThreadArrayOperation::CLSThreadArrayOperation;
  void main() override;

  static std::optional<std::string> demangleSymbol(const char* symbol);
  static std::optional<std::string> demangleCppSymbol(const char* symbol);
  static std::optional<std::string> demangleBlockInvokeCppSymbol(const char* symbol);
};
