// Test support: python3 judges the lines a component wrote, where each line
// escapes what it names exactly once (os::Strings::escapingStrayBytes).
//
// Every line of `text` that holds `marker` must be well-formed UTF-8 with no
// control character, no C1 control and no U+2028 or U+2029, and must read
// back one way: "\\" is a backslash, "\xNN" the byte NN (lower-case hex), and
// nothing else starts with a backslash. At least one of those lines, read
// back, must hold `original` exactly. A line escaped twice reads back to the
// escapes themselves, and one not escaped at all breaks the line, holds a
// stray byte or a bare backslash: either fails.
//
// Header-only: any test executable can include it by its path from the
// repository root.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/ExternalTool.h"

namespace morvi_test {

// A name that holds every kind of byte the escaping concerns: a backslash, a
// stray byte, a newline and the line separator U+2028.
inline const std::string kEscapeProbeName =
    "odd\\name\xff\nnext\xe2\x80\xa8"
    "end";

inline ::testing::AssertionResult linesEscapeOnce(std::string_view text, std::string_view marker,
                                                  std::string_view original) {
  static const char* const kJudge = R"PY(
import re, sys
marker = bytes.fromhex(sys.argv[1])
original = bytes.fromhex(sys.argv[2])
seen = found = 0
for raw in sys.stdin.buffer.read().split(b"\n"):
    if marker not in raw:
        continue
    seen += 1
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        print("not UTF-8:", repr(raw)); sys.exit(1)
    odd = [c for c in line if ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f or c in "\u2028\u2029"]
    if odd:
        print("unescaped", repr(odd), "in", repr(line)); sys.exit(1)
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i] != 0x5c:
            out.append(raw[i]); i += 1
        elif raw[i + 1:i + 2] == b"\\":
            out.append(0x5c); i += 2
        elif raw[i + 1:i + 2] == b"x" and re.fullmatch(rb"[0-9a-f]{2}", raw[i + 2:i + 4]):
            out.append(int(raw[i + 2:i + 4], 16)); i += 4
        else:
            print("a backslash that is no escape at", i, "in", repr(line)); sys.exit(1)
    if original in out:
        found += 1
print("lines", seen, "holding it", found)
sys.exit(0 if found > 0 else 2)
)PY";
  auto hex = [](std::string_view bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
    return out;
  };
  const ToolResult judged = runPython(kJudge, {hex(marker), hex(original)}, text);
  if (judged.exitCode() == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "python3: " << judged.output << "in:\n" << text;
}

}  // namespace morvi_test
