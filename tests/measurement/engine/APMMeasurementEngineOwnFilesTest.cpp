// The measurement store's rollback journal replaced, during a run, by an
// entry that is not the store's own (a FIFO, a symbolic link to an outside
// file): SQLite opens the journal by name at each write, and the store's
// file layer refuses it there. The run goes on and ends in its usual time,
// nothing waits on the FIFO, the entry and the outside file are left as
// they are, and one line names the entry and what it is. Once the entry is
// gone, the store is written again.
// (Each run is a child process: the engine is made once per process, and
// a run that waits is ended by the parent's bound.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "tests/measurement/engine/EngineHarness.h"
#include "tests/support/ExitChild.h"
#include "tests/support/TempDir.h"

namespace {

using engine_test::EngineHarness;

constexpr const char* kOutsideBytes = "an outside file, not the store's\n";
// The longest a run of a few seconds may take, on a loaded machine, before
// it counts as held.
constexpr const char* kRunBoundSeconds = "120";

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string journalOf(const std::string& root) {
  return root +
         "/Library/Application Support/Rarivu/Measurement/rarivu-rer-ozeridazadu.sql-journal";
}

// The child: a run in the parent's container (MORVI_OWN_JOURNAL_ROOT) that
// meets its journal replaced by MORVI_OWN_JOURNAL_KIND ("fifo" or "link")
// after its first event, logs three events meanwhile, then sees the entry
// taken away and logs one more, and ends as the app's window ends it.
TEST(ExitChild, MeetsAJournalThatIsNotTheStoresOwn) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as a child only";
  const char* root = std::getenv("MORVI_OWN_JOURNAL_ROOT");
  const char* kind = std::getenv("MORVI_OWN_JOURNAL_KIND");
  ASSERT_TRUE(root);
  ASSERT_TRUE(kind);
  // The process ends without destructors: its temporary files go into the
  // parent's folder, which the parent removes.
  const std::string temporary = std::string(root) + "/tmp";
  std::filesystem::create_directories(temporary);
  setenv("TMPDIR", temporary.c_str(), 1);
  setenv("MORVI_TEST_TMPDIR", temporary.c_str(), 1);
  // Never destroyed: the queues use what it set up until the process ends.
  static auto* h = new EngineHarness(engine_test::kStartWall, root);
  auto engine = h->start();
  ASSERT_TRUE(engine);
  APMAnalytics::logEventWithName("before", {});
  h->time().runUntilIdle();

  const std::string journal = EngineHarness::databasePath() + "-journal";
  ASSERT_EQ(journal, journalOf(root));
  const std::string outside = std::string(root) + "/outside";
  if (std::string(kind) == "fifo") {
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  } else {
    ASSERT_EQ(::symlink(outside.c_str(), journal.c_str()), 0);
  }
  for (int i = 1; i <= 3; ++i) {
    APMAnalytics::logEventWithName("during_" + std::to_string(i), {});
    h->time().advance(1);
    h->time().runUntilIdle();
  }
  std::fprintf(stderr, "child: the run went on past the entry\n");
  // Whoever put it there takes it away (if it is still there); the store
  // can be written again.
  ::unlink(journal.c_str());
  h->time().advance(2);
  h->time().runUntilIdle();
  APMAnalytics::logEventWithName("after", {});
  h->time().runUntilIdle();
  h->time().advance(2);
  h->time().runUntilIdle();
  std::fprintf(stderr, "child: the run ends\n");
  os::dispatch::exitProcess(0);
}

struct RunResult {
  morvi_test::ExitChildResult child;
  std::string root;
  std::vector<std::string> stored;  // the names of the events in the store, in order
};

