// Test support for the crash engine: a fresh engine context whose SDK log
// goes to a file of the test's own, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crash/CLSContext.h"
#include "tests/support/TempDir.h"

namespace crash_test {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new engine context (arena, contexts, stacks) with `sdk.log` in `dir`.
inline void startContext(const std::string& dir) {
  CLSContextBaseInit();
  ASSERT_NE(nullptr, _clsContext.readonly);
  _clsContext.readonly->sdkLogPath = CLSDuplicateString((dir + "/sdk.log").c_str());
}

}  // namespace crash_test
