// Helpers shared by the snapshot tests: nodes from JSON text, temporary files
// and running the python judges in fixtures/.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/foundation/JSON.h"
#include "tests/support/ExternalTool.h"

namespace snapshot_test {

inline os::Value J(const std::string& json) {
  os::ErrorPtr error;
  os::Value v = os::JSON::parse(json, os::JSONReadOptions{true}, &error);
  EXPECT_EQ(error, nullptr) << json;
  return v;
}

inline FNodePtr N(const std::string& json) {
  return FSnapshotUtilities::nodeFrom(J(json));
}

inline std::string fixture(const std::string& name) {
  return std::string(MORVI_SOURCE_DIR) + "/tests/Rudivoze/Database/snapshot/fixtures/" + name;
}

// A file of its own for this process (test runs may share the folder).
inline std::string tempFile(const std::string& name, const std::string& contents) {
  std::string path = morvi_test::tempDir() + "/" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// Runs /usr/bin/python3 with the arguments; answers its standard output and
// sets *status to its exit status.
inline std::string runPython(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {"/usr/bin/python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  morvi_test::ToolResult result = morvi_test::runTool(argv);
  *status = result.exitCode();
  return result.output;
}

}  // namespace snapshot_test
