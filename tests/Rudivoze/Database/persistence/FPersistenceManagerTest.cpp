/*
 * Tests how the persistence manager keeps its record of which queries are complete in step with
 * what is really on disk. Each test opens a manager on a real LevelDB engine in a temporary
 * container, behind a wrapper that can refuse writes, and drives it through query activation,
 * server updates and reads. The fixture owns the failure flag and the clock, so a test can change
 * either while a manager is open. Two tests also work across reopened databases: one checks that
 * pruning lasts, the other damages a table file and checks what a read then reports.
 */
#include <gtest/gtest.h>

#include "Rudivoze/Database/persistence/FCachePolicy.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/persistence/FTrackedQueryManager.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"

namespace {

// Time stands still until a test changes `now`, so the order in which queries were used depends on
// the test alone and not on how fast it runs.
class ManagerStepClock : public FClock {
 public:
  double currentTime() const override { return now; }
  double now = 1000;
};

FNodePtr leaf(int64_t v) {
  return FSnapshotUtilities::nodeFrom(os::Value(v));
}

// Without params this is the default query, which covers the whole location; passing params gives
// a filtered one, such as limitToFirst(1).
FQuerySpecPtr at(const std::string& path, FQueryParamsPtr params = nullptr) {
  return std::make_shared<const FQuerySpec>(FPath::pathWithString(path),
                                            params ? params : FQueryParams::defaultInstance());
}

// The real engine, except that storing server data can be made to fail the
// way a refused LevelDB batch does.
class FailingServerCacheEngine {
 public:
  static std::shared_ptr<FStorageEngine> wrap(std::shared_ptr<FLevelDBStorageEngine> real,
                                              bool* fail) {
    // Four calls consult the flag: the two user-write saves and the two server-cache updates.
    // While it is set they return false without touching the real engine. Reads, removals, pruning
    // and tracked-query records still go through, so a query's record can be saved even when its
    // data was refused.
    struct Wrapper : FStorageEngine {
      std::shared_ptr<FLevelDBStorageEngine> r;
      // Read on each call through the pointer, so flipping the caller's bool affects an engine
      // that is already open. The bool must outlive the engine.
      bool* fail;
      void close() override { r->close(); }
      bool saveUserOverwrite(const FNodePtr& n, const FPath& p, int64_t id) override {
        return !*fail && r->saveUserOverwrite(n, p, id);
      }
      bool saveUserMerge(const FCompoundWrite& m, const FPath& p, int64_t id) override {
        return !*fail && r->saveUserMerge(m, p, id);
      }
      bool removeUserWrite(int64_t id) override { return r->removeUserWrite(id); }
      bool removeAllUserWrites() override { return r->removeAllUserWrites(); }
      std::vector<FWriteRecordPtr> userWrites() override { return r->userWrites(); }
      FNodePtr serverCacheAtPath(const FPath& p) override { return r->serverCacheAtPath(p); }
      uint64_t serverCacheRepairs() const override { return r->serverCacheRepairs(); }
      FNodePtr serverCacheForKeys(const std::set<std::string>& k, const FPath& p) override {
        return r->serverCacheForKeys(k, p);
      }
      bool updateServerCache(const FNodePtr& n, const FPath& p, bool m) override {
        return !*fail && r->updateServerCache(n, p, m);
      }
      bool updateServerCacheWithMerge(const FCompoundWrite& m, const FPath& p) override {
        return !*fail && r->updateServerCacheWithMerge(m, p);
      }
      uint64_t serverCacheEstimatedSizeInBytes() override {
        return r->serverCacheEstimatedSizeInBytes();
      }
      bool pruneCache(const FPruneForest& f, const FPath& p) override {
        return r->pruneCache(f, p);
      }
      std::vector<FTrackedQueryPtr> loadTrackedQueries() override {
        return r->loadTrackedQueries();
      }
      bool saveTrackedQuery(const FTrackedQuery& q) override { return r->saveTrackedQuery(q); }
      bool removeTrackedQuery(uint64_t id) override { return r->removeTrackedQuery(id); }
      bool setTrackedQueryKeys(const std::set<std::string>& k, uint64_t id) override {
        return r->setTrackedQueryKeys(k, id);
      }
      bool updateTrackedQueryKeys(const std::set<std::string>& a, const std::set<std::string>& d,
                                  uint64_t id) override {
        return r->updateTrackedQueryKeys(a, d, id);
      }
      std::set<std::string> trackedQueryKeysForQuery(uint64_t id) override {
        return r->trackedQueryKeysForQuery(id);
      }
    };
    auto w = std::make_shared<Wrapper>();
    w->r = std::move(real);
    w->fail = fail;
    return w;
  }
};

struct ManagerFixture : ::testing::Test {
  void SetUp() override { root = os::Container::useTemporaryRoot(); }
  void TearDown() override { os::FileManager::remove(root); }
  std::string root;
  // The engine name is the same on each call, so a second manager in one test finds what the first
  // left on disk. Close the first before opening again: LevelDB lets only one holder have a
  // database open.
  std::shared_ptr<FPersistenceManager> open(std::shared_ptr<const FCachePolicy> policy) {
    return std::make_shared<FPersistenceManager>(
        FailingServerCacheEngine::wrap(FLevelDBStorageEngine::engineWithPath("m"), &fail), policy,
        clock);
  }
  bool fail = false;
  std::shared_ptr<ManagerStepClock> clock = std::make_shared<ManagerStepClock>();
};

TEST_F(ManagerFixture, DataThatNeverReachedDiskIsNeitherReportedNorCountedComplete) {
  auto manager = open(std::make_shared<FNoCachePolicy>());
  manager->setQueryActive(at("/a"));
  fail = true;
  EXPECT_FALSE(manager->updateServerCacheWithNode(leaf(1), at("/a")));
  EXPECT_FALSE(manager->serverCacheForQuery(at("/a"))->isFullyInitialized());
  EXPECT_FALSE(manager->saveUserOverwrite(leaf(1), FPath("a"), 1));
  manager->setQueryInactive(at("/a"));
  // No query is active at /b, so this write would fill the server cache and count as complete, as
  // /x does in the next test. Here the engine refuses it, and /b must stay incomplete.
  manager->applyUserWrite(leaf(2), FPath::pathWithString("/b"));
  EXPECT_FALSE(manager->serverCacheForQuery(at("/b"))->isFullyInitialized());
  fail = false;
  // The same manager takes the same data once the engine accepts it, so the earlier refusal leaves
  // nothing behind that blocks /a from becoming complete.
  EXPECT_TRUE(manager->updateServerCacheWithNode(leaf(1), at("/a")));
  FCacheNodePtr cached = manager->serverCacheForQuery(at("/a"));
  EXPECT_TRUE(cached->isFullyInitialized());
  EXPECT_EQ(cached->node()->val(), os::Value(1));
}

TEST_F(ManagerFixture, AcknowledgedWritesFillTheCacheUnlessTheServerFeedsThePath) {
  auto manager = open(std::make_shared<FNoCachePolicy>());
  manager->applyUserWrite(leaf(5), FPath::pathWithString("/x"));
  EXPECT_TRUE(manager->serverCacheForQuery(at("/x"))->isFullyInitialized());
  // The active query sits on the parent of the written path. Its data comes from the server, so
  // the acknowledged write to /y/z is not stored and the read finds an empty node.
  manager->setQueryActive(at("/y"));
  manager->applyUserWrite(leaf(5), FPath::pathWithString("/y/z"));
  EXPECT_TRUE(manager->serverCacheForQuery(at("/y/z"))->node()->isEmpty());
}

TEST_F(ManagerFixture, PruningForgetsOldQueriesAndTheirDataAcrossRestarts) {
  // A cache of at most 1 byte: the check on the 1001st update prunes.
  {
    auto manager = open(std::make_shared<FLRUCachePolicy>(1));
    auto limited = at("/old", FQueryParams::defaultInstance()->limitToFirst(1));
    manager->setQueryActive(limited);
    // This is update 1 of the count; the 999 in the loop below bring it to 1000.
    manager->updateServerCacheWithNode(FSnapshotUtilities::nodeFrom(os::Dictionary{{"k", 1}}),
                                       limited);
    manager->setTrackedQueryKeys({"k"}, limited);
    manager->setQueryInactive(limited);
    // The limited query was last used at 1000 and is inactive; /kept becomes active at 1010.
    clock->now += 10;
    manager->setQueryActive(at("/kept"));
    for (int i = 0; i < 999; ++i) {
      manager->updateServerCacheWithNode(leaf(i), at("/kept"));
    }
    // The 1000th update runs no check, the 1001st does.
    EXPECT_EQ(manager->serverCacheUpdatesSinceLastPruneCheck(), 1000u);
    EXPECT_TRUE(manager->trackedQueryManager()->findTrackedQuery(limited));
    manager->updateServerCacheWithNode(leaf(7), at("/kept"));
    EXPECT_EQ(manager->serverCacheUpdatesSinceLastPruneCheck(), 0u);
    EXPECT_FALSE(manager->trackedQueryManager()->findTrackedQuery(limited));
    manager->close();
  }
  // A new manager knows only what the disk holds, so the checks below show that both the query's
  // record and its data were removed there, not just in memory.
  auto manager = open(std::make_shared<FLRUCachePolicy>(1));
  EXPECT_FALSE(manager->trackedQueryManager()->findTrackedQuery(
      at("/old", FQueryParams::defaultInstance()->limitToFirst(1))));
  EXPECT_TRUE(manager->storageEngine()->serverCacheAtPath(FPath("old"))->isEmpty());
  EXPECT_EQ(manager->storageEngine()->serverCacheAtPath(FPath("kept"))->val(), os::Value(7));
  manager->trackedQueryManager()->verifyCache();
}

TEST_F(ManagerFixture, FilteredQueriesReadOnlyTheirTrackedKeys) {
  auto manager = open(std::make_shared<FNoCachePolicy>());
  auto limited = at("/l", FQueryParams::defaultInstance()->limitToLast(2));
  manager->setQueryActive(limited);
  manager->updateServerCacheWithNode(
      FSnapshotUtilities::nodeFrom(os::Dictionary{{"a", 1}, {"b", 2}, {"c", 3}}), limited);
  // The update above carried a, b and c, but the tracked keys name the two that limitToLast(2)
  // selects. The read goes by these keys, so a is left out.
  manager->setTrackedQueryKeys({"b", "c"}, limited);
  FCacheNodePtr cached = manager->serverCacheForQuery(limited);
  EXPECT_TRUE(cached->isFullyInitialized());
  EXPECT_TRUE(cached->isFiltered());
  EXPECT_EQ(cached->node()->val(), os::Value(os::Dictionary{{"b", 2}, {"c", 3}}));
  // A complete default query reads the whole location, unfiltered.
  manager->setQueryActive(at("/l"));
  manager->updateServerCacheWithNode(
      FSnapshotUtilities::nodeFrom(os::Dictionary{{"a", 1}, {"b", 2}, {"c", 3}}), at("/l"));
  EXPECT_FALSE(manager->serverCacheForQuery(at("/l"))->isFiltered());
}

// A read that meets damaged server data has it repaired under it: the
// query that was complete is complete no more, in memory as on disk, and
// the read is not answered as complete.
TEST_F(ManagerFixture, AReadThatFindsTheServerDataDamagedCountsNothingCompleteAfterTheRepair) {
  {
    // The data of a complete query in one table, the query's record in
    // another.
    auto engine = FLevelDBStorageEngine::engineWithPath("m");
    os::Dictionary children;
    // The factor and the prime modulus give each child a different number, for example 7919 for k1
    // and 5831 for k2.
    for (int i = 0; i < 2000; ++i)
      children["k" + std::to_string(i)] = "value " + std::to_string(i * 7919 % 10007);
    ASSERT_TRUE(engine->updateServerCache(FSnapshotUtilities::nodeFrom(os::Value(children)),
                                          FPath("/big"), false));
    // LevelDB keeps fresh writes in its log and moves them to a table when the database is next
    // opened. Each close and reopen here therefore puts the preceding write into a .ldb file of
    // its own; the last one does so for the query's record.
    engine->close();
    engine = FLevelDBStorageEngine::engineWithPath("m");
    ASSERT_TRUE(engine->saveTrackedQuery(FTrackedQuery(1, at("/big"), 1, false, true)));
    engine->close();
    engine = FLevelDBStorageEngine::engineWithPath("m");
    engine->close();
  }
  const std::string folder = FLevelDBStorageEngine::rudivozeDir() + "/m/server_data";
  std::string table;
  uint64_t largest = 0;
  const auto names = os::FileManager::contentsOfDirectory(folder);
  ASSERT_TRUE(names);
  // The 2000 children far outweigh the single query record, so the largest table is the one with
  // the data. Damaging the other would hit the record instead.
  for (const std::string& name : *names) {
    const uint64_t size = os::FileManager::fileSize(folder + "/" + name).value_or(0);
    if (name.ends_with(".ldb") && size > largest) {
      largest = size;
      table = folder + "/" + name;
    }
  }
  ASSERT_FALSE(table.empty());
  {
    // A data block in the first part of the table: its bytes inverted.
    std::optional<os::Data> bytes = os::FileManager::readFile(table);
    ASSERT_TRUE(bytes);
    // A table's index and footer lie at its end, so damage a quarter of the way in leaves the
    // table able to open, and the block's checksum fails only when it is read. In a table of 40000
    // bytes this inverts bytes 10000 to 10063.
    for (size_t i = bytes->size() / 4; i < bytes->size() / 4 + 64; ++i)
      (*bytes)[i] = static_cast<uint8_t>(~(*bytes)[i]);
    ASSERT_TRUE(os::FileManager::writeAtomically(table, *bytes));
  }
  auto manager = open(std::make_shared<FNoCachePolicy>());
  // Nothing has read the data yet.
  ASSERT_TRUE(manager->trackedQueryManager()->isQueryComplete(at("/big")));
  // The first read of the data meets the damaged block. What survives the repair is still
  // returned, but as fewer than 2000 children and not as complete.
  FCacheNodePtr cached = manager->serverCacheForQuery(at("/big"));
  EXPECT_FALSE(cached->isFullyInitialized());
  EXPECT_LT(cached->node()->numChildren(), 2000);
  EXPECT_FALSE(manager->trackedQueryManager()->isQueryComplete(at("/big")));
  // Memory and disk agree.
  EXPECT_NO_THROW(manager->trackedQueryManager()->verifyCache());
  // The server's answer makes it complete again.
  EXPECT_TRUE(manager->updateServerCacheWithNode(leaf(3), at("/big")));
  EXPECT_TRUE(manager->serverCacheForQuery(at("/big"))->isFullyInitialized());
}

}  // namespace
