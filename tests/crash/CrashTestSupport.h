// Test support for the crash engine: a fresh engine context whose SDK log
// goes to a file of the test's own, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crash/CLSContext.h"
#include "crash/CLSUserLogging.h"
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

// The user-logging limits of a test engine.
struct LoggingLimits {
  uint32_t logBufferSize = 64 * 1000;
  uint32_t maxCustomExceptions = 8;
  bool errorReportingEnabled = true;
  uint32_t maxCustomKeys = 64;
};

// A fresh, initialized engine context whose user-logging files live in `dir`
// (no handlers installed), as the engine's start prepares them.
inline void startLogging(const std::string& dir, const LoggingLimits& limits = {}) {
  startContext(dir);
  CLSReadOnlyContext* ro = _clsContext.readonly;
  CLSWritableContext* rw = _clsContext.writable;
  auto path = [&](const char* name) { return CLSDuplicateString((dir + "/" + name).c_str()); };
  CLSUserLoggingReadOnlyContext& logging = ro->logging;
  logging.errorStorage = {path("errors_a.clsrecord"),
                          path("errors_b.clsrecord"),
                          0,
                          limits.errorReportingEnabled ? limits.maxCustomExceptions : 0,
                          false,
                          &rw->logging.errorsCount};
  logging.logStorage = {
      path("log_a.clsrecord"), path("log_b.clsrecord"), limits.logBufferSize, 0, true, nullptr};
  logging.customExceptionStorage = {path("custom_exception_a.clsrecord"),
                                    path("custom_exception_b.clsrecord"),
                                    0,
                                    limits.maxCustomExceptions,
                                    false,
                                    &rw->exceptionCount};
  logging.userKVStorage = {path("user_incremental_kv.clsrecord"),
                           path("user_compacted_kv.clsrecord"), 0, limits.maxCustomKeys};
  logging.internalKVStorage = {path("internal_incremental_kv.clsrecord"),
                               path("internal_compacted_kv.clsrecord"), 0, 32};
  CLSUserLoggingInitializeStorage(&logging, &rw->logging);
  ro->initialized.store(1);
}

}  // namespace crash_test
