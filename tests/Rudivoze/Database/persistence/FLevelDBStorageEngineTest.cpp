#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/status.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FCachePolicy.h"
#include "Rudivoze/Database/persistence/FCacheRepair.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/persistence/FTrackedQueryManager.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FSyncTree.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"
#include "os/rarivu/GULLogger.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/support/EscapedLineJudge.h"
#include "tests/support/KilledChild.h"
#include "tests/support/StderrCapture.h"

namespace {

FNodePtr engineNode(const std::string& json) {
  os::JSONReadOptions options;
  options.allowFragments = true;
  return FSnapshotUtilities::nodeFrom(os::JSON::parse(json, options));
}

std::string json(const FNodePtr& n) {
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  return os::JSON::write(n->valForExport(true), options);
}

class StepClock : public FClock {
 public:
  double currentTime() const override { return now; }
  double now = 100;
};

struct CacheFixture : ::testing::Test {
  void SetUp() override { root = os::Container::useTemporaryRoot(); }
  void TearDown() override { os::FileManager::remove(root); }
  std::string root;
  std::shared_ptr<FLevelDBStorageEngine> open() {
    return FLevelDBStorageEngine::engineWithPath("db.example_test");
  }
  std::string base() {
    return os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(), "db.example_test");
  }
};

TEST_F(CacheFixture, ServerCacheKeysAndReadBack) {
  auto engine = open();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(
      engine->updateServerCache(engineNode(R"({"a":1,"b":{"c":"x"}})"), FPath("users/u1"), false));
  engine->close();
  {
    // Read the stored keys directly.
    auto db = APLevelDB::levelDBWithPath(os::FileManager::join(base(), "server_data"));
    ASSERT_TRUE(db);
    std::vector<std::string> keys;
    db->enumerateKeysWithPrefix("/server_cache/",
                                [&](const std::string& k, bool*) { keys.push_back(k); });
    EXPECT_EQ(keys, (std::vector<std::string>{"/server_cache//users/u1/a/",
                                              "/server_cache//users/u1/b/c/"}));
    EXPECT_EQ(db->stringForKey("/server_cache//users/u1/b/c/"),
              std::optional<std::string>("\"x\""));
    // A stored 3.0 reads back as an integer; out-of-range doubles stay doubles.
    db->setString("3.0", "/server_cache//n/i/");
    db->setString("3.5", "/server_cache//n/d/");
    db->setString("1e300", "/server_cache//n/big/");
  }
  engine = open();
  EXPECT_EQ(json(engine->serverCacheAtPath(FPath("users"))), R"({"u1":{"a":1,"b":{"c":"x"}}})");
  FNodePtr numbers = engine->serverCacheAtPath(FPath("n"));
  EXPECT_EQ(numbers->getImmediateChild("i")->val().type(), os::Value::Type::Integer);
  EXPECT_EQ(numbers->getImmediateChild("d")->val(), os::Value(3.5));
  EXPECT_EQ(numbers->getImmediateChild("big")->val(), os::Value(1e300));
  // A leaf above replaces the subtree; a subtree below removes the leaf.
  engine->updateServerCache(engineNode("5"), FPath("users"), false);
  EXPECT_EQ(json(engine->serverCacheAtPath(FPath("users"))), "5");
  engine->updateServerCache(engineNode("6"), FPath("users/x"), false);
  EXPECT_EQ(json(engine->serverCacheAtPath(FPath("users"))), R"({"x":6})");
  EXPECT_TRUE(engine->serverCacheAtPath(FPath("nothing"))->isEmpty());
}

