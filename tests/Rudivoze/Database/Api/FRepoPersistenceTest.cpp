// Offline writes kept in the disk cache across a restart: written while the
// server is down, the process ends, a new one starts with the same container
// and every write reaches the server exactly once, in order.
#include <gtest/gtest.h>

#include <thread>

#include "Rudivoze/Database/Persistence/FLevelDBStorageEngine.h"
#include "os/foundation/Application.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/Api/ApiTestSupport.h"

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

}  // namespace
