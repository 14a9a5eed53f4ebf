/*
 * Builds stack frames that are empty, or know only an address or only a symbol, and formats a
 * frame as one line of text.
 */
#include "crash/CLSStackFrame.h"

#include <cinttypes>
#include <cstdio>

std::shared_ptr<CLSStackFrame> CLSStackFrame::stackFrame() {
  return std::make_shared<CLSStackFrame>();
}

std::shared_ptr<CLSStackFrame> CLSStackFrame::stackFrameWithAddress(uint64_t address) {
  auto frame = std::make_shared<CLSStackFrame>();
  frame->address = address;
  return frame;
}

std::shared_ptr<CLSStackFrame> CLSStackFrame::stackFrameWithSymbol(const std::string& symbol) {
  auto frame = std::make_shared<CLSStackFrame>();
  frame->symbol = symbol;
  // Equal names make the symbolicated record leave out "raw_symbol".
  frame->rawSymbol = symbol;
  return frame;
}

std::string CLSStackFrame::description() const {
  // Holds only the bounded part, at most 35 characters with a 16-digit address and 10-digit
  // number; names are appended as strings.
  char head[64];
  const std::string sym = symbol.value_or("(null)");
  if (fileName) {
    snprintf(head, sizeof head, "{[0x%" PRIx64 "] ", address);
    return head + *fileName + " - " + sym + ":" + std::to_string(lineNumber) + "}";
  }
  snprintf(head, sizeof head, "{[0x%" PRIx64 " + %u] ", address, lineNumber);
  return head + sym + "}";
}
