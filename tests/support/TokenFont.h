// Test support: a font file written by python3's fontTools
// (tests/crash/fixtures/make_token_font.py), named `name`, with a 'CRSH'
// table shaped by the extra arguments (see the script's --help).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ExternalTool.h"

namespace morvi_test {

inline void makeTokenFont(const std::string& path, const std::string& name,
                          const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{
      "/usr/bin/python3",
      std::string(MORVI_SOURCE_DIR) + "/tests/crash/fixtures/make_token_font.py", path, name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto result = runTool(argv);
  ASSERT_EQ(result.exitCode(), 0) << result.output;
}

}  // namespace morvi_test
