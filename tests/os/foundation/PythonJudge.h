// Runs /usr/bin/python3 (the system interpreter, which sees the Debian
// modules) on a script, for tests that let an independent implementation
// judge our output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/support/ExternalTool.h"

namespace os::testing {

struct PythonResult {
  int status = -1;
  std::string out;
};

inline PythonResult runPython(const std::string& script,
                              const std::vector<std::string>& args = {}) {
  morvi_test::ToolResult tool = morvi_test::runPython(script, args);
  PythonResult r;
  r.out = std::move(tool.output);
  r.status = tool.status;
  return r;
}

}  // namespace os::testing
