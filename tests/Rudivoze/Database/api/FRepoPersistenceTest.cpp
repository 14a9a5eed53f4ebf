// Offline writes kept in the disk cache across a restart: written while the
// server is down, the process ends, a new one starts with the same container
// and every write reaches the server exactly once, in order.
#include <gtest/gtest.h>

#include <thread>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "os/foundation/Application.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"

namespace {

// Counts the children added under a location (local writes raise them at
// once, with or without a server).
std::shared_ptr<morvi_test::SeenValues> watchAdded(const FIRDatabaseQuery& query) {
  auto seen = std::make_shared<morvi_test::SeenValues>();
  query.observeEventType(FIRDataEventTypeChildAdded,
                         [seen](const FIRDataSnapshot& s) { seen->add(s.value(), *s.key()); });
  return seen;
}

using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

TEST_F(DatabaseApiTest, OfflineWritesSurviveARestartAndArriveOnceInOrder) {
  constexpr int kWrites = 60;
  services::DatabaseServer::Options options;
  options.port = db.server->port();
  db.server.reset();  // the server is down

  std::vector<std::string> keys;
  {
    auto database = open(true, "restart-session");
    auto log = database->reference().child("log");
    auto seen = watchAdded(log);
    for (int i = 0; i < kWrites; ++i) {
      auto entry = log.childByAutoId();
      keys.push_back(*entry.key());
      entry.setValue(os::Dictionary{{"n", i}});
    }
    database->reference().child("last").setValue("done");
    // Listeners see the local values at once, without a server.
    ASSERT_TRUE(eventually([&] { return seen->size() == size_t(kWrites); }, 0));
    EXPECT_EQ(seen->keyCopy(), keys);
    EXPECT_FALSE(connected(database));
    closeAll();  // the process ends
  }

  db.start(options);  // the server comes back on the same address
  auto database = open(true, "restart-session");
  auto seen = watchAdded(database->reference().child("log"));
  // The restored writes show locally.
  ASSERT_TRUE(eventually([&] { return seen->size() == size_t(kWrites); }, 0));
  ASSERT_TRUE(
      eventually([&] { return db.server->data(kNamespace, "/last") == os::Value("done"); }));

  std::vector<std::string> applied;
  for (const auto& write : db.server->appliedWrites()) applied.push_back(write["p"].asString());
  ASSERT_EQ(applied.size(), size_t(kWrites + 1));
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_NE(applied[i].find(keys[i]), std::string::npos) << i << " " << applied[i];
    EXPECT_EQ(db.server->data(kNamespace, "/log/" + keys[i])["n"], os::Value(i));
  }
  EXPECT_NE(applied.back().find("last"), std::string::npos);
}

TEST_F(DatabaseApiTest, CacheLivesInAFolderPerSessionAndAnOldJoinedFolderMovesThere) {
  const std::string session = "folder-session";
  const std::string root = FLevelDBStorageEngine::rudivozeDir();
  const std::string placed = root + "/" + session + "/" + host + "_" + kNamespace;
  const std::string joined = root + "/" + session + "_" + host + "_" + kNamespace;
  services::DatabaseServer::Options options;
  options.port = db.server->port();
  db.server.reset();  // writes stay pending in the cache
  auto writeWhileDown = [&](const std::string& value) {
    auto database = open(true, session);
    database->reference().child("pending").setValue(value);
    closeAll();
  };
  writeWhileDown("first");
  EXPECT_TRUE(os::FileManager::isDirectory(placed + "/writes"));
  EXPECT_FALSE(os::FileManager::exists(joined));

  // A restart finds the cache in its place.
  db.start(options);
  {
    auto database = open(true, session);
    database->ensureRepo();  // opens the cache and sends what it holds
    ASSERT_TRUE(
        eventually([&] { return db.server->data(kNamespace, "/pending") == os::Value("first"); }));
    closeAll();
  }

  // A cache left by an earlier build under the joined name: its pending
  // write is found and sent, and the folder now lives in the new place.
  db.server.reset();
  writeWhileDown("second");
  ASSERT_TRUE(os::FileManager::move(placed, joined));
  ASSERT_TRUE(os::FileManager::remove(root + "/" + session));
  db.start(options);
  auto database = open(true, session);
  database->ensureRepo();
  ASSERT_TRUE(
      eventually([&] { return db.server->data(kNamespace, "/pending") == os::Value("second"); }));
  EXPECT_TRUE(os::FileManager::isDirectory(placed + "/writes"));
  EXPECT_FALSE(os::FileManager::exists(joined));
  closeAll();

  // An unusable session name is refused, not re-encoded: no cache at all,
  // and nothing is written outside the cache folder.
  for (const char* bad : {"..", "."}) {
    auto uncached = open(true, bad);
    morvi_test::Completion done;
    uncached->reference().child("uncached").setValue(bad, done.block());
    ASSERT_TRUE(eventually([&] { return done.isDone(); }));
    EXPECT_EQ(done.error, nullptr);
    closeAll();
  }
  EXPECT_FALSE(os::FileManager::exists(root + "/" + host + "_" + kNamespace));
  EXPECT_FALSE(os::FileManager::exists(os::Container::documents() + "/" + host + "_" + kNamespace));
}

