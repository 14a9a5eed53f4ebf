// CLSStackFrame: one frame of a stack trace: its address and, once
// symbolicated, the symbol (demangled), the raw symbol, the library and the
// offset into the symbol. Also the frame type the app hands over with a
// custom exception. Symbolication never sets the file name or line number.
// A plain value object; shared between the operations of one report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLSStackFrame {
 public:
  static std::shared_ptr<CLSStackFrame> stackFrame();
  static std::shared_ptr<CLSStackFrame> stackFrameWithAddress(uint64_t address);
  // Symbol and raw symbol both set to `symbol`.
  static std::shared_ptr<CLSStackFrame> stackFrameWithSymbol(const std::string& symbol);

  // "{[0x%llx] <file> - <symbol>:<line>}" with a file name, else
  // "{[0x%llx + <line>] <symbol>}"; a missing text shows as "(null)".
  std::string description() const;

  std::optional<std::string> symbol;
  std::optional<std::string> rawSymbol;
  std::optional<std::string> library;
  std::optional<std::string> fileName;
  uint32_t lineNumber = 0;
  uint64_t offset = 0;
  uint64_t address = 0;
};

using CLSStackFramePtr = std::shared_ptr<CLSStackFrame>;
// One array of frames per captured thread, in the order of the recorded trace.
using CLSThreadArray = std::vector<std::vector<CLSStackFramePtr>>;
