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

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline PythonResult runPython(const std::string& script,
                              const std::vector<std::string>& args = {}) {
  std::string file = os::Container::tmp() + "/judge.py";
  os::FileManager::writeAtomically(file, script);
  std::string cmd = "/usr/bin/python3 " + shellQuote(file);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  morvi_test::ToolResult tool = morvi_test::runTool(cmd);
  PythonResult r;
  r.out = std::move(tool.output);
  r.status = tool.status;
  return r;
}

}  // namespace os::testing
