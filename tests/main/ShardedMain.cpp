// The main of every test executable.
//
// Run by hand or case by case it is the usual GoogleTest main. When
// MORVI_TEST_SHARD=<index>/<count> is set, it runs only every count-th case
// starting at index, all in this one process, so a suite's cases cost their
// own work rather than a process start each. The variable is removed before
// any case runs: child processes that cases start from this executable (with
// a filter of their own) run exactly what they ask for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/dispatch/Exit.h"

namespace {

bool parseShard(const char* text, int& index, int& count) {
  char* end = nullptr;
  long i = std::strtol(text, &end, 10);
  if (end == text || *end != '/') return false;
  const char* rest = end + 1;
  long n = std::strtol(rest, &end, 10);
  if (end == rest || *end != '\0' || n < 1 || i < 0 || i >= n) return false;
  index = static_cast<int>(i);
  count = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* shard = std::getenv("MORVI_TEST_SHARD")) {
    int index = 0, count = 1;
    if (!parseShard(shard, index, count)) {
      fprintf(stderr, "MORVI_TEST_SHARD must be <index>/<count> with index < count, not \"%s\"\n",
              shard);
      os::dispatch::exitProcess(2);
    }
    unsetenv("MORVI_TEST_SHARD");
    std::string filter;
    int position = 0;
    testing::UnitTest* unit = testing::UnitTest::GetInstance();
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
      const testing::TestSuite* suite = unit->GetTestSuite(s);
      for (int t = 0; t < suite->total_test_count(); ++t) {
        const testing::TestInfo* info = suite->GetTestInfo(t);
        if (position++ % count != index) continue;
        if (!filter.empty()) filter += ':';
        filter += std::string(info->test_suite_name()) + "." + info->name();
      }
    }
    // "-*" selects nothing: an empty filter would select everything.
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
  }
  // Like every program of the project, through the process's one way out:
  // threads the cases leave running never see a destroyed static.
  os::dispatch::exitProcess(RUN_ALL_TESTS());
}
