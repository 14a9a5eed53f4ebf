// A database started on a cache of the old single-file layout: its pending
// writes show locally, wait in the new cache under their ids and reach the
// server once, in order, after connecting; a migration killed halfway and
// started again still sends each write once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/support/KilledChild.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

constexpr const char* kSession = "legacy-session";
// The child's root, host and write to stop after, each in a variable of its
// own: the root is passed whole, whatever letters it holds.
constexpr const char* kChildVariable = "MORVI_LEGACY_MIGRATION_CHILD";
constexpr const char* kChildHostVariable = "MORVI_LEGACY_MIGRATION_HOST";
constexpr const char* kChildKillAtVariable = "MORVI_LEGACY_MIGRATION_KILL_AT";

std::string sortedJSON(const os::Value& value) {
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  options.sortedKeys = true;
  return os::JSON::write(value, options);
}

class LegacyMigrationApiTest : public DatabaseApiTest {
 protected:
  // The server's applied writes as "action path data" lines.
  std::vector<std::string> applied() {
    std::vector<std::string> out;
    for (const auto& write : db.server->appliedWrites()) {
      out.push_back(write["p"].asString() + " " + sortedJSON(write["d"]));
    }
    return out;
  }
  static std::vector<std::string> expectedApplied() {
    std::vector<std::string> out;
    for (const auto& w : morvi_test::standardExpectedWrites()) {
      out.push_back(w.serverPath + " " + sortedJSON(morvi_test::jsonValue(w.data)));
    }
    return out;
  }
  // The writes waiting in the new cache (the database must be closed).
  std::vector<std::pair<int64_t, std::string>> pendingInCache() {
    auto engine =
        FLevelDBStorageEngine::engineForSession(kSession, host + "_" + std::string(kNamespace));
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& w : engine->userWrites())
      out.emplace_back(w->writeId(), w->path()->toString());
    return out;
  }
  // Starts the database, waits until it is connected with nothing left to
  // send, and checks the server got the fixture's writes once, in order.
  void startAndExpectEachWriteOnce() {
    auto database = open(true, kSession);
    database->ensureRepo();
    auto expected = expectedApplied();
    ASSERT_TRUE(eventually([&] { return applied().size() >= expected.size(); }));
    // Replies come in order: once a later write is acknowledged, so are the
    // restored ones (and they are gone from the cache).
    morvi_test::Completion done;
    database->reference().child("marker").setValue("after", done.block());
    ASSERT_TRUE(eventually([&] { return done.isDone(); }));
    EXPECT_EQ(done.error, nullptr);
    expected.push_back("marker \"after\"");
    EXPECT_EQ(applied(), expected);
    closeAll();
    EXPECT_TRUE(pendingInCache().empty());
    EXPECT_FALSE(os::FileManager::exists(FLevelDBStorageEngine::legacyFolder(host, kNamespace)));
    // Another start sends nothing again.
    database = open(true, kSession);
    database->ensureRepo();
    ASSERT_TRUE(eventually([&] { return connected(database); }));
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    EXPECT_EQ(applied(), expected);
    closeAll();
  }
};

