// Tests of the process's way out: a case of the calling test executable runs
// as a child process that ends the process (os::dispatch::exitProcess) while
// its threads still work.
//
//  - exitChildRequested() is true in that child only (MORVI_EXIT_CHILD set);
//    the child cases skip themselves otherwise.
//  - runExitChild() runs one case by name with the way out traced
//    (MORVI_EXIT_TRACE) and answers its output, status and the seconds the
//    way out took by the child's own clock, from its beginning to its end
//    (-1 when it never began or the bound ended it): the parent's own delays
//    on a loaded machine do not count.
//  - expectCleanEnd() checks the status, no sanitizer report and a prompt
//    end of the way out's own making.
//  - countOf() counts a line's occurrences in an output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ExternalTool.h"

namespace morvi_test {

inline bool exitChildRequested() {
  const char* v = std::getenv("MORVI_EXIT_CHILD");
  return v != nullptr && *v != '\0';
}

// Seconds from the traced beginning of the way out in `output` (the first)
// to `ended`; -1 when the output has none.
inline double exitSecondsOf(const std::string& output, double ended) {
  const std::string mark = "exit: begins at ";
  const auto at = output.find(mark);
  if (at == std::string::npos) return -1;
  return ended - std::strtod(output.c_str() + at + mark.size(), nullptr);
}

struct ExitChildResult {
  ToolResult tool;
  double exitSeconds = -1;  // -1: the way out never began
};

inline ExitChildResult runExitChild(const std::string& testCase,
                                    const std::vector<std::string>& environment = {}) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ExitChildResult result;
  if (n <= 0) return result;
  self[n] = '\0';
  std::vector<std::string> argv{"/usr/bin/env", "MORVI_EXIT_CHILD=1", "MORVI_EXIT_TRACE=1"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(self);
  argv.push_back("--gtest_filter=" + testCase);
  result.tool = runTool(argv);
  const std::string& out = result.tool.output;
  const std::string mark = "exit: ends at ";
  const auto at = out.find(mark);
  if (at != std::string::npos) {
    result.exitSeconds = exitSecondsOf(out, std::strtod(out.c_str() + at + mark.size(), nullptr));
  }
  return result;
}

// Checks what every such child must show: the status, no sanitizer report,
// and the way out begun and ended by itself within `capSeconds`.
inline void expectCleanEnd(const ExitChildResult& r, int status = 0, double capSeconds = 3.0) {
  const std::string& out = r.tool.output;
  EXPECT_EQ(r.tool.exitCode(), status) << out;
  EXPECT_EQ(out.find("exit: out of time"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  EXPECT_GE(r.exitSeconds, 0) << out;
  EXPECT_LT(r.exitSeconds, capSeconds) << out;
}

inline int countOf(const std::string& output, const std::string& line) {
  int count = 0;
  for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace morvi_test
