// The program's end with every loopback service running, as scripts/run
// starts them (each wrapper starting the next), several runs at a time: a
// script that fails on its first line ends the run with status 1; with the
// way out slowed (MORVI_EXIT_DELAY_MS), so that a thread still running into
// something has the time to report it, no sanitizer report appears, the
// way out ends within a few seconds of the slowed budget and every service
// ends with it. The way out's end (by itself or by its bound) is read from
// its own trace: the leak check that follows in a sanitizer build, about a
// second of processor time that a loaded machine stretches to tens of
// seconds, has a bound of its own and is not the program's ending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os/dispatch/Exit.h"
#include "tests/support/ExitChild.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 4;
constexpr int kDelayMs = 2000;

struct HeadlessRun {
  morvi_test::ToolResult result;
  double exitSeconds = -1;
};

TEST(ExitRunTest, AScriptFailingOnItsFirstLineEndsEveryRunCleanly) {
  const fs::path dir =
      fs::path(morvi_test::tempDir()) / ("morvi exit run " + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path script = dir / "fails at once.morvi";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("expect title Nowhere\n", f);
    std::fclose(f);
  }
  // Only the program's way out is slowed and traced (the services end
  // through theirs as usual): it is started through a wrapper of its own.
  const fs::path program = dir / "slowed morvi";
  {
    std::FILE* f = std::fopen(program.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f, "#!/bin/sh\nMORVI_EXIT_TRACE=1 MORVI_EXIT_DELAY_MS=%d exec '%s' \"$@\"\n",
                 kDelayMs, MORVI_PROGRAM);
    std::fclose(f);
    fs::permissions(program, fs::perms::owner_all);
  }
  const std::string scripts = MORVI_SCRIPTS_DIR;
  std::vector<HeadlessRun> runs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      const std::vector<std::string> argv{scripts + "/with-kit-service",
                                          MORVI_KIT_SERVICE_PROGRAM,
                                          scripts + "/with-report-service",
                                          MORVI_REPORTS_SERVICE_PROGRAM,
                                          scripts + "/with-measurement-service",
                                          MORVI_MEASUREMENT_SERVICE_PROGRAM,
                                          scripts + "/with-identity-service",
                                          MORVI_IDENTITY_SERVICE_PROGRAM,
                                          scripts + "/with-push-service",
                                          MORVI_PUSH_SERVICE_PROGRAM,
                                          scripts + "/with-database",
                                          MORVI_DATABASE_SERVER_PROGRAM,
                                          program.string(),
                                          "--headless",
                                          "--script",
                                          script.string(),
                                          "--container",
                                          (dir / ("data " + std::to_string(i))).string()};
      runs[i].result = morvi_test::runTool(argv);
      const std::string& out = runs[i].result.output;
      // Ended by itself, or by its bound (which skips the leak check).
      for (const std::string mark : {"exit: ends at ", "exit: out of time at "}) {
        const auto at = out.find(mark);
        if (at == std::string::npos) continue;
        runs[i].exitSeconds =
            morvi_test::exitSecondsOf(out, std::strtod(out.c_str() + at + mark.size(), nullptr));
        break;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const std::string& out = runs[i].result.output;
    EXPECT_EQ(runs[i].result.exitCode(), 1) << out;
    EXPECT_NE(out.find("line 1:"), std::string::npos) << out;
    EXPECT_NE(out.find("exit: begins at"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    EXPECT_GE(runs[i].exitSeconds, kDelayMs / 1000.0) << out;
    EXPECT_LT(runs[i].exitSeconds, os::dispatch::kExitBudgetSeconds + kDelayMs / 1000.0 + 5) << out;
  }
  fs::remove_all(dir);
}

}  // namespace