TEST_F(LegacyMigrationApiTest, OldCacheWritesShowWaitAndReachTheServerOnceInOrder) {
  morvi_test::writeLegacyCache(host, kNamespace, morvi_test::standardLegacyWrites());
  services::DatabaseServer::Options options;
  options.port = db.server->port();
  db.server.reset();  // offline first: the writes wait in the new cache

  {
    morvi_test::DatabaseLogLines log;
    auto database = open(true, kSession);
    // The restored writes show locally, without a server: the complete
    // children in priority order (u1 has one, so it comes last), and the
    // merged leaf of u2.
    auto seen = std::make_shared<morvi_test::SeenValues>();
    database->reference().child("users").observeEventType(
        FIRDataEventTypeChildAdded,
        [seen](const FIRDataSnapshot& s) { seen->add(s.value(), *s.key()); });
    auto bo = watch(database->reference().child("users/u2/name"));
    ASSERT_TRUE(eventually([&] { return seen->size() >= 2 && bo->size() >= 1; }, 0));
    EXPECT_EQ(seen->keyCopy(), (std::vector<std::string>{"u3", "u1"}));
    std::vector<std::string> values;
    for (const auto& v : seen->copy()) values.push_back(sortedJSON(v));
    EXPECT_EQ(
        values,
        (std::vector<std::string>{
            R"({"deep":{"x":1}})",
            sortedJSON(morvi_test::jsonValue(R"({"name":"Ada","tags":{"a":true,"b":[1,2]}})")),
        }));
    EXPECT_EQ(bo->copy(), std::vector<os::Value>{os::Value("Bo")});
    EXPECT_EQ(log.migration(), (std::vector<std::string>{
                                   "I-RDB076002 Legacy database found, migrating...",
                                   "I-RDB076003 Failed to migrate legacy write, meh!",
                                   "I-RDB076004 Migrated 5 writes",
                                   "I-RDB076005 Deleting legacy database...",
                                   "I-RDB076007 Finished migrating legacy database.",
                               }));
    EXPECT_FALSE(connected(database));
    closeAll();
  }
  EXPECT_FALSE(os::FileManager::exists(FLevelDBStorageEngine::legacyFolder(host, kNamespace)));
  EXPECT_EQ(pendingInCache(), (std::vector<std::pair<int64_t, std::string>>{
                                  {1, "/users/u1"},
                                  {2, "/users/u1/.priority"},
                                  {3, "/users"},
                                  {9, "/log/a"},
                                  {10, "/log"},
                              }));

  db.start(options);
  startAndExpectEachWriteOnce();
}

TEST_F(LegacyMigrationApiTest, ForcedStorageEngineRunsNoMigration) {
  morvi_test::writeLegacyCache(host, kNamespace, morvi_test::standardLegacyWrites());
  auto engine = FLevelDBStorageEngine::engineWithPath("forced");
  auto database = open(true, kSession);
  configs.back()->setForceStorageEngine(engine);
  database->ensureRepo();
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  EXPECT_TRUE(os::FileManager::exists(FLevelDBStorageEngine::legacyFolder(host, kNamespace)));
  EXPECT_TRUE(db.server->appliedWrites().empty());
  closeAll();
}

// The child of the crash test: migrates the old cache and kills itself with
// SIGKILL right after the n-th write was stored, before its old entry goes.
TEST(LegacyMigrationChild, KilledAfterAStoredWrite) {
  const char* root = std::getenv(kChildVariable);
  if (!root) GTEST_SKIP() << "only run as the crash test's child";
  const char* givenHost = std::getenv(kChildHostVariable);
  const char* givenKillAt = std::getenv(kChildKillAtVariable);
  const std::string host = givenHost ? givenHost : "";
  const std::string killAt = givenKillAt ? givenKillAt : "";
  os::Container::setRoot(root);
  auto engine = FLevelDBStorageEngine::engineForSession(kSession, host + "_" + kNamespace);
  int stored = 0;
  engine->runLegacyMigration(host, kNamespace, [&](int64_t) {
    const std::string line = std::to_string(++stored) + "\n";
    if (write(1, line.data(), line.size()) < 0) std::abort();
    if (stored == std::atoi(killAt.c_str())) kill(getpid(), SIGKILL);
  });
  std::abort();  // never reached: the fixture has more writes than any kill point
}

TEST_F(LegacyMigrationApiTest, MigrationKilledHalfwaySendsEachWriteOnceAfterARestart) {
  services::DatabaseServer::Options options;
  options.port = db.server->port();
  for (int killAt : {1, 3, 5}) {
    SCOPED_TRACE(killAt);
    const std::string root = (container.path() / ("run-" + std::to_string(killAt))).string();
    os::Container::setRoot(root);
    morvi_test::writeLegacyCache(host, kNamespace, morvi_test::standardLegacyWrites());
    morvi_test::ScopedEnvironment childEnvironment;
    childEnvironment.set(kChildHostVariable, host);
    childEnvironment.set(kChildKillAtVariable, std::to_string(killAt));
    auto child = morvi_test::runChildUntilKilled("LegacyMigrationChild.KilledAfterAStoredWrite",
                                                 std::string(kChildVariable) + "=" + root, killAt);
    ASSERT_TRUE(child.problem.empty()) << child.problem;
    ASSERT_TRUE(child.killed);
    ASSERT_EQ(child.acknowledged, killAt);
    // Stopped halfway: the old folder is still there.
    ASSERT_TRUE(os::FileManager::exists(FLevelDBStorageEngine::legacyFolder(host, kNamespace)));

    startAndExpectEachWriteOnce();
    db.server.reset();
    db.start(options);  // a server with no record of this run's writes
  }
}

