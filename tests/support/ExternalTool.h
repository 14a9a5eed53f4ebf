// Test support shared by every suite: running an independent tool (protoc,
// python3) and reading its output.
//
// Header-only and free of project dependencies, so any test executable can
// include it by its path from the repository root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace morvi_test {

struct ToolResult {
  int status = -1;  // as pclose() answers it; -1 when the command did not start
  std::string output;
};

// Runs `command` through the shell and collects its standard output.
inline ToolResult runTool(const std::string& command) {
  ToolResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = pclose(pipe);
  return result;
}

// `protoc --decode_raw` of the bytes: the independent reading of the wire.
// Fails the test when protoc does not accept them.
inline std::string protocDecodeRaw(std::string_view bytes) {
  char path[] = "/tmp/morvi-raw-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  close(fd);
  ToolResult result = runTool(std::string("protoc --decode_raw < ") + path + " 2>&1");
  unlink(path);
  EXPECT_EQ(0, result.status) << result.output;
  return result.output;
}

inline std::string protocDecodeRaw(const std::vector<uint8_t>& bytes) {
  return protocDecodeRaw(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace morvi_test
