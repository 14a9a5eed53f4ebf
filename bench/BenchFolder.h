// Scratch space of a benchmark program: one folder of its own under $TMPDIR
// (else /tmp), made on first use and removed as the program ends, by an end
// step of the process's way out. A benchmark's main ends through
// os::dispatch::exitProcess, where no static destructor runs: files a
// benchmark makes belong in this folder (or in a temporary container,
// os::Container::useTemporaryRoot, which the way out removes as well).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "os/dispatch/Exit.h"

namespace bench {

inline const std::string& scratchFolder() {
  static const std::string* folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvi-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror(("cannot make the benchmark's folder " + pattern).c_str());
      std::abort();
    }
    const auto* made = new std::string(pattern);
    os::dispatch::addEndStep("bench.scratchFolder", [made] {
      std::error_code ignored;
      std::filesystem::remove_all(*made, ignored);
    });
    return made;
  }();
  return *folder;
}

}  // namespace bench
