// A program that ends while its threads still use the TLS library (a
// transfer in its handshake, threads that come and go, queue jobs drawing
// random numbers), through the process's way out: it exits with code 0,
// neither crashing in the library's clean-up (which the way out never runs)
// nor leaving a thread's state for leak checking to report.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/ExternalTool.h"

namespace {

TEST(TLSExitTest, AProgramEndsCleanlyWhileItsThreadsUseTheLibrary) {
  // Leak checking on in the child whatever the suite runs with (the last
  // setting of a flag wins).
  const char* given = getenv("ASAN_OPTIONS");
  const std::string saved = given != nullptr ? given : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=1").c_str(), 1);
  // The exit races the threads: a few runs, each of which must end cleanly.
  for (int run = 0; run < 3; ++run) {
    const auto result = morvi_test::runTool({TLS_EXIT_CHILD});
    EXPECT_TRUE(WIFEXITED(result.status)) << "run " << run << " ended on a signal\n"
                                          << result.output;
    EXPECT_EQ(result.exitCode(), 0) << "run " << run << "\n" << result.output;
    EXPECT_EQ(result.output.find("Sanitizer"), std::string::npos) << result.output;
    if (HasFailure()) break;
  }
  if (given != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}

}  // namespace