TEST_F(CacheFixture, PrioritiesStringsAndNumbersReadBackUnchanged) {
  auto engine = open();
  const std::string text =
      R"({".priority":"top","p":{".value":"v",".priority":2},"s":"quote\" back\\ tab\t nl\n \u0001 é",)"
      R"("big":12345678901234567890,"neg":-42,"f":0.1,"t":true,"n":{"x":false},"arr":[1,2]})";
  FNodePtr stored = engineNode(text);
  ASSERT_TRUE(engine->updateServerCache(stored, FPath("r"), false));
  FNodePtr back = engine->serverCacheAtPath(FPath("r"));
  EXPECT_TRUE(back->isEqual(*stored)) << json(back);
  EXPECT_EQ(back->getPriority()->val(), os::Value("top"));
  EXPECT_EQ(back->getImmediateChild("p")->getPriority()->val(), os::Value(2));
  // The stored leaves are JSON texts an independent reader accepts.
  engine->close();
  auto db = APLevelDB::levelDBWithPath(os::FileManager::join(base(), "server_data"));
  size_t leaves = 0;
  db->enumerateKeysAndValuesWithPrefix(
      "/server_cache//r/", [&](const std::string& key, const std::string& value, bool*) {
        os::ErrorPtr error;
        os::JSONReadOptions options;
        options.allowFragments = true;
        os::JSON::parse(value, options, &error);
        EXPECT_FALSE(error) << key << " = " << value;
        ++leaves;
      });
  EXPECT_EQ(leaves, 11u);
  // A stray key without its closing slash is skipped on reading.
  db->setString("1", "/server_cache//r/stray");
  db.reset();
  engine = open();
  EXPECT_TRUE(engine->serverCacheAtPath(FPath("r"))->isEqual(*stored));
}

TEST_F(CacheFixture, PendingWritesAndTrackedQueriesSurviveARestart) {
  StepClock clock;
  auto limited = std::make_shared<const FQuerySpec>(
      FPath::pathWithString("/list"), FQueryParams::defaultInstance()->limitToFirst(2));
  {
    auto manager = std::make_shared<FPersistenceManager>(
        open(), std::make_shared<FLRUCachePolicy>(1 << 20), std::make_shared<StepClock>(clock));
    for (int64_t id : {9, 10, 11}) {
      ASSERT_TRUE(manager->saveUserOverwrite(engineNode(std::to_string(id)),
                                             FPath("w/" + std::to_string(id)), id));
    }
    ASSERT_TRUE(manager->saveUserMerge(
        *FCompoundWrite::emptyWrite()->addWrite(engineNode("1"), FPath("m/x")), FPath("p"), 12));
    // A sync tree with the cache: a limited listener tracks the keys of its window.
    FListenProvider provider;
    provider.startListening = [](auto&&...) { return std::vector<FEventPtr>{}; };
    provider.stopListening = [](auto&&...) {};
    auto tree = std::make_shared<FSyncTree>(manager, provider);
    auto registration = std::make_shared<FValueEventRegistration>(1, nullptr, nullptr);
    tree->addEventRegistration(registration, limited);
    tree->applyTaggedQueryOverwriteAtPath(FPath::pathWithString("/list"),
                                          engineNode(R"({"a":1,"b":2})"),
                                          *tree->tagForQuery(*limited));
    tree->applyServerOverwriteAtPath(FPath::pathWithString("/list/0"), engineNode("0"));
    manager->close();
  }
  auto manager = std::make_shared<FPersistenceManager>(
      open(), std::make_shared<FLRUCachePolicy>(1 << 20), std::make_shared<StepClock>(clock));
  std::vector<int64_t> ids;
  for (const auto& w : manager->userWrites()) ids.push_back(w->writeId());
  EXPECT_EQ(ids, (std::vector<int64_t>{9, 10, 11, 12}));
  EXPECT_EQ(json(manager->userWrites()[3]->merge()->completeNodeAtPath(FPath("m/x"))), "1");
  FTrackedQueryPtr tracked = manager->trackedQueryManager()->findTrackedQuery(limited);
  ASSERT_TRUE(tracked);
  EXPECT_FALSE(tracked->isActive());  // active queries of a previous run come back inactive
  EXPECT_TRUE(tracked->isComplete());
  // The window moved to 0 and a when 0 arrived; b left.
  EXPECT_EQ(manager->storageEngine()->trackedQueryKeysForQuery(tracked->queryId()),
            (std::set<std::string>{"0", "a"}));
  FCacheNodePtr cached = manager->serverCacheForQuery(limited);
  EXPECT_TRUE(cached->isFullyInitialized());
  EXPECT_TRUE(cached->isFiltered());
  EXPECT_EQ(json(cached->node()), R"({"0":0,"a":1})");
  manager->trackedQueryManager()->verifyCache();
}

