// Test support: a folder of the test's own under TMPDIR (or /tmp).
//
// The name carries the owning process's id, so parallel runs never share a
// folder. A death test's child runs the test's set-up again but never its
// tear-down: there the folder is the parent's (same name), and only the
// parent removes it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/ExternalTool.h"

namespace morvi_test {

inline bool inDeathTestChild() {
  return !GTEST_FLAG_GET(internal_run_death_test).empty();
}

class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& name)
      : path_(std::filesystem::path(tempDir()) /
              (name + "-" + std::to_string(inDeathTestChild() ? ::getppid() : ::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScopedTempDir() {
    if (inDeathTestChild()) return;
    // A thread that writes into the folder while it is being removed (a
    // detached thread's last log line, say) leaves it not quite empty. Once
    // the folder is gone no late writer can bring it back, so another pass
    // finishes the job.
    std::error_code ec;
    for (int pass = 0; pass < 100 && std::filesystem::exists(path_, ec); ++pass) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace morvi_test
