// The main of every test executable.
//
// Run by hand or case by case it is the usual GoogleTest main. When
// MORVI_TEST_SHARD=<index>/<count> is set, it runs only every count-th case
// starting at index, all in this one process, so a suite's cases cost their
// own work rather than a process start each. The variable is removed before
// any case runs: child processes that cases start from this executable (with
// a filter of their own) run exactly what they ask for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "os/dispatch/Exit.h"

namespace {

std::string temporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A case may run this executable again as a child process: a death test
// of the "threadsafe" style, or a crash test that kills the child it
// started. What such a child makes under the temporary folder (the temporary
// container its set-up makes, say) would stay when it dies without its way
// out. A child therefore keeps its temporary files inside a folder of its
// parent's, which the parent removes as it ends: the parent names it in
// MORVI_CHILD_TMPDIR before any case runs, with its own temporary folder in
// MORVI_CHILD_TMPDIR_OF. The test support still names its own folders in
// the parent's temporary folder (MORVI_TEST_TMPDIR), as the parent names
// them. A child given a temporary folder of its own by the case that starts
// it keeps that one.
//
// With MORVI_TEST_OWN_TMPDIR=1 (a suite's CTest cases set it, see
// tests/app/TestTimeouts.cmake) a process that is no such child first
// makes a folder of its own, <TMPDIR>/morvi-test-process-<pid>, and keeps
// every temporary file there: its cases' folders, what the product code
// makes, what the programs it starts make (they inherit TMPDIR), its
// children's folder. The folder goes as the process ends through its way
// out. A process that never gets there (CTest kills a case at its timeout
// with SIGKILL, its programs with it) leaves that one folder, which the
// suite's cleanup step (tests/support/RemoveFoldersOfEndedTests.cmake)
// removes once the process is gone.
void keepChildrensFilesInTheParentsFolder() {
  const char* folder = std::getenv("MORVI_CHILD_TMPDIR");
  const char* parents = std::getenv("MORVI_CHILD_TMPDIR_OF");
  if (folder && *folder && parents && temporaryFolder() == parents) {
    if (::mkdir(folder, 0700) != 0 && errno != EEXIST) return;
    setenv("MORVI_TEST_TMPDIR", parents, 1);
    setenv("TMPDIR", folder, 1);
    return;
  }
  const char* own = std::getenv("MORVI_TEST_OWN_TMPDIR");
  if (own && std::string(own) == "1") {
    const std::string mine =
        temporaryFolder() + "/morvi-test-process-" + std::to_string(::getpid());
    if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "cannot make the test's temporary folder %s: %s\n", mine.c_str(),
                   std::strerror(errno));
      os::dispatch::exitProcess(1);
    }
    setenv("TMPDIR", mine.c_str(), 1);
    os::dispatch::addEndStep("test.ownFolder", [mine] {
      std::error_code ignored;
      std::filesystem::remove_all(mine, ignored);
    });
  }
  // Named here, made only by a child: a process that starts none makes
  // nothing.
  unsetenv("MORVI_TEST_TMPDIR");
  const std::string mine = temporaryFolder();
  const std::string children = mine + "/morvi-test-children-" + std::to_string(::getpid());
  setenv("MORVI_CHILD_TMPDIR", children.c_str(), 1);
  setenv("MORVI_CHILD_TMPDIR_OF", mine.c_str(), 1);
  os::dispatch::addEndStep("test.childrenFolder", [children] {
    std::error_code ignored;
    std::filesystem::remove_all(children, ignored);
  });
}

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
  keepChildrensFilesInTheParentsFolder();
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
