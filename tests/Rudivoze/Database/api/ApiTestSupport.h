// Test support for the database client's public interface: a loopback
// database server over TLS with the test authority, a fresh container per
// test (the disk cache lives in its Documents folder), virtual time for the
// back-off and keep-alive, and databases opened for their own sessions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Rudivoze/Database/api/FIRDataSnapshot.h"
#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/api/FIRDatabaseReference.h"
#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FRepo.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"
#include "tests/support/TempDir.h"

namespace morvi_test {

// Values seen by an observer, in order, safe to read from the test thread.
struct SeenValues {
  std::mutex mu;
  std::vector<os::Value> values;
  std::vector<std::string> keys;
  void add(const os::Value& v, const std::string& key = {}) {
    std::lock_guard<std::mutex> g(mu);
    values.push_back(v);
    keys.push_back(key);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return values.size();
  }
  os::Value last() {
    std::lock_guard<std::mutex> g(mu);
    return values.empty() ? os::Value() : values.back();
  }
  std::vector<os::Value> copy() {
    std::lock_guard<std::mutex> g(mu);
    return values;
  }
  std::vector<std::string> keyCopy() {
    std::lock_guard<std::mutex> g(mu);
    return keys;
  }
};

class DatabaseApiTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime vt;
  ScopedTempDir container{"rdb api"};
  LoopbackDatabase db;
  std::vector<std::shared_ptr<FIRDatabaseConfig>> configs;
  // "host:port" of the server started first (kept while it is down).
  std::string host;

  void SetUp() override {
    os::Container::setRoot(container.path().string());
    db.start();
    host = db.host();
    FWebSocketTransportOptions transport;
    transport.extraCAFile = db.ca->certificateFile();
    FWebSocketTransportOptions::setCurrent(transport);
  }

  void TearDown() override { closeAll(); }

  void closeAll() {
    opened.clear();
    for (const auto& config : configs) FRepoManager::disposeRepos(config);
    configs.clear();
    // Events and callbacks still queued hold their repos: let them all run
    // (disposal itself raises the ".info" change), so no repo outlives the
    // test in a queue.
    for (int i = 0; i < 20; ++i) {
      FIRDatabaseQuery::sharedQueue()->sync([] {});
      if (os::dispatch::drainMain() == 0) break;
    }
  }

  // A database of its own (own session, own repo, own connection).
  std::shared_ptr<FIRDatabase> open(bool persistence = false, std::string session = {}) {
    static std::atomic<int> counter{0};
    if (session.empty()) session = "api-test-" + std::to_string(counter.fetch_add(1));
    auto info = std::make_shared<FRepoInfo>(host, true, kNamespace);
    info->clearInternalHostCache();
    auto config = std::make_shared<FIRDatabaseConfig>(
        session, std::make_shared<FIRNoopAuthTokenProvider>(FIRDatabaseQuery::sharedQueue()));
    config->setPersistenceEnabled(persistence);
    configs.push_back(config);
    auto database = std::make_shared<FIRDatabase>(std::weak_ptr<DUVEdo>(), info, config);
    opened.push_back(database);
    return database;
  }

  // Databases opened since the last closeAll().
  std::vector<std::weak_ptr<FIRDatabase>> opened;

  // No connection attempt is under way: a connect (real I/O, slow on a
  // loaded machine) must never meet its virtual-time timeout early.
  bool noConnectionUnderWay() {
    for (const auto& weak : opened) {
      auto database = weak.lock();
      if (!database) continue;
      auto repo = database->ensureRepo();
      int state = FPersistentConnection::ConnectionStateDisconnected;
      FIRDatabaseQuery::sharedQueue()->sync([&] {
        if (repo->connection()) state = repo->connection()->connectionState();
      });
      if (state != FPersistentConnection::ConnectionStateDisconnected &&
          state != FPersistentConnection::ConnectionStateConnected)
        return false;
    }
    return true;
  }

