/*
 * Turns an exception into a short text of its name and call stack symbols. The overload for an
 * os::Exception collects the stack lines and passes them to the main one, which picks a symbol
 * from each line and enforces the length limit.
 */
#include "Analytics/Library/ZORExceptionParser.h"

#include <sstream>

#include "os/foundation/Strings.h"

std::optional<std::string> ZORExceptionParser::symbolFromStackFrame(const std::string& frame) {
  std::istringstream in(frame);
  std::vector<std::string> parts;
  std::string part;
  while (in >> part) parts.push_back(part);
  if (parts.size() < 4) return std::nullopt;
  if (parts[3] == "+[NSException") return std::nullopt;
  // A "+" after the fourth part means the symbol is one word: "4 App 0x10 main + 52" gives "main".
  // With "-[Foo bar:] + 52" the fifth part is "bar:]", so both are joined.
  if (parts.size() == 4 || parts[4] == "+") return parts[3];
  return parts[3] + " " + parts[4];
}

std::string ZORExceptionParser::exceptionDescription(
    const std::string& name, const std::vector<std::string>& callStackSymbols, size_t maxLength) {
  std::string text = name;
  auto full = [&] { return maxLength > 0 && os::Strings::utf16Length(text) >= maxLength; };
  if (callStackSymbols.size() >= 3 && !full()) {
    bool first = true;
    for (size_t i = 2; i < callStackSymbols.size(); ++i) {
      auto symbol = symbolFromStackFrame(callStackSymbols[i]);
      if (!symbol) continue;
      // The heading waits for the first usable symbol, so a stack without one adds nothing to the
      // name.
      if (first) text += "\nTrace:";
      first = false;
      text += "\n" + *symbol;
      // The last symbol may overshoot the limit; the cut below trims it.
      if (full()) break;
    }
  }
  if (maxLength > 0 && os::Strings::utf16Length(text) > maxLength) {
    text = os::Strings::utf16Substring(text, 0, maxLength);
  }
  return text;
}

std::string ZORExceptionParser::exceptionDescription(const os::Exception& exception,
                                                     size_t maxLength) {
  std::vector<std::string> stack;
  // A missing or non-array entry leaves the stack empty, and the result is just the name.
  if (auto it = exception.userInfo().find("callStackSymbols"); it != exception.userInfo().end()) {
    if (const os::Array* lines = it->second.getArray()) {
      for (const auto& line : *lines) stack.push_back(line.asString());
    }
  }
  return exceptionDescription(exception.name(), stack, maxLength);
}