TEST_F(CacheFixture, UnknownVersionRunsWithoutCacheAndTouchesNothing) {
  auto engine = open();
  engine->saveUserOverwrite(engineNode("1"), FPath("a"), 1);
  engine->close();
  engine.reset();
  ASSERT_TRUE(os::FileManager::writeAtomically(os::FileManager::join(base(), "version"),
                                               std::string_view("2")));
  EXPECT_FALSE(open());
  EXPECT_TRUE(os::FileManager::exists(os::FileManager::join(base(), "writes")));
  ASSERT_TRUE(os::FileManager::writeAtomically(os::FileManager::join(base(), "version"),
                                               std::string_view("1")));
  engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->userWrites().size(), 1u);
}

TEST_F(CacheFixture, FolderNamesStayUnderTheCacheRoot) {
  for (const char* bad : {"", ".", "..", "a/b", "/"}) {
    EXPECT_FALSE(FLevelDBStorageEngine::engineWithPath(bad)) << bad;
  }
  EXPECT_FALSE(
      os::FileManager::exists(os::FileManager::join(os::Container::documents(), "writes")));
}

TEST_F(CacheFixture, CorruptDatabaseIsRepairedButALockedOneIsKept) {
  auto engine = open();
  engine->saveUserOverwrite(engineNode("1"), FPath("a"), 1);
  // A second open while the first holds LevelDB's lock fails without
  // deleting anything.
  try {
    FLevelDBStorageEngine::engineWithPath("db.example_test");
    FAIL() << "opened a locked database";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "RudivozeDatabasePersistenceFailure");
  }
  EXPECT_EQ(engine->userWrites().size(), 1u);
  engine->close();
  engine.reset();
  engine = open();
  EXPECT_EQ(engine->userWrites().size(), 1u);
  engine->close();
  engine.reset();
  // Corrupt the writes database's manifest pointer.
  const std::string current =
      os::FileManager::join(os::FileManager::join(base(), "writes"), "CURRENT");
  ASSERT_TRUE(os::FileManager::writeAtomically(current, std::string_view("MANIFEST-999999\n")));
  {
    morvi_test::DatabaseLogLines log;
    engine = open();
    ASSERT_TRUE(engine);
    // LevelDB's repair finds the write in the files the pointer lost.
    EXPECT_EQ(engine->userWrites().size(), 1u);
    EXPECT_TRUE(log.has("I-RDB076050 Repaired the damaged database persistence file 'writes'"));
    EXPECT_FALSE(log.has("I-RDB076009"));
  }
  EXPECT_TRUE(engine->saveUserOverwrite(engineNode("2"), FPath("b"), 2));
  EXPECT_EQ(engine->userWrites().size(), 2u);
}