// Some old writes cannot be stored (the disk is full): they stay in the old
// cache, and the writes the user makes next, with room again, neither take
// their ids nor are overtaken by them. Each new write reaches the server
// once and nothing older comes after it at its place, whether the server
// was there to take the writes before the restart or not.
TEST_F(LegacyMigrationApiTest, WritesAfterAPartialMigrationAreDeliveredOnceAndNeverOvertaken) {
  services::DatabaseServer::Options options;
  options.port = db.server->port();
  const std::string large(48 * 1024, 'o');
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "online" : "offline");
    morvi_test::SmallDisk disk(container.path() / (online ? "disk-online" : "disk-offline"),
                               512 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    os::Container::setRoot(disk.path().string());
    auto path = [](const char* p) { return FPath::pathWithString(p); };
    morvi_test::writeLegacyCache(
        host, kNamespace,
        {{"1", morvi_test::archived(
                   FPendingPut(path("/s"), os::Value("small"), os::Value()).archiveNode())},
         {"2", morvi_test::archived(
                   FPendingPut(path("/b"), os::Value(large), os::Value()).archiveNode())}});
    {
      // Opened once, the old cache keeps its data in a table: opening it
      // again writes little.
      auto legacy = APLevelDB::levelDBWithPath(
          FLevelDBStorageEngine::legacyFolder(host, kNamespace) + "/outstanding_puts");
      ASSERT_TRUE(legacy);
    }
    // Room for the new cache's files and the small write, not the large one.
    disk.fill(64 * 1024);
    if (!online) db.server.reset();
    morvi_test::DatabaseLogLines log;
    auto database = open(true, kSession);
    database->ensureRepo();
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    ASSERT_TRUE(log.has("I-RDB076008 Failed to migrate old database: 1 writes could not be stored"));
    disk.makeRoom();
    database->reference().child("b").setValue("newer");
    database->reference().child("c").setValue("c");
    if (online) {
      ASSERT_TRUE(eventually([&] {
        return db.server->data(kNamespace, "/b") == os::Value("newer") &&
               db.server->data(kNamespace, "/c") == os::Value("c");
      }));
      // Acknowledged too: a last write's completion comes after theirs.
      morvi_test::Completion done;
      database->reference().child("d").setValue("d", done.block());
      ASSERT_TRUE(eventually([&] { return done.isDone(); }));
    }
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    closeAll();
    if (!online) db.start(options);

    database = open(true, kSession);
    morvi_test::Completion marker;
    database->reference().child("marker").setValue("after", marker.block());
    ASSERT_TRUE(eventually([&] { return marker.isDone(); }));
    closeAll();

    std::vector<std::string> atB;
    int newer = 0, c = 0;
    for (const auto& write : db.server->appliedWrites()) {
      const std::string p = write["p"].asString();
      const os::Value& d = write["d"];
      if (p == "b") atB.push_back(d == os::Value("newer") ? "newer" : d == os::Value(large) ? "old" : "?");
      if (p == "b" && d == os::Value("newer")) ++newer;
      if (p == "c") ++c;
    }
    EXPECT_EQ(newer, 1);
    EXPECT_EQ(c, 1);
    ASSERT_FALSE(atB.empty());
    EXPECT_EQ(atB.back(), "newer");
    EXPECT_EQ(db.server->data(kNamespace, "/b"), os::Value("newer"));
    EXPECT_EQ(db.server->data(kNamespace, "/s"), os::Value("small"));
    EXPECT_FALSE(os::FileManager::exists(FLevelDBStorageEngine::legacyFolder(host, kNamespace)));
    db.server.reset();
    db.start(options);  // a server with no record of this run's writes
  }
}

}  // namespace