TEST_F(DatabaseApiTest, GoingToTheBackgroundHoldsATaskUntilQueuedWorkRan) {
  os::Application::resetSharedApplication();
  auto app = os::Application::sharedApplication();
  auto plain = open(false);
  plain->reference();
  auto cached = open(true, "background-session");
  cached->reference();
  FIRDatabaseQuery::sharedQueue()->sync([] {});  // both repos set up
  // The worker queue is held up: the task stays open until it gets through.
  std::atomic<bool> release{false};
  FIRDatabaseQuery::sharedQueue()->async([&] {
    while (!release.load()) std::this_thread::yield();
  });
  app->setApplicationState(os::ApplicationState::Background);
  EXPECT_EQ(app->backgroundTaskCount(), 1u) << "one task, for the repo with persistence";
  release = true;
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  EXPECT_EQ(app->backgroundTaskCount(), 0u);
  os::Application::resetSharedApplication();
}

// A server merge below a place the cache held as a leaf: a listener added
// later reads the cache, and so does one after a restart.
TEST_F(DatabaseApiTest, AMergeBelowACachedLeafIsReadBackAsMerged) {
  db.server->setData(kNamespace, "/items", os::JSON::parse(R"({"c":"leaf","d":1})"));
  auto database = open(true, "merge-session");
  auto items = database->reference().child("items");
  auto first = watch(items);
  ASSERT_TRUE(eventually([&] { return first->last() == os::JSON::parse(R"({"c":"leaf","d":1})"); }));
  db.server->setData(kNamespace, "/items/c", os::JSON::parse(R"({"y":2})"));
  db.server->pushToAll(os::JSON::parse(R"({"a":"m","b":{"p":"items","d":{"c/y":2}}})"));
  const os::Value merged = os::JSON::parse(R"({"c":{"y":2},"d":1})");
  ASSERT_TRUE(eventually([&] { return first->last() == merged; }));
  // The view goes; a new listener starts from the cache.
  items.removeAllObservers();
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  auto second = watch(items);
  ASSERT_TRUE(eventually([&] { return second->size() > 0; }));
  EXPECT_EQ(second->copy()[0], merged);
  EXPECT_TRUE(connected(database));
  closeAll();

  // A restart without the server: the cache alone answers.
  db.server.reset();
  database = open(true, "merge-session");
  auto third = watch(database->reference().child("items"));
  ASSERT_TRUE(eventually([&] { return third->size() > 0; }, 0));
  EXPECT_EQ(third->copy()[0], merged);
}