TEST_F(CacheFixture, UnreadableStoredRecordsAreDroppedAndTheRestLoads) {
  auto engine = open();
  engine->saveUserOverwrite(engineNode("1"), FPath("a"), 1);
  auto q = std::make_shared<const FQuerySpec>(FPath::pathWithString("/q"),
                                              FQueryParams::defaultInstance()->limitToLast(3));
  engine->saveTrackedQuery(FTrackedQuery(4, q, 1.0, false, true));
  engine->saveTrackedQuery(FTrackedQuery(5, q, 1.0, false, true));
  engine->setTrackedQueryKeys({"k"}, 5);
  engine->close();
  engine.reset();
  {
    auto writes = APLevelDB::levelDBWithPath(os::FileManager::join(base(), "writes"));
    writes->setString("{not json", "2");
    // Records the database's interface would never have taken, and one
    // under another write's id.
    writes->setString(R"({"id":3,"path":"/a/.priority/b/","o":1})", "3");
    writes->setString(R"({"id":4,"path":"/a/.priority/","o":{"x":1}})", "4");
    writes->setString(R"({"id":5,"path":"/a/","m":{"b/.priority/c":1}})", "5");
    writes->setString(R"({"id":6,"path":"/a/.priority/","m":{"b":1}})", "6");
    writes->setString(R"({"id":1,"path":"/a/","o":7})", "7");
    auto server = APLevelDB::levelDBWithPath(os::FileManager::join(base(), "server_data"));
    server->setString(R"({"id":5,"path":"/q/","p":{"l":3,"vf":"x"},"lu":1,"c":true,"a":false})",
                      "/tracked_queries/5");
    // Server data nested far deeper than any node may be, beside data that is fine.
    std::string deep = "/server_cache//d/";
    for (int i = 0; i < 100000; ++i) deep += "a/";
    server->setString("1", deep);
    server->setString("2", "/server_cache//d/b/");
  }
  engine = open();
  EXPECT_EQ(engine->userWrites().size(), 1u);
  auto queries = engine->loadTrackedQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]->queryId(), 4u);
  EXPECT_TRUE(engine->trackedQueryKeysForQuery(5).empty());
  EXPECT_EQ(json(engine->serverCacheAtPath(FPath("d"))), R"({"b":2})");
}

// A server merge may write below a place that held a leaf: the stored data
// is what the merge makes of it in memory, before and after a restart.
TEST_F(CacheFixture, MergesBelowLeavesStoreWhatTheyMakeInMemory) {
  struct Case {
    const char* name;
    const char* before;
    std::vector<std::pair<const char*, const char*>> writes;
  };
  const std::vector<Case> cases = {
      {"a leaf below the merge's path", R"({"c":"leaf","d":1})", {{"c/y", "2"}}},
      {"a leaf two levels down", R"({"c":{"d":"leaf"},"e":true})", {{"c/d/e/f", "1"}}},
      {"a leaf with a priority", R"({"c":{".value":"leaf",".priority":3}})", {{"c/y", "2"}}},
      {"the priority of a leaf", R"({"c":"leaf"})", {{"c/.priority", "4"}}},
      {"the merge's own place was a leaf", R"("leaf")", {{"c", "1"}, {"d/e", "2"}}},
      {"the priority of the merge's own leaf", R"("leaf")", {{".priority", "4"}}},
      {"a priority and a child of the merge's own leaf",
       R"({".value":"leaf",".priority":1})",
       {{".priority", "4"}, {"c", "1"}}},
      {"several writes below leaves",
       R"({"a":"x","b":"y","c":{"d":"z"}})",
       {{"a/1", "1"}, {"b/2/3", "2"}, {"c/d/4", "3"}}},
  };
  auto engine = open();
  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const FPath path("items/" + std::to_string(i));
    FNodePtr before = engineNode(c.before);
    ASSERT_TRUE(engine->updateServerCache(before, path, false)) << c.name;
    FCompoundWritePtr merge = FCompoundWrite::emptyWrite();
    for (const auto& [relative, value] : c.writes)
      merge = merge->addWrite(engineNode(value), FPath(relative));
    ASSERT_TRUE(engine->updateServerCacheWithMerge(*merge, path)) << c.name;
    expected.push_back(json(merge->applyToNode(before)));
    EXPECT_EQ(json(engine->serverCacheAtPath(path)), expected.back()) << c.name;
  }
  engine->close();
  engine = open();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json(engine->serverCacheAtPath(FPath("items/" + std::to_string(i)))), expected[i])
        << cases[i].name;
  }
}