// Runs the child in a container of the test's own, within a bound.
RunResult runWithJournalAs(const morvi_test::ScopedTempDir& dir, const std::string& kind) {
  RunResult result;
  result.root = (dir.path() / "container").string();
  std::filesystem::create_directories(result.root);
  std::ofstream(result.root + "/outside", std::ios::binary) << kOutsideBytes;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return result;
  self[n] = '\0';
  result.child.tool = morvi_test::runTool(
      {"/usr/bin/timeout", "-s", "KILL", kRunBoundSeconds, "/usr/bin/env", "MORVI_EXIT_CHILD=1",
       "MORVI_EXIT_TRACE=1", "MORVI_OWN_JOURNAL_ROOT=" + result.root,
       "MORVI_OWN_JOURNAL_KIND=" + kind, self,
       "--gtest_filter=ExitChild.MeetsAJournalThatIsNotTheStoresOwn"});
  const std::string& out = result.child.tool.output;
  const std::string mark = "exit: ends at ";
  if (const auto at = out.find(mark); at != std::string::npos) {
    result.child.exitSeconds =
        morvi_test::exitSecondsOf(out, std::strtod(out.c_str() + at + mark.size(), nullptr));
  }
  const std::string database =
      result.root + "/Library/Application Support/Rarivu/Measurement/rarivu-rer-ozeridazadu.sql";
  // A run ended by the bound leaves its entry: the judge's SQLite would
  // wait on it too.
  struct stat st;
  if (::lstat(journalOf(result.root).c_str(), &st) == 0) {
    ADD_FAILURE() << "the run left the entry at its journal: it did not go on";
    ::unlink(journalOf(result.root).c_str());
  }
  auto names = morvi_test::runPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "for (name,) in db.execute('SELECT name FROM raw_events ORDER BY rowid'):\n"
      "    print(name)\n",
      {database});
  EXPECT_EQ(names.exitCode(), 0) << names.output;
  std::istringstream lines(names.output);
  for (std::string line; std::getline(lines, line);) {
    // The app's own life events (first open, session) are not the test's.
    if (!line.empty() && line[0] != '_') result.stored.push_back(line);
  }
  return result;
}

struct KindCase {
  const char* kind;
  const char* said;
};

const std::vector<KindCase> kKinds = {{"fifo", "a FIFO"}, {"link", "a symbolic link"}};

TEST(APMMeasurementEngineOwnFilesTest,
     AJournalNotTheStoresOwnMidRunIsNamedOnceAndNeverHoldsTheRun) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(std::string("the journal as ") + k.said);
    morvi_test::ScopedTempDir dir(std::string("own journal ") + k.kind);
    const RunResult r = runWithJournalAs(dir, k.kind);
    const std::string& out = r.child.tool.output;
    morvi_test::expectCleanEnd(r.child);
    EXPECT_EQ(morvi_test::countOf(out, "child: the run went on past the entry\n"), 1) << out;
    EXPECT_EQ(morvi_test::countOf(out, "child: the run ends\n"), 1) << out;
    const std::string journal = journalOf(r.root);
    EXPECT_EQ(morvi_test::countOf(out, "measurement: the rollback journal " + journal +
                                           " of the event store is " + k.said +
                                           ", not a file of the app's own; left as it is, and "
                                           "the store's transactions fail while it stands there\n"),
              1)
        << out;
    // One line names the entry.
    EXPECT_EQ(morvi_test::countOf(out, journal), 1) << out;
    EXPECT_EQ(bytesOf(r.root + "/outside"), kOutsideBytes);
    // The store was written before the entry came and after it went.
    ASSERT_FALSE(r.stored.empty());
    EXPECT_EQ(r.stored.front(), "before");
    EXPECT_EQ(r.stored.back(), "after");
  }
}

// What the events met by the entry become is the engine's: a write that
// fails in the middle of a run is a passing fault, the events are kept and
// the store tried again each second, so once the entry is gone they are
// stored, each once, before the event that came after.
TEST(APMMeasurementEngineOwnFilesTest, EventsMetByAJournalNotTheStoresOwnAreStoredOnceItIsGone) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(std::string("the journal as ") + k.said);
    morvi_test::ScopedTempDir dir(std::string("own journal kept ") + k.kind);
    const RunResult r = runWithJournalAs(dir, k.kind);
    morvi_test::expectCleanEnd(r.child);
    EXPECT_EQ(r.stored,
              (std::vector<std::string>{"before", "during_1", "during_2", "during_3", "after"}))
        << r.child.tool.output;
  }
}

}  // namespace