  // Waits on real I/O, letting virtual time pass now and then so that
  // back-off delays run out, but never while a connection is being made.
  // Never sleeps.
  bool eventually(const std::function<bool()>& done, double stepSeconds = 0.5) {
    for (int i = 0; i < 600; ++i) {
      if (os::dispatch::waitUntil(done, 0.05)) return true;
      if (stepSeconds > 0 && noConnectionUnderWay()) vt.advance(stepSeconds);
    }
    return done();
  }

  bool connected(const std::shared_ptr<FIRDatabase>& database) {
    bool c = false;
    auto repo = database->ensureRepo();
    FIRDatabaseQuery::sharedQueue()->sync([&] { c = repo->connection()->canSendWrites(); });
    return c;
  }

  // Observes the value at `query` and records every value.
  std::shared_ptr<SeenValues> watch(const FIRDatabaseQuery& query) {
    auto seen = std::make_shared<SeenValues>();
    query.observeEventType(FIRDataEventTypeValue,
                           [seen](const FIRDataSnapshot& s) { seen->add(s.value()); });
    return seen;
  }
};

// How many writes of `database` wait on disk to be sent.
inline size_t pendingWrites(const std::shared_ptr<FIRDatabase>& database) {
  size_t n = 0;
  auto repo = database->ensureRepo();
  FIRDatabaseQuery::sharedQueue()->sync([&] {
    if (repo->persistenceManager()) n = repo->persistenceManager()->userWrites().size();
  });
  return n;
}

// A case of one session's cache on disk: the server can go down and start
// again at the address it had (with nothing in it), and the cache is
// reached as the engine a repo of this session and host uses.
class SessionCacheTest : public DatabaseApiTest {
 protected:
  explicit SessionCacheTest(std::string session) : session_(std::move(session)) {}

  services::DatabaseServer::Options serverOptions;

  void SetUp() override {
    DatabaseApiTest::SetUp();
    serverOptions.port = db.server->port();
  }

  void setServerUp(bool up) {
    if (up && !db.server) db.start(serverOptions);
    if (!up && db.server) db.server.reset();
  }

  std::string repoKey() const { return host + "_" + kNamespace; }
  std::string cacheFolder() const {
    return os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(),
                                 FLevelDBStorageEngine::sessionFolder(session_, repoKey()));
  }
  std::shared_ptr<FLevelDBStorageEngine> engine() {
    return FLevelDBStorageEngine::engineForSession(session_, repoKey());
  }

 private:
  std::string session_;
};

// A write completion recorded for the test thread.
struct Completion {
  std::mutex mu;
  bool done = false;
  os::ErrorPtr error;
  std::string path;
  FIRWriteCompletionBlock block() {
    return [this](const os::ErrorPtr& e, const FIRDatabaseReference& ref) {
      std::lock_guard<std::mutex> g(mu);
      done = true;
      error = e;
      path = ref.path()->toString();
    };
  }
  bool isDone() {
    std::lock_guard<std::mutex> g(mu);
    return done;
  }
};

// How many of `done` have completed.
inline int completed(const std::vector<std::unique_ptr<Completion>>& done) {
  int n = 0;
  for (const auto& d : done) n += d->isDone();
  return n;
}

// Waits on real I/O until count() reaches `want`, for as long as it moves:
// false once it stood still for `stillSeconds`. Virtual time passes (for a
// back-off) only once nothing moved for five seconds: while many writes or
// their acknowledgements are on their way, however slowly on a loaded
// machine, it must not run out the keep-alive's interval (the connection
// would be left, and what was not acknowledged yet sent again).
inline bool waitWhileMoving(os::dispatch::VirtualTime& vt, const std::function<int()>& count,
                            int want, double stillSeconds = 60) {
  using Clock = std::chrono::steady_clock;
  int now = -1, last = -1;
  auto reached = [&] {
    now = count();
    return now >= want;
  };
  auto movedAt = Clock::now();
  for (;;) {
    if (os::dispatch::waitUntil(reached, 0.05)) return true;
    const auto t = Clock::now();
    if (now != last) {
      last = now;
      movedAt = t;
      continue;
    }
    const double still = std::chrono::duration<double>(t - movedAt).count();
    if (still >= stillSeconds) return reached();
    if (still >= 5) vt.advance(0.5);
  }
}

}  // namespace morvi_test