// A cache written before merges cleared the leaves they write below holds a
// leaf and deeper data at one place: it reads as the deeper data.
TEST_F(CacheFixture, ALeafBesideDeeperDataReadsAsTheDeeperData) {
  open()->close();
  {
    auto db = APLevelDB::levelDBWithPath(os::FileManager::join(base(), "server_data"));
    ASSERT_TRUE(db);
    db->setString("\"leaf\"", "/server_cache//items/c/");
    db->setString("2", "/server_cache//items/c/y/");
    db->setString("\"value\"", "/server_cache//items/d/.value/");
    db->setString("1", "/server_cache//items/d/.priority/");
    db->setString("3", "/server_cache//items/d/z/");
    db->setString("\"top\"", "/server_cache//items/");
  }
  auto engine = open();
  EXPECT_EQ(json(engine->serverCacheAtPath(FPath("items"))),
            R"({"c":{"y":2},"d":{".priority":1,"z":3}})");
  EXPECT_EQ(json(engine->serverCacheForKeys({"c", "d"}, FPath("items"))),
            R"({"c":{"y":2},"d":{".priority":1,"z":3}})");
  EXPECT_EQ(json(engine->serverCacheAtPath(FPath("items/c"))), R"({"y":2})");
}

std::vector<int64_t> writeIds(const std::vector<FWriteRecordPtr>& writes) {
  std::vector<int64_t> ids;
  for (const auto& w : writes) ids.push_back(w->writeId());
  return ids;
}

std::string quoted(const std::string& text) {
  return os::JSON::write(os::Value(text), [] {
    os::JSONWriteOptions options;
    options.fragmentsAllowed = true;
    return options;
  }());
}

// The cache on a disk of its own that a test can fill.
struct SmallDiskCache : CacheFixture {
  void SetUp() override {
    CacheFixture::SetUp();
    disk = std::make_unique<morvi_test::SmallDisk>(root + "/disk", 2u << 20);
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    os::Container::setRoot(disk->path().string());
  }
  void TearDown() override {
    disk.reset();
    CacheFixture::TearDown();
  }
  // The lines of one code, "code message".
  static std::vector<std::string> withCode(morvi_test::DatabaseLogLines& log, const char* code) {
    std::lock_guard<std::mutex> g(log.mu);
    std::vector<std::string> out;
    for (const auto& l : log.lines)
      if (l.rfind(code, 0) == 0) out.push_back(l);
    return out;
  }
  std::unique_ptr<morvi_test::SmallDisk> disk;
};

// A write the disk refuses halfway leaves LevelDB's log unfinished: the
// writes that follow, once there is room again, are reported stored only
// when they are, and every one reported stored is there after a restart.
// The pending write the disk refused is stored with the first of them.
TEST_F(SmallDiskCache, WritesAfterOneTheDiskRefusedSurviveARestart) {
  auto engine = open();
  ASSERT_TRUE(engine);
  std::set<int64_t> stored;
  for (int64_t id = 1; id <= 3; ++id) {
    if (engine->saveUserOverwrite(engineNode(std::to_string(id)), FPath("w/" + std::to_string(id)),
                                  id))
      stored.insert(id);
  }
  ASSERT_TRUE(engine->updateServerCache(engineNode("1"), FPath("s/before"), false));
  ASSERT_EQ(stored.size(), 3u);

  disk->fill(16 * 1024);
  morvi_test::DatabaseLogLines log;
  const std::string large = quoted(std::string(64 * 1024, 'x'));
  EXPECT_FALSE(engine->saveUserOverwrite(engineNode(large), FPath("w/4"), 4));
  EXPECT_FALSE(engine->updateServerCache(engineNode(large), FPath("s/large"), false));
  // The failure lines say why, as the system put it.
  for (const char* code : {"I-RDB076039", "I-RDB076017"}) {
    auto lines = withCode(log, code);
    ASSERT_FALSE(lines.empty()) << code;
    EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
  }

  disk->makeRoom();
  std::set<std::string> cached{"before"};
  for (int64_t id = 5; id <= 40; ++id) {
    if (engine->saveUserOverwrite(engineNode(std::to_string(id)), FPath("w/" + std::to_string(id)),
                                  id))
      stored.insert(id);
    const std::string key = "after" + std::to_string(id);
    if (engine->updateServerCache(engineNode(std::to_string(id)), FPath("s/" + key), false))
      cached.insert(key);
  }
  // There is room again: the writes after the failed one are stored.
  EXPECT_EQ(stored.size(), 3u + 36u);
  EXPECT_EQ(cached.size(), 1u + 36u);

  engine->close();
  engine = open();
  ASSERT_TRUE(engine);
  std::vector<int64_t> ids = writeIds(engine->userWrites());
  stored.insert(4);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), stored);
  FNodePtr server = engine->serverCacheAtPath(FPath("s"));
  std::set<std::string> keys;
  server->enumerateChildrenUsingBlock(
      [&](const std::string& key, const FNodePtr&, bool*) { keys.insert(key); });
  EXPECT_EQ(keys, cached);
}

