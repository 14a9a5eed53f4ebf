// ZORExceptionParser: shortens an exception and its call stack into the
// description of a fatal exception hit.
//
//  - exceptionDescription(): the exception's name, then, when the call stack
//    has at least 3 lines, "\nTrace:" and one "\n<symbol>" per symbol found
//    in the lines from the third on; cut to maxLength UTF-16 units (0: no
//    limit).
//  - symbolFromStackFrame(): of a line "<n> <image> <address> <symbol> +
//    <offset>" the symbol; of "<n> <image> <address> -[Class selector] ..."
//    both bracketed parts joined by one space; nullopt for fewer than four
//    parts and for the raising frames of the exception class itself. A line
//    of exactly four parts gives its fourth part.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Error.h"

class ZORExceptionParser {
 public:
  ZORExceptionParser() = delete;
  static std::optional<std::string> symbolFromStackFrame(const std::string& frame);
  static std::string exceptionDescription(const std::string& name,
                                          const std::vector<std::string>& callStackSymbols,
                                          size_t maxLength);
  // An os::Exception's call stack comes from its user info
  // ("callStackSymbols", an array of strings) when it carries one.
  static std::string exceptionDescription(const os::Exception& exception, size_t maxLength);
};
