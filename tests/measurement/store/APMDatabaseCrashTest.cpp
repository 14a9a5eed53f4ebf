// Crash safety: a child process writes events, one transaction each, and is
// killed with SIGKILL at a moment the parent picks; the file must then be
// sound and hold exactly the first events written, in order, at least every
// one the child had seen committed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "os/foundation/Container.h"
#include "tests/measurement/store/DatabaseTestSupport.h"
#include "tests/support/SpawnSelf.h"

using namespace measurement_test;

namespace {

constexpr const char* kChildRootVariable = "MORVI_STORE_CRASH_CHILD_ROOT";

// The child: runs only when the parent starts this executable with the
// container root in the environment.
TEST(APMDatabaseCrashChild, WritesEventsUntilKilled) {
  const char* root = std::getenv(kChildRootVariable);
  if (root == nullptr) GTEST_SKIP() << "runs as the crash test's child only";
  os::Container::setRoot(root);
  auto db = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
  ASSERT_NE(db, nullptr);
  auto metadata = makeBundle("crash-app", 0);
  int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  for (int i = 0; i < 1000000; ++i) {
    auto event = makeEvent("e" + std::to_string(i), 1700000000.0 + i,
                           {{"payload", APMObject(std::string(200 + i % 300, 'p'))}});
    bool ok = db->performTransaction([&] {
      return db->insertIfNotExistsRawEventMetadata(*metadata, nullptr) &&
             db->deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
             db->insertRawEvent(event.get(), fingerprint, false, nullptr);
    });
    ASSERT_TRUE(ok);
    std::string line = std::to_string(i) + "\n";
    ASSERT_EQ(write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(APMDatabaseCrashTest, KilledWriterLeavesASoundPrefix) {
  std::mt19937 random(20261213);
  for (int run = 0; run < 4; ++run) {
    removeDatabaseFiles();
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const pid_t pid = morvi_test::spawnSelf(
        "APMDatabaseCrashChild.WritesEventsUntilKilled",
        {std::string(kChildRootVariable) + "=" + os::Container::root()}, &actions);
    ASSERT_NE(-1, pid);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // Kill after a random number of acknowledged events, while the child is
    // in the middle of writing the next ones.
    const int killAfter = std::uniform_int_distribution<int>(1, 400)(random);
    int acknowledged = 0;
    std::string pending;
    char buffer[4096];
    pollfd fd{out[0], POLLIN, 0};
    while (acknowledged < killAfter && poll(&fd, 1, 120000) > 0) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        if (pending.compare(0, newline, std::to_string(acknowledged)) == 0) ++acknowledged;
        pending.erase(0, newline + 1);
      }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    ASSERT_GE(acknowledged, killAfter) << "run " << run;
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run;

    EXPECT_EQ(python("print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check')"
                     ".fetchone()[0])\n"),
              "ok\n");
    auto db = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
    ASSERT_NE(db, nullptr);
    auto rows = db->sqliteStore()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {},
                                                   nullptr);
    ASSERT_TRUE(rows);
    ASSERT_GE(rows->size(), static_cast<size_t>(acknowledged)) << "run " << run;
    for (size_t i = 0; i < rows->size(); ++i) {
      ASSERT_EQ((*rows)[i].at("name"), os::Value("e" + std::to_string(i))) << "run " << run;
    }
  }
}

}  // namespace