// The removals of acknowledged writes that the full disk refused are kept
// in the record of acknowledged writes, and made in LevelDB with the next
// write that is stored: a crash after that write (the folder as it is then)
// brings back none of the removed writes. The pending write the disk
// refused is stored with it.
TEST_F(SmallDiskCache, RemovalsTheDiskRefusedLandWithTheNextStoredWrite) {
  auto engine = open();
  ASSERT_TRUE(engine);
  for (int64_t id = 1; id <= 4; ++id)
    ASSERT_TRUE(engine->saveUserOverwrite(engineNode(std::to_string(id)),
                                          FPath("w/" + std::to_string(id)), id));
  disk->fill();
  morvi_test::DatabaseLogLines log;
  // What still fits in the log's last page goes; this one cannot.
  EXPECT_FALSE(engine->saveUserOverwrite(engineNode(quoted(std::string(16 * 1024, 'x'))),
                                         FPath("w/large"), 5));
  // Each refusal is kept in the record (one line says so, at the first).
  EXPECT_TRUE(engine->removeUserWrite(1));
  EXPECT_EQ(withCode(log, "I-RDB076060").size(), 1u);
  disk->fill();
  EXPECT_TRUE(engine->removeUserWrite(2));
  EXPECT_TRUE(engine->removeUserWrite(3));
  // The first refused removal says why; the others of the same refusal
  // are counted in one line once the disk takes writes again.
  auto lines = withCode(log, "I-RDB076040");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
  EXPECT_TRUE(withCode(log, "I-RDB076070").empty());

  disk->makeRoom();
  ASSERT_TRUE(engine->saveUserOverwrite(engineNode("6"), FPath("w/6"), 6));
  lines = withCode(log, "I-RDB076070");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].rfind("I-RDB076070 2 more writes to the database persistence file 'writes' ", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
  // Acknowledged: they are no pending writes any more.
  EXPECT_EQ(writeIds(engine->userWrites()), (std::vector<int64_t>{4, 5, 6}));
  // The folder as a crash would leave it now.
  const std::string copy = base() + "-copy";
  std::filesystem::copy(base(), copy, std::filesystem::copy_options::recursive);
  auto crashed = FLevelDBStorageEngine::engineWithPath("db.example_test-copy");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(writeIds(crashed->userWrites()), (std::vector<int64_t>{4, 5, 6}));
  crashed->close();
  engine->close();
  engine = open();
  EXPECT_EQ(writeIds(engine->userWrites()), (std::vector<int64_t>{4, 5, 6}));
}

TEST(FTrackedQueryManagerTest, PruningRemovesTheOldestInactiveQueries) {
  EXPECT_EQ(FTrackedQueryManager::numberOfQueriesToPrune(FLRUCachePolicy(100), 1001), 201u);
  EXPECT_EQ(FTrackedQueryManager::numberOfQueriesToPrune(FLRUCachePolicy(100), 3000), 2000u);
  EXPECT_EQ(FTrackedQueryManager::numberOfQueriesToPrune(FLRUCachePolicy(100), 7), 2u);
  FPruneForest forest = FPruneForest::empty().prunePath(FPath("a")).keepPath(FPath("a/b"));
  EXPECT_TRUE(forest.shouldPruneUnkeptDescendantsAtPath(FPath("a/c/x")));
  EXPECT_FALSE(forest.shouldPruneUnkeptDescendantsAtPath(FPath("a/b/y")));
  EXPECT_FALSE(forest.shouldPruneUnkeptDescendantsAtPath(FPath("z")));
  EXPECT_THROW(FPruneForest::empty().keepPath(FPath("")).prunePath(FPath("a")), os::Exception);
}