// Writes acknowledged while the disk was full, so that their records could
// not be removed, are never sent again: not after room came back and a
// restart, where they would undo what another client wrote since.
TEST_F(DatabaseApiTest, WritesAcknowledgedOnAFullDiskAreNotSentAgain) {
  morvi_test::SmallDisk disk(container.path() / "disk", 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  os::Container::setRoot(disk.path().string());
  constexpr int kWrites = 8;
  auto database = open(true, "full-disk-session");
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  auto items = database->reference().child("items");
  db.server->setWithholdReplies(true);
  std::vector<std::unique_ptr<morvi_test::Completion>> acknowledged;
  for (int i = 0; i < kWrites; ++i) {
    acknowledged.push_back(std::make_unique<morvi_test::Completion>());
    items.child(std::to_string(i)).setValue("first", acknowledged.back()->block());
  }
  ASSERT_TRUE(eventually([&] {
    return db.server->data(kNamespace, "/items/" + std::to_string(kWrites - 1)) ==
           os::Value("first");
  }));
  // The disk fills up: a large write cannot be stored, nor can anything after it.
  disk.fill();
  morvi_test::DatabaseLogLines log;
  database->reference().child("large").setValue(std::string(32 * 1024, 'x'));
  auto removalsRefused = [&] {
    std::lock_guard<std::mutex> g(log.mu);
    return std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
      return l.rfind("I-RDB076040 ", 0) == 0;
    });
  };
  db.server->setWithholdReplies(false);
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : acknowledged)
      if (!a->isDone()) return false;
    return true;
  }));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  // The disk refused a removal; the record of acknowledged writes took it.
  EXPECT_GE(removalsRefused(), 1);
  EXPECT_TRUE(log.has("I-RDB076060 "));
  // The write that could not be stored was said to be kept in memory only.
  EXPECT_TRUE(log.has("I-RDB038026 Write "));
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines) {
      if (l.rfind("I-RDB076040 ", 0) == 0) {
        EXPECT_NE(l.find("No space left on device"), std::string::npos) << l;
        break;
      }
    }
  }
  // Another client writes where the first write went.
  db.server->write(kNamespace, "/items/0", os::Value("newer"));
  disk.makeRoom();
  morvi_test::Completion done;
  database->reference().child("after").setValue(1, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  EXPECT_EQ(done.error, nullptr);
  closeAll();

  const size_t before = db.server->appliedWrites().size();
  database = open(true, "full-disk-session");
  morvi_test::Completion marker;
  database->reference().child("marker").setValue(2, marker.block());
  ASSERT_TRUE(eventually([&] { return marker.isDone(); }));
  std::vector<std::string> sentAgain;
  const auto applied = db.server->appliedWrites();
  for (size_t i = before; i < applied.size(); ++i) sentAgain.push_back(applied[i]["p"].asString());
  EXPECT_EQ(sentAgain, std::vector<std::string>{"marker"});
  EXPECT_EQ(db.server->data(kNamespace, "/items/0"), os::Value("newer"));
  closeAll();
}

// A cache that cannot be opened (another holder has its lock) leaves the
// database working without it.
TEST_F(DatabaseApiTest, ACacheThatCannotBeOpenedLeavesTheDatabaseWorking) {
  const std::string folder = os::FileManager::join(
      FLevelDBStorageEngine::rudivozeDir(),
      FLevelDBStorageEngine::sessionFolder("locked-session", host + "_" + kNamespace));
  ASSERT_TRUE(os::FileManager::createDirectories(folder));
  auto holder = APLevelDB::levelDBWithPath(os::FileManager::join(folder, "writes"));
  ASSERT_TRUE(holder);
  morvi_test::DatabaseLogLines log;
  auto database = open(true, "locked-session");
  morvi_test::Completion done;
  database->reference().child("x").setValue(1, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  EXPECT_EQ(done.error, nullptr);
  EXPECT_EQ(db.server->data(kNamespace, "/x"), os::Value(1));
  auto repo = database->ensureRepo();
  FIRDatabaseQuery::sharedQueue()->sync([&] { EXPECT_FALSE(repo->persistenceManager()); });
  EXPECT_TRUE(log.has("I-RDB038027 "));
  closeAll();
  holder->close();
}

}  // namespace
