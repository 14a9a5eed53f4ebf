// Runs /usr/bin/python3 (the system interpreter, which sees the Debian
// modules) on a script, for tests that let an independent implementation
// judge our output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"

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
  PythonResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

}  // namespace os::testing