// The child of the crash test: writes user writes until it is killed,
// printing each id once LevelDB accepted it.
TEST(CrashChild, WriteUntilKilled) {
  const char* root = std::getenv("MORVI_DBSYNC_CRASH_ROOT");
  if (!root) GTEST_SKIP() << "only run as the crash test's child";
  os::Container::setRoot(root);
  auto engine = FLevelDBStorageEngine::engineWithPath("crash");
  for (int64_t id = 1;; ++id) {
    std::string value =
        "{\"n\":" + std::to_string(id) + ",\"pad\":\"" + std::string(200, 'x') + "\"}";
    if (!engine->saveUserOverwrite(engineNode(value), FPath("w/" + std::to_string(id)), id))
      std::abort();
    std::string line = std::to_string(id) + "\n";
    if (write(1, line.data(), line.size()) < 0) std::abort();
  }
}

TEST(CrashSafety, StoredWritesAreAPrefixAfterSIGKILL) {
  std::mt19937 rng(20261212);
  for (int run = 0; run < 4; ++run) {
    const std::string root = os::Container::useTemporaryRoot();
    const int killAfter = std::uniform_int_distribution<int>(1, 400)(rng);
    auto child = morvi_test::runChildUntilKilled("CrashChild.WriteUntilKilled",
                                                 "MORVI_DBSYNC_CRASH_ROOT=" + root, killAfter);
    ASSERT_TRUE(child.problem.empty()) << child.problem;
    const int acknowledged = child.acknowledged;
    ASSERT_TRUE(child.killed);

    os::Container::setRoot(root);
    auto engine = FLevelDBStorageEngine::engineWithPath("crash");
    ASSERT_TRUE(engine);
    struct RemoveRoot {
      std::string path;
      ~RemoveRoot() { os::FileManager::remove(path); }
    } removeRoot{root};
    auto writes = engine->userWrites();
    ASSERT_GE(static_cast<int>(writes.size()), acknowledged) << "run " << run;
    for (size_t i = 0; i < writes.size(); ++i) {
      ASSERT_EQ(writes[i]->writeId(), static_cast<int64_t>(i + 1)) << "run " << run;
      ASSERT_EQ(writes[i]->path()->toString(), "/w/" + std::to_string(i + 1));
      ASSERT_EQ(writes[i]->overwrite()->getImmediateChild("n")->val(),
                os::Value(static_cast<int64_t>(i + 1)));
    }
  }
}

}  // namespace

namespace {

// LevelDB's status for a write the system refused: a full disk, a quota
// reached and a file-size limit are all a lack of room (passed once room
// is made), anything else is not.
TEST(LackOfRoomTest, AFullDiskAQuotaAndAFileSizeLimitAreNoRoom) {
  const struct {
    int code;
    bool noRoom;
  } cases[] = {{ENOSPC, true},  {EDQUOT, true}, {EFBIG, true},   {EIO, false},
               {EACCES, false}, {EROFS, false}, {EMFILE, false}, {ENOENT, false}};
  for (const auto& c : cases) {
    const std::string status =
        leveldb::Status::IOError("/cache/writes/000005.log", std::strerror(c.code)).ToString();
    EXPECT_EQ(APLevelDB::isLackOfRoom(status), c.noRoom) << status;
    // LevelDB's line about it at an open is no damage to report; nor is
    // one about a call the system failed for now (an I/O error, too many
    // open files): the file was not read, so nothing in it is known to be
    // damaged.
    const bool forNow = c.code == EIO || c.code == EMFILE;
    EXPECT_EQ(APLevelDB::isFailureForNow(status), forNow) << status;
    FCacheRepair repair("/cache/writes", "writes");
    repair.sink()("Level-0 table #7: 0 bytes " + status);
    EXPECT_EQ(repair.hasLosses(), !c.noRoom && !forNow) << status;
  }
  EXPECT_FALSE(APLevelDB::isFailureForNow("Corruption: block checksum mismatch"));
  EXPECT_FALSE(APLevelDB::isLackOfRoom("Corruption: bad record length"));
}

}  // namespace

namespace {

// The cache's own files beside LevelDB's, found to be something else: a
// link to a file outside, a hard link to one, a FIFO. The cache neither
// follows, writes nor waits on them: each is named in one line with what
// it is and moved aside, the outside file stays as it was, and the cache
// opens with its own file in that place.
TEST_F(CacheFixture, TheCachesOwnFilesAreNeverLinksNorFIFOs) {
  const char* files[] = {"acknowledged", "version"};
  const struct {
    const char* name;
    const char* kind;
  } entries[] = {
      {"symlink", "a symbolic link"}, {"hardlink", "a file with 2 links"}, {"fifo", "a FIFO"}};
  for (const char* file : files) {
    for (const auto& entry : entries) {
      SCOPED_TRACE(std::string(file) + " as " + entry.name);
      os::FileManager::remove(base());
      ASSERT_TRUE(open());
      const std::string path = os::FileManager::join(base(), file);
      const std::string outside = os::FileManager::join(root, "outside");
      const std::string outsideText = "outside, not the cache's";
      ASSERT_TRUE(os::FileManager::writeAtomically(outside, std::string_view(outsideText)));
      ASSERT_EQ(::unlink(path.c_str()), 0);
      if (entry.name == std::string("symlink")) {
        ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
      } else if (entry.name == std::string("hardlink")) {
        ASSERT_EQ(::link(outside.c_str(), path.c_str()), 0);
      } else {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      morvi_test::DatabaseLogLines log;
      auto engine = open();
      ASSERT_TRUE(engine);
      ASSERT_TRUE(engine->saveUserOverwrite(engineNode("1"), FPath("/a"), 1));
      ASSERT_TRUE(engine->removeUserWrite(1));
      engine->close();
      const std::optional<os::Data> after = os::FileManager::readFile(outside);
      ASSERT_TRUE(after);
      EXPECT_EQ(std::string(after->begin(), after->end()), outsideText);
      // The cache's own file is in its place now.
      const os::Found<os::FileKind> now = os::ownFileKind(path);
      ASSERT_TRUE(now.isHere()) << now.reason();
      EXPECT_EQ(std::string(*now), "");
      size_t naming = 0;
      std::lock_guard<std::mutex> g(log.mu);
      for (const auto& line : log.lines)
        if (line.find(path + " is " + entry.kind) != std::string::npos) ++naming;
      EXPECT_EQ(naming, 1u);
    }
  }
}

// A cache under a folder whose name holds a backslash, a stray byte, a
// newline and U+2028: the line about its odd version file names the path
// escaped once, so it reads back to the path's bytes.
TEST_F(CacheFixture, ALineAboutAnOddFileNamesItsPathEscapedOnce) {
  const std::string odd = os::FileManager::join(root, morvi_test::kEscapeProbeName);
  ASSERT_TRUE(os::FileManager::createDirectories(odd));
  os::Container::setRoot(odd);
  ASSERT_TRUE(open());
  const std::string path = os::FileManager::join(base(), "version");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string said;
  {
    morvi_test::StderrCapture console(os::FileManager::join(root, "stderr"));
    GULLoggerEnableSTDERR();
    auto engine = open();
    ASSERT_TRUE(engine);
    engine->close();
    said = console.text();
  }
  EXPECT_TRUE(morvi_test::linesEscapeOnce(said, " is a FIFO", path + " is a FIFO")) << said;
}

}  // namespace
