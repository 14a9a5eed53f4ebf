// The protocol client against the loopback database server over TLS with the
// test authority, with the dispatch clock virtual: back-off and keep-alive
// move only when a test advances time; sockets are real.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define MORVI_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVI_TEST_ASAN 1
#endif
#endif
#ifdef MORVI_TEST_ASAN
// The address sanitizer's count of the bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FPersistentConnection.h"
#include "Rudivoze/Database/realtime/FSRStream.h"
#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "os/foundation/JSON.h"
#include "os/rarivu/GULLogger.h"
#include "platform/core/FIRLogger.h"
#include "tests/Rudivoze/Database/HoldingResolver.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"
#include "tests/os/net/NetTestSupport.h"

namespace {

using morvi_test::kNamespace;
using morvi_test::LoopbackDatabase;
using services::DatabaseServer;

// The repository's side, recorded.
struct RepoStandIn : FPersistentConnectionDelegate {
  mutable std::mutex mu;
  std::vector<os::Value> updates;  // {"p","d","m","t"}
  int connects = 0, disconnects = 0;
  std::vector<size_t> rangeMerges;
  os::Dictionary serverInfo;

  void onDataUpdate(FPersistentConnection&, const std::string& path, os::Value&& data, bool isMerge,
                    std::optional<int64_t> tag) override {
    std::lock_guard<std::mutex> g(mu);
    os::Dictionary u{{"p", path}, {"d", data}, {"m", isMerge}};
    if (tag) u["t"] = *tag;
    updates.emplace_back(std::move(u));
  }
  void onRangeMerge(FPersistentConnection&, const std::vector<FRangeMerge>& ranges,
                    const std::string&, std::optional<int64_t>) override {
    std::lock_guard<std::mutex> g(mu);
    rangeMerges.push_back(ranges.size());
  }
  void onConnect(FPersistentConnection&) override {
    std::lock_guard<std::mutex> g(mu);
    ++connects;
  }
  void onDisconnect(FPersistentConnection&) override {
    std::lock_guard<std::mutex> g(mu);
    ++disconnects;
  }
  void onServerInfoUpdate(FPersistentConnection&, const os::Dictionary& u) override {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [k, v] : u) serverInfo[k] = v;
  }
  int connectCount() const {
    std::lock_guard<std::mutex> g(mu);
    return connects;
  }
  int disconnectCount() const {
    std::lock_guard<std::mutex> g(mu);
    return disconnects;
  }
  std::vector<os::Value> updatesCopy() const {
    std::lock_guard<std::mutex> g(mu);
    return updates;
  }
};

// Stands in for the authentication client's answers: hands out the tokens
// it is given, in order (the last one again when they run out).
struct TokenSource : FAuthTokenProvider {
  os::dispatch::QueuePtr worker;
  std::mutex mu;
  std::vector<std::string> tokens;
  size_t next = 0;
  std::vector<bool> forced;
  explicit TokenSource(os::dispatch::QueuePtr w, std::vector<std::string> t)
      : worker(std::move(w)), tokens(std::move(t)) {}
  void fetchTokenForcingRefresh(bool force, FetchCallback callback) override {
    std::optional<std::string> token;
    {
      std::lock_guard<std::mutex> g(mu);
      forced.push_back(force);
      if (!tokens.empty()) token = tokens[std::min(next++, tokens.size() - 1)];
    }
    worker->async([callback, token] { callback(token, nullptr); });
  }
  void listenForTokenChanges(TokenListener) override {}
  std::vector<bool> forcedCopy() {
    std::lock_guard<std::mutex> g(mu);
    return forced;
  }
  // From the test thread while the worker may be fetching.
  void handOut(std::vector<std::string> t) {
    std::lock_guard<std::mutex> g(mu);
    tokens = std::move(t);
    next = 0;
  }
};

struct Status {
  std::mutex mu;
  std::vector<std::string> seen;
  FStatusCallback callback() {
    return [this](const std::string& s, const std::optional<std::string>&) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(s);
    };
  }
  FPersistentConnection::ListenCallback listenCallback() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(s);
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  }
};

struct FixedHash : FSyncTreeHash {
  std::string hash;
  explicit FixedHash(std::string h) : hash(std::move(h)) {}
  std::string simpleHash() const override { return hash; }
  bool includeCompoundHash() const override { return false; }
  std::shared_ptr<const FCompoundHash> compoundHash() const override { return nullptr; }
};

class ProtocolTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime vt;  // before every queue
  LoopbackDatabase db;
  os::dispatch::QueuePtr worker = os::dispatch::Queue::serial("RudivozeWorker");
  std::shared_ptr<RepoStandIn> repo = std::make_shared<RepoStandIn>();
  std::shared_ptr<TokenSource> tokens;
  std::shared_ptr<FRepoInfo> repoInfo;
  std::shared_ptr<FPersistentConnection> conn;

  void TearDown() override {
    if (conn) worker->sync([&] { conn.reset(); });
    FWebSocketTransportOptions::setCurrent({});
  }

  DatabaseServer& server() { return *db.server; }

  void connect(std::vector<std::string> tokenList = {}, DatabaseServer::Options options = {},
               size_t maxMessageSize = FSRFrameReader::kDefaultMaxMessageSize,
               size_t maxUnwrittenBytes = 0,
               std::shared_ptr<os::net::HostResolver> resolver = nullptr) {
    if (!db.server) db.start(options);
    FWebSocketTransportOptions transport;
    transport.extraCAFile = db.ca->certificateFile();
    transport.maxMessageSize = maxMessageSize;
    transport.maxUnwrittenBytes = maxUnwrittenBytes;
    FWebSocketTransportOptions::setCurrent(transport);
    tokens = std::make_shared<TokenSource>(worker, std::move(tokenList));
    auto config = std::make_shared<FIRDatabaseConfig>("default", tokens);
    config->setResolver(std::move(resolver));
    repoInfo = std::make_shared<FRepoInfo>(db.host(), true, kNamespace);
    repoInfo->clearInternalHostCache();
    worker->sync([&] {
      conn = FPersistentConnection::create(repoInfo, worker, config);
      conn->setDelegate(repo);
      conn->open();
    });
  }

  // Waits on real I/O; now and then lets virtual time pass so that back-off
  // delays run out. Never sleeps.
  // Virtual time moves only while the client waits for its back-off (no
  // connection in progress), so a slow machine never makes a connect timeout
  // or a keep-alive fall due during real I/O.
  bool eventually(const std::function<bool()>& done, double stepSeconds = 0) {
    for (int i = 0; i < 400; ++i) {
      if (os::dispatch::waitUntil(done, 0.05)) return true;
      if (stepSeconds > 0 && conn && state() == FPersistentConnection::ConnectionStateDisconnected)
        vt.advance(stepSeconds);
    }
    return done();
  }

  bool isConnected() {
    bool c = false;
    worker->sync([&] { c = conn->canSendWrites(); });
    return c;
  }
  int state() {
    int s = 0;
    worker->sync([&] { s = conn->connectionState(); });
    return s;
  }
  void onWorker(const std::function<void()>& f) { worker->sync(f); }
};

FListenQuery listenQuery(const std::string& path, os::Value params = os::Dictionary{},
                         std::string index = ".priority") {
  return FListenQuery{FPath::pathWithString(path), std::move(params), std::move(index)};
}

TEST_F(ProtocolTest, ConnectsListensWithQueryWritesAndGetsPushes) {
  db.start().setData(kNamespace, "/items", os::Dictionary{{"a", 1}, {"b", 2}, {"c", 3}});
  connect();
  // onConnect comes after the handshake handling, posted on the worker queue.
  ASSERT_TRUE(eventually([&] { return isConnected() && repo->connectCount() == 1; }));
  {
    std::lock_guard<std::mutex> g(repo->mu);
    EXPECT_TRUE(repo->serverInfo.count("serverTimeOffset"));
  }
  // Connect statistics, once.
  ASSERT_TRUE(eventually([&] { return server().stats().size() > 0; }));
  EXPECT_EQ(server().stats()["sdk.objc.6-0-0"].asInt64(), 1);

  Status listenStatus, writeStatus;
  os::Dictionary params{{"i", ".key"}, {"l", 2}, {"vf", "l"}};
  onWorker([&] {
    conn->listen(listenQuery("/items", params, ".key"), 7, std::make_shared<FixedHash>(""),
                 listenStatus.listenCallback());
  });
  ASSERT_TRUE(eventually([&] { return listenStatus.size() == 1; }));
  EXPECT_EQ(listenStatus.copy()[0], "ok");
  auto updates = repo->updatesCopy();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["t"].asInt64(), 7);
  EXPECT_EQ(updates[0]["d"], os::Value(os::Dictionary{{"a", 1}, {"b", 2}}));

  // A write: acknowledged, stored by the server, pushed to the listener.
  onWorker([&] { conn->putData(os::Value(0), "/items/0", std::nullopt, writeStatus.callback()); });
  ASSERT_TRUE(eventually([&] { return writeStatus.size() == 1; }));
  EXPECT_EQ(writeStatus.copy()[0], "ok");
  EXPECT_EQ(server().data(kNamespace, "/items/0"), os::Value(0));
  ASSERT_TRUE(eventually([&] { return repo->updatesCopy().size() == 2; }));
  EXPECT_EQ(repo->updatesCopy()[1]["d"], os::Value(os::Dictionary{{"0", 0}, {"a", 1}}));

  // Merges and server values.
  onWorker([&] {
    conn->mergeData(os::Dictionary{{"x", 1}, {"y/z", os::Dictionary{{".sv", "timestamp"}}}}, "/m",
                    writeStatus.callback());
  });
  ASSERT_TRUE(eventually([&] { return writeStatus.size() == 2; }));
  EXPECT_EQ(server().data(kNamespace, "/m/x"), os::Value(1));
  EXPECT_TRUE(server().data(kNamespace, "/m/y/z").isInteger());

  // Unlisten: the server forgets the listen.
  onWorker([&] { conn->unlisten(listenQuery("/items", params, ".key"), 7); });
  ASSERT_TRUE(eventually([&] { return server().listens().empty(); }));
}

TEST_F(ProtocolTest, CompareAndPutWithTheClientsOwnHash) {
  db.start().setData(kNamespace, "/counter", os::Dictionary{{"n", 5}, {"label", "five"}});
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  // The hash the client computes for the data it holds must be the server's.
  std::string clientHash = std::string(
      FSnapshotUtilities::nodeFrom(os::Dictionary{{"n", 5}, {"label", "five"}})->dataHash());
  EXPECT_EQ(clientHash, server().hashOf(kNamespace, "/counter"));
  Status status;
  onWorker([&] {
    conn->putData(os::Dictionary{{"n", 6}}, "/counter", clientHash, status.callback());
  });
  ASSERT_TRUE(eventually([&] { return status.size() == 1; }));
  onWorker([&] {
    conn->putData(os::Dictionary{{"n", 7}}, "/counter", clientHash, status.callback());
  });
  ASSERT_TRUE(eventually([&] { return status.size() == 2; }));
  EXPECT_EQ(status.copy(), (std::vector<std::string>{"ok", "datastale"}));
  EXPECT_EQ(server().data(kNamespace, "/counter"), os::Value(os::Dictionary{{"n", 6}}));
}

TEST_F(ProtocolTest, AuthAcceptedRefusedAndRevoked) {
  db.start().acceptToken("good-1");
  server().setRule(kNamespace, "/private", DatabaseServer::Access::Authenticated,
                   DatabaseServer::Access::Authenticated);
  // The first token is refused: the client reconnects with a forced refresh
  // and gets the accepted one.
  connect({"bad", "good-1"});
  ASSERT_TRUE(eventually([&] { return isConnected() && server().requestCount("auth") == 2; }, 1.0));
  EXPECT_EQ(tokens->forcedCopy(), (std::vector<bool>{false, true}));
  Status status;
  onWorker([&] { conn->putData("secret", "/private/x", std::nullopt, status.callback()); });
  ASSERT_TRUE(eventually([&] { return status.size() == 1; }));
  EXPECT_EQ(status.copy()[0], "ok");

  // Revoked while connected: the client drops the token and reconnects with
  // a forced refresh (which answers a token the server accepts again).
  tokens->handOut({"good-2"});
  server().acceptToken("good-2");
  const int before = repo->connectCount();
  server().revokeToken("good-1");
  ASSERT_TRUE(eventually([&] { return repo->connectCount() > before && isConnected(); }, 1.0));
  auto forced = tokens->forcedCopy();
  EXPECT_TRUE(forced.back());
  onWorker([&] { conn->putData("again", "/private/y", std::nullopt, status.callback()); });
  ASSERT_TRUE(eventually([&] { return status.size() == 2; }));
  EXPECT_EQ(status.copy()[1], "ok");
  // The token never went over the wire in the clear log of requests other
  // than "auth" itself.
  for (const auto& r : server().requests()) {
    if (r.action != "auth") {
      EXPECT_EQ(os::JSON::write(r.body, {}, nullptr).find("good-"), std::string::npos);
    }
  }
}

TEST_F(ProtocolTest, HostRedirectReconnectsToTheNamedHost) {
  db.start();
  server().setRedirectHost(db.host(morvi_test::kOtherHost));
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected() && repo->connectCount() == 1; }));
  EXPECT_EQ(repoInfo->internalHost(), db.host(morvi_test::kOtherHost));
  EXPECT_EQ(server().totalConnections(), 2u);
}

TEST_F(ProtocolTest, OnDisconnectOperationsRunWhenTheClientDrops) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  Status status;
  onWorker([&] {
    conn->onDisconnectPutData("offline", FPath::pathWithString("/presence/me"), status.callback());
    conn->onDisconnectMergeData(os::Dictionary{{"last", os::Dictionary{{".sv", "timestamp"}}}},
                                FPath::pathWithString("/presence/info"), status.callback());
    conn->onDisconnectPutData("gone", FPath::pathWithString("/presence/cancelled"),
                              status.callback());
    conn->onDisconnectCancelPath(FPath::pathWithString("/presence/cancelled"), status.callback());
  });
  ASSERT_TRUE(eventually([&] { return status.size() == 4; }));
  EXPECT_EQ(status.copy(), (std::vector<std::string>(4, "ok")));
  EXPECT_TRUE(server().data(kNamespace, "/presence").isNull());
  onWorker([&] { conn->interruptForReason(FPersistentConnection::kInterruptReasonRepoInterrupt); });
  ASSERT_TRUE(eventually([&] { return !server().data(kNamespace, "/presence/me").isNull(); }));
  EXPECT_EQ(server().data(kNamespace, "/presence/me"), os::Value("offline"));
  EXPECT_TRUE(server().data(kNamespace, "/presence/info/last").isInteger());
  EXPECT_TRUE(server().data(kNamespace, "/presence/cancelled").isNull());
}

TEST_F(ProtocolTest, OnDisconnectOperationInFlightWhenTheConnectionDropsIsSentAgain) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  Status status;
  server().dropOnNextRequest("o", DatabaseServer::DropPoint::BeforeApply);
  onWorker([&] {
    conn->onDisconnectPutData("offline", FPath::pathWithString("/p"), status.callback());
  });
  ASSERT_TRUE(eventually([&] { return status.size() == 1; }, 1.0));
  EXPECT_EQ(status.copy(), std::vector<std::string>{"ok"});
  EXPECT_EQ(server().requestCount("o"), 2u);
  EXPECT_GE(repo->connectCount(), 2);
}

TEST_F(ProtocolTest, WriteDroppedBeforeItsAckIsSentAgainAndAppliedOnce) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  for (auto point :
       {DatabaseServer::DropPoint::BeforeApply, DatabaseServer::DropPoint::BeforeReply}) {
    SCOPED_TRACE(int(point));
    const std::string path = point == DatabaseServer::DropPoint::BeforeApply ? "/w1" : "/w2";
    Status status;
    server().dropOnNextRequest("p", point);
    onWorker([&] { conn->putData("v", path, std::nullopt, status.callback()); });
    ASSERT_TRUE(eventually([&] { return status.size() == 1; }, 1.0));
    EXPECT_EQ(status.copy(), std::vector<std::string>{"ok"});
    EXPECT_EQ(server().data(kNamespace, path), os::Value("v"));
    size_t applied = 0;
    for (const auto& w : server().appliedWrites())
      applied += w["p"].asString() == path.substr(1) ? 1 : 0;
    // Dropped before it was applied: applied exactly once, by the resend.
    if (point == DatabaseServer::DropPoint::BeforeApply) {
      EXPECT_EQ(applied, 1u);
    }
  }
}

TEST_F(ProtocolTest, SentTransactionFailsOnDisconnectButPlainWriteSurvives) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  Status tx, plain;
  server().setWithholdReplies(true);
  onWorker([&] {
    conn->putData("t", "/tx", std::string("some-hash"), tx.callback());
    conn->putData("p", "/plain", std::nullopt, plain.callback());
  });
  ASSERT_TRUE(eventually([&] { return server().requestCount("p") == 2; }));
  // Dropped with both replies still held back: they are never sent.
  server().dropConnections();
  ASSERT_TRUE(eventually([&] { return tx.size() == 1; }, 1.0));
  server().setWithholdReplies(false);
  ASSERT_TRUE(eventually([&] { return plain.size() == 1; }, 1.0));
  EXPECT_EQ(tx.copy(), std::vector<std::string>{"disconnect"});
  EXPECT_EQ(plain.copy(), std::vector<std::string>{"ok"});
}

TEST_F(ProtocolTest, AcknowledgementHeldForAListenReplyIsReleasedWhenTheConnectionDrops) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  // The listen's reply is held back; the write's acknowledgement arrives and
  // waits for it.
  server().setWithholdReplies(true, "q");
  Status listenStatus, write;
  onWorker([&] {
    conn->listen(listenQuery("/l"), std::nullopt, nullptr, listenStatus.listenCallback());
    conn->putData("v", "/w", std::nullopt, write.callback());
  });
  ASSERT_TRUE(eventually([&] { return server().data(kNamespace, "/w") == os::Value("v"); }));
  // The server has answered the write: the reply is on its way.
  const size_t messages = server().receivedMessages().size();
  onWorker([&] { conn->unlisten(listenQuery("/l"), std::nullopt); });
  ASSERT_TRUE(eventually([&] { return server().listens().empty(); }));
  EXPECT_GT(server().receivedMessages().size(), messages);
  EXPECT_EQ(write.size(), 0u);
  // Dropped with the listen reply still held (it is never sent); no listen
  // is restored, so no listen reply will ever release the acknowledgement.
  server().dropConnections();
  server().setWithholdReplies(false);
  ASSERT_TRUE(eventually([&] { return write.size() == 1; }, 1.0));
  EXPECT_EQ(write.copy(), std::vector<std::string>{"ok"});
  ASSERT_TRUE(eventually([&] { return isConnected() && repo->connectCount() == 2; }, 1.0));
  // Done with: never sent again.
  EXPECT_EQ(server().requestCount("p"), 1u);
  EXPECT_EQ(listenStatus.size(), 0u);
}

TEST_F(ProtocolTest, SilentServerIsDetectedByKeepAliveAndLeft) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  // Every reply the server owes has arrived (the connect statistics among
  // them): one arriving late, after the clock moved, would count as an
  // answer to the keep-alive. The keep-alive was armed when the socket
  // opened, before the handshake that made the client connected.
  Status roundTrip;
  onWorker([&] { conn->putData(0, "/before", std::nullopt, roundTrip.callback()); });
  ASSERT_TRUE(eventually([&] { return roundTrip.size() == 1; }));
  server().setSilent(true);
  // One interval: "0" and a ping go out; nothing comes back. The next
  // interval ends the connection; it had been up for more than 30 s, so the
  // reconnect is immediate.
  vt.advance(45);
  EXPECT_TRUE(isConnected());
  vt.advance(45);
  ASSERT_TRUE(eventually([&] { return repo->disconnectCount() >= 1; }));
  server().setSilent(false);
  ASSERT_TRUE(eventually([&] { return isConnected() && repo->connectCount() >= 2; }, 1.0));
  // While traffic flows, no keep-alive is sent.
  const size_t before = server().requests().size();
  Status status;
  for (int i = 0; i < 4; ++i) {
    onWorker([&] { conn->putData(i, "/tick", std::nullopt, status.callback()); });
    ASSERT_TRUE(eventually([&] { return status.size() == size_t(i + 1); }));
    vt.advance(30);
  }
  EXPECT_EQ(server().requests().size(), before + 4);
  EXPECT_TRUE(isConnected());
}

TEST_F(ProtocolTest, BackOffGrowsWhileTheServerIsAwayAndResetsOnSuccess) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  // The server goes away for good: attempts fail, and each is scheduled later
  // than the one before, up to the cap.
  const uint16_t port = server().port();
  db.server->stop();
  std::vector<double> bases;
  double lastWait = -1;
  for (int i = 0; i < 16; ++i) {
    // Each failed attempt schedules the next one (a new, jittered wait).
    double base = 0, wait = -1;
    ASSERT_TRUE(eventually([&] {
      worker->sync([&] {
        base = conn->retryHelper().currentRetryDelay();
        wait = conn->retryHelper().lastScheduledDelay();
      });
      return base > 0 && wait != lastWait;
    }));
    bases.push_back(base);
    lastWait = wait;
    EXPECT_LE(wait, base);
    EXPECT_GE(wait, 0.3 * base - 1e-9);
    vt.advance(wait);
  }
  EXPECT_NEAR(bases[0], 1.0, 1e-9);
  EXPECT_NEAR(bases[1], double(1.3f), 1e-6);
  EXPECT_NEAR(bases[2], double(1.3f) * double(1.3f), 1e-6);
  EXPECT_NEAR(bases.back(), 30.0, 1e-9);
  // Back again on the same port: the next attempt connects, and success
  // resets the back-off.
  DatabaseServer::Options options;
  options.port = port;
  db.server.reset();
  db.start(options);
  ASSERT_TRUE(eventually([&] { return isConnected(); }, 5.0));
  double base = -1;
  worker->sync([&] { base = conn->retryHelper().currentRetryDelay(); });
  EXPECT_GE(base, 0.0);
  // A server reset (host redirect) reconnects without delay.
  const int before = repo->connectCount();
  server().resetAllTo(db.host());
  ASSERT_TRUE(eventually([&] { return repo->connectCount() > before && isConnected(); }));
}

TEST_F(ProtocolTest, ServerFaultsResetTheConnectionWithoutLosingWrites) {
  struct Case {
    const char* name;
    std::function<void(DatabaseServer&)> fault;
  };
  std::vector<Case> cases = {
      {"oversized frame", [](auto& s) { s.sendOversizedFrame(uint64_t(1) << 40, 64); }},
      {"reserved bits", [](auto& s) { s.sendRawBytes(std::string("\xF1\x00", 2)); }},
  };
  db.start();
  connect({}, {}, 1 << 20);
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  int connects = repo->connectCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status;
    server().setWithholdReplies(true);
    onWorker([&] { conn->putData(c.name, "/faults/x", std::nullopt, status.callback()); });
    ASSERT_TRUE(
        eventually([&] { return server().data(kNamespace, "/faults/x") == os::Value(c.name); }));
    c.fault(server());
    ASSERT_TRUE(eventually([&] { return repo->connectCount() > connects; }, 1.0));
    connects = repo->connectCount();
    server().setWithholdReplies(false);
    ASSERT_TRUE(eventually([&] { return status.size() == 1; }, 1.0));
    EXPECT_EQ(status.copy(), std::vector<std::string>{"ok"});
  }
}

// Captures the database client's log lines while it lives.
struct DatabaseLogLines {
  std::mutex mu;
  std::vector<GULLoggerLine> lines;
  DatabaseLogLines() {
    GULLoggerReset();
    FIRLoggerResetForTesting();
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard<std::mutex> g(mu);
      if (line.service == kFIRLoggerDatabase) lines.push_back(line);
    });
  }
  ~DatabaseLogLines() {
    GULLoggerSetSink({});
    GULLoggerReset();
    FIRLoggerResetForTesting();
  }
  // The lines with this code so far.
  std::vector<GULLoggerLine> withCode(const std::string& code) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<GULLoggerLine> out;
    for (const auto& l : lines)
      if (l.code == code) out.push_back(l);
    return out;
  }
};

TEST_F(ProtocolTest, UnreadableServerMessagesAreDroppedAndTheConnectionKept) {
  struct Case {
    const char* name;
    std::function<void(DatabaseServer&)> send;
    const char* code;  // of the log line that reports it
    GULLoggerLevel level;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](auto& s) { s.sendRawText("{\"t\":\"d\",\"d\":"); }, "I-RDB082009",
       GULLoggerLevelWarning},
      {"count then garbage",
       [](auto& s) {
         s.sendRawText("2");
         s.sendRawText("{\"t\":");
         s.sendRawText("garbage");
       },
       "I-RDB082009", GULLoggerLevelWarning},
      {"digits then letters", [](auto& s) { s.sendRawText("12ab"); }, "I-RDB082009",
       GULLoggerLevelWarning},
      {"keep-alive", [](auto& s) { s.sendRawText("0"); }, "I-RDB082009", GULLoggerLevelWarning},
      {"five digits", [](auto& s) { s.sendRawText("12345"); }, "I-RDB082009",
       GULLoggerLevelWarning},
      // An unmasked binary frame of three bytes.
      {"binary frame",
       [](auto& s) {
         s.sendRawBytes(
             std::string("\x82\x03"
                         "abc",
                         5));
       },
       "I-RDB083017", GULLoggerLevelWarning},
      {"error without a request", [](auto& s) { s.sendServerError("internal trouble"); },
       "I-RDB034047", GULLoggerLevelError},
      // Pushes of a known kind whose contents the client cannot take.
      {"range merge with a key the client refuses",
       [](auto& s) {
         s.sendRawText(
             R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"s":"a","m":{"a/b":1}}]}}})");
       },
       "I-RDB034030", GULLoggerLevelWarning},
      {"range merge with an object as priority",
       [](auto& s) {
         s.sendRawText(
             R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"m":{".priority":{"x":1},"c":3}}]}}})");
       },
       "I-RDB034030", GULLoggerLevelWarning},
      {"range merge whose ranges are not objects",
       [](auto& s) { s.sendRawText(R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[5]}}})"); },
       "I-RDB034030", GULLoggerLevelWarning},
      {"range merge with a start that is no path",
       [](auto& s) {
         s.sendRawText(
             R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"s":7,"m":{"c":3}}]}}})");
       },
       "I-RDB034030", GULLoggerLevelWarning},
      {"range merge without a list of ranges",
       [](auto& s) { s.sendRawText(R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":{"m":1}}}})"); },
       "I-RDB034030", GULLoggerLevelWarning},
      {"data push whose path is no text",
       [](auto& s) { s.sendRawText(R"({"t":"d","d":{"a":"d","b":{"p":5,"d":1}}})"); },
       "I-RDB034030", GULLoggerLevelWarning},
      {"merge push that is no object",
       [](auto& s) { s.sendRawText(R"({"t":"d","d":{"a":"m","b":{"p":"/items","d":[1]}}})"); },
       "I-RDB034030", GULLoggerLevelWarning},
      {"push without a body", [](auto& s) { s.sendRawText(R"({"t":"d","d":{"a":"rm"}})"); },
       "I-RDB034030", GULLoggerLevelWarning},
      {"auth revocation without a status",
       [](auto& s) { s.sendRawText(R"({"t":"d","d":{"a":"ac","b":{"d":"why"}}})"); },
       "I-RDB034030", GULLoggerLevelWarning},
      {"listen revocation without a path",
       [](auto& s) { s.sendRawText(R"({"t":"d","d":{"a":"c","b":{"p":["x"]}}})"); },
       "I-RDB034030", GULLoggerLevelWarning},
  };
  DatabaseLogLines log;
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  Status onDisconnect;
  onWorker([&] {
    conn->onDisconnectPutData("gone", FPath::pathWithString("/presence"), onDisconnect.callback());
  });
  ASSERT_TRUE(eventually([&] { return onDisconnect.size() == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = log.withCode(c.code).size();
    c.send(server());
    ASSERT_TRUE(eventually([&] { return log.withCode(c.code).size() > logged; }));
    EXPECT_EQ(log.withCode(c.code).back().level, c.level);
    // Still the first connection: a write goes through on it.
    Status status;
    onWorker([&] { conn->putData(c.name, "/kept", std::nullopt, status.callback()); });
    ASSERT_TRUE(eventually([&] { return status.size() == 1; }));
    EXPECT_EQ(status.copy(), std::vector<std::string>{"ok"});
    EXPECT_EQ(server().totalConnections(), 1u);
    EXPECT_EQ(repo->disconnectCount(), 0);
    EXPECT_TRUE(server().data(kNamespace, "/presence").isNull());
  }
}

TEST_F(ProtocolTest, RequestThatCannotBeWrittenFailsItsOwnCompletionAndSendsNothing) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  const std::string bad = std::string("bad") + char(0xFF);
  Status put, merge, onDisconnect, listen, good;
  onWorker([&] {
    conn->putData(bad, "/x", std::nullopt, put.callback());
    conn->mergeData(os::Dictionary{{bad, 1}}, "/y", merge.callback());
    conn->onDisconnectPutData(bad, FPath::pathWithString("/z"), onDisconnect.callback());
    conn->listen(listenQuery("/l", os::Dictionary{{"sp", bad}}), 3, nullptr,
                 listen.listenCallback());
    conn->putData("fine", "/ok", std::nullopt, good.callback());
  });
  ASSERT_TRUE(eventually([&] { return good.size() == 1; }));
  for (Status* s : {&put, &merge, &onDisconnect, &listen})
    EXPECT_EQ(s->copy(), std::vector<std::string>{"invalid_request"});
  EXPECT_EQ(good.copy(), std::vector<std::string>{"ok"});
  for (const auto& m : server().receivedMessages()) EXPECT_FALSE(m.empty());
  EXPECT_EQ(server().requestCount("p"), 1u);
  EXPECT_EQ(server().requestCount("q"), 0u);
  // Failed for good: a new connection does not send them again.
  server().dropConnections();
  ASSERT_TRUE(eventually([&] { return repo->connectCount() == 2 && isConnected(); }, 1.0));
  Status after;
  onWorker([&] { conn->putData(2, "/after", std::nullopt, after.callback()); });
  ASSERT_TRUE(eventually([&] { return after.size() == 1; }));
  EXPECT_EQ(server().requestCount("p"), 2u);
  EXPECT_EQ(server().requestCount("o"), 0u);
}

TEST_F(ProtocolTest, MalformedReplyFailsOnlyItsRequest) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  Status a, b;
  server().garbleNextReply("m");
  onWorker([&] {
    conn->mergeData(os::Dictionary{{"k", 1}}, "/g", a.callback());
    conn->putData(2, "/h", std::nullopt, b.callback());
  });
  ASSERT_TRUE(eventually([&] { return a.size() == 1 && b.size() == 1; }));
  EXPECT_EQ(a.copy(), std::vector<std::string>{"server_error"});
  EXPECT_EQ(b.copy(), std::vector<std::string>{"ok"});
  EXPECT_EQ(repo->connectCount(), 1);
  EXPECT_TRUE(isConnected());
}

TEST_F(ProtocolTest, FramesSplitAtEveryByteAndLongMessagesInPieces) {
  db.start().setSplitEveryByte(true);
  // A value long enough to be sent in several pieces, with characters of
  // every UTF-8 length, surrogate pairs among them.
  std::string big;
  while (big.size() < 50000) big += "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  server().setData(kNamespace, "/big", big);
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  Status listenStatus, writeStatus;
  onWorker([&] {
    conn->listen(listenQuery("/big"), std::nullopt, nullptr, listenStatus.listenCallback());
  });
  // Byte by byte the push takes a six-figure number of writes: on a loaded
  // machine far longer than most waits here (real I/O only, nothing timed).
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return listenStatus.size() == 1; }, 240));
  ASSERT_EQ(repo->updatesCopy().size(), 1u);
  EXPECT_EQ(repo->updatesCopy()[0]["d"], os::Value(big));
  std::string back = big + "!";
  onWorker([&] { conn->putData(back, "/copy", std::nullopt, writeStatus.callback()); });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return writeStatus.size() == 1; }, 240));
  EXPECT_EQ(server().data(kNamespace, "/copy"), os::Value(back));
}

TEST_F(ProtocolTest, ListenRevokedByRulesAndRefused) {
  db.start().setData(kNamespace, "/open/a", 1);
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  Status first, second, denied;
  onWorker([&] {
    conn->listen(listenQuery("/open"), std::nullopt, nullptr, first.listenCallback());
    conn->listen(listenQuery("/open/a"), std::nullopt, nullptr, second.listenCallback());
  });
  ASSERT_TRUE(eventually([&] { return first.size() == 1 && second.size() == 1; }));
  server().setRule(kNamespace, "/open", DatabaseServer::Access::Deny, DatabaseServer::Access::Deny);
  ASSERT_TRUE(eventually([&] { return first.size() == 2 && second.size() == 2; }));
  EXPECT_EQ(first.copy()[1], "permission_denied");
  onWorker([&] { EXPECT_TRUE(conn->dumpListens().empty()); });
  onWorker([&] {
    conn->listen(listenQuery("/open/b"), std::nullopt, nullptr, denied.listenCallback());
  });
  ASSERT_TRUE(eventually([&] { return denied.size() == 1; }));
  EXPECT_EQ(denied.copy()[0], "permission_denied");
}

TEST_F(ProtocolTest, ServerKillKeepsTheClientOffline) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  server().killAll("over quota");
  ASSERT_TRUE(
      eventually([&] { return state() == FPersistentConnection::ConnectionStateDisconnected; }));
  onWorker([&] {
    conn->networkReachabilityChanged(true);
    conn->enteringForeground();
  });
  vt.advance(120);
  EXPECT_FALSE(os::dispatch::waitUntil([&] { return server().totalConnections() > 1; }, 0.2));
  onWorker([&] { EXPECT_TRUE(conn->isInterruptedForReason("server_kill")); });
  onWorker([&] { conn->resumeForReason("server_kill"); });
  ASSERT_TRUE(eventually([&] { return isConnected(); }, 1.0));
  // Statistics go with the first connection only.
  EXPECT_EQ(server().requestCount("s"), 1u);
}

TEST_F(ProtocolTest, WritesMadeOfflineAreSentInOrderAfterTheHandshake) {
  db.start();
  connect();
  Status status;
  onWorker([&] {
    // Before any connection: kept, then sent in index order.
    for (int i = 0; i < 5; ++i) conn->putData(i, "/seq", std::nullopt, status.callback());
  });
  ASSERT_TRUE(eventually([&] { return status.size() == 5; }));
  std::vector<int64_t> order;
  for (const auto& r : server().requests())
    if (r.action == "p") order.push_back(r.body["d"].asInt64());
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(server().data(kNamespace, "/seq"), os::Value(4));
}

// A backlog many times the outgoing limit (the most bytes that may wait for
// the socket before a peer counts as not reading): every write is delivered
// once, in order, over the one connection the client opened, and what waits
// to be sent stays within the limit; the stored writes are the rest.
class BacklogTest : public ProtocolTest {
 protected:
  static constexpr size_t kLimit = 4u * 1024 * 1024;
  static constexpr int kWrites = 24;
  static constexpr size_t kSize = 1024 * 1024;

  static os::Value payload(int i) {
    return os::Value(std::to_string(i) + ":" + std::string(kSize, char('a' + i % 26)));
  }

  void writeAll(Status& status) {
    onWorker([&] {
      for (int i = 0; i < kWrites; ++i)
        conn->putData(payload(i), "/big/" + std::to_string(i), std::nullopt, status.callback());
    });
  }

  void expectDeliveredOnceInOrder(Status& status) {
    // Real I/O of many megabytes (slow under the sanitizers): a generous cap.
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return status.size() == size_t(kWrites); }, 300));
    for (const auto& s : status.copy()) EXPECT_EQ(s, "ok");
    std::vector<std::string> order;
    for (const auto& r : server().requests())
      if (r.action == "p") order.push_back(r.body["p"].asString());
    std::vector<std::string> expected;
    for (int i = 0; i < kWrites; ++i) expected.push_back("/big/" + std::to_string(i));
    EXPECT_EQ(order, expected);
    EXPECT_EQ(server().requestCount("p"), size_t(kWrites));
    for (int i = 0; i < kWrites; i += 7)
      EXPECT_EQ(server().data(kNamespace, "/big/" + std::to_string(i)), payload(i)) << i;
    // No connection ended on the client's part.
    EXPECT_EQ(server().totalConnections(), 1u);
    EXPECT_EQ(repo->disconnectCount(), 0);
    EXPECT_TRUE(isConnected());
    const size_t most = FWebSocketConnection::mostBufferedForTesting();
    EXPECT_LE(most, kLimit);
    EXPECT_GE(most, kSize) << "the backlog did wait for the socket";
  }
};

TEST_F(BacklogTest, WritesMadeWhileTheHandshakeIsHeldAreAllDelivered) {
  db.start().setHoldHandshakes(true);
  FWebSocketConnection::mostBufferedForTesting(true);
  connect({}, {}, FSRFrameReader::kDefaultMaxMessageSize, kLimit);
  ASSERT_TRUE(eventually([&] { return server().heldHandshakes() == 1; }));
  Status status;
  writeAll(status);
  EXPECT_EQ(status.size(), 0u);
  server().setHoldHandshakes(false);
  expectDeliveredOnceInOrder(status);
}

TEST_F(BacklogTest, ABurstWhileConnectedIsAllDelivered) {
  db.start();
  FWebSocketConnection::mostBufferedForTesting(true);
  connect({}, {}, FSRFrameReader::kDefaultMaxMessageSize, kLimit);
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  Status status;
  writeAll(status);
  expectDeliveredOnceInOrder(status);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The process's memory: its resident size; under the address sanitizer, whose
// quarantine keeps freed memory resident for a while, the bytes allocated.
size_t memoryInUse() {
#ifdef MORVI_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
#endif
}

// A name lookup that never ends while the client keeps trying to connect for
// 100,000 virtual seconds (an attempt gives up after 30 s, the next follows
// the back-off): the host has one lookup thread all along, and neither the
// process's threads nor its memory grow.
TEST_F(ProtocolTest, AStalledResolverCostsOneThreadHoweverLongItHangs) {
  auto resolver = std::make_shared<morvi_test::HoldingResolver>(morvi_test::kDatabaseHost);
  db.start();
  connect({}, {}, FSRFrameReader::kDefaultMaxMessageSize, 0, resolver);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return resolver->inLookup() == 1; }, 20));
  // Each step runs what falls due and waits until every queue is idle.
  auto idle = [&](double seconds) {
    for (double t = 0; t < seconds; t += 10) vt.advance(10);
  };
  idle(1000);  // pools and caches reach their working size
  const size_t threadsBefore = threadCount(), memoryBefore = memoryInUse();
  const size_t attemptsBefore = tokens->forcedCopy().size();
  idle(100000);
  const size_t threadsAfter = threadCount(), memoryAfter = memoryInUse();
  const size_t attempts = tokens->forcedCopy().size() - attemptsBefore;
  const size_t lookupThreads = FSRStream::lookupThreadsForTesting();
  const int lookupsWhileStalled = resolver->lookups();
  resolver->release();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return resolver->inLookup() == 0; }, 20));

  RecordProperty("attempts", std::to_string(attempts));
  RecordProperty("threads", std::to_string(threadsBefore) + " -> " + std::to_string(threadsAfter));
  RecordProperty("memory", std::to_string(memoryBefore) + " -> " + std::to_string(memoryAfter));
  EXPECT_GT(attempts, 1000u) << "the client kept trying";
  EXPECT_EQ(lookupsWhileStalled, 1) << "one lookup, shared by every attempt";
  EXPECT_EQ(resolver->most(), 1);
  EXPECT_EQ(lookupThreads, 1u);
  EXPECT_LE(threadsAfter, threadsBefore + 2) << threadsBefore << " -> " << threadsAfter;
#ifdef MORVI_TEST_ASAN
  constexpr size_t kSlack = 1024 * 1024;
#else
  constexpr size_t kSlack = 4u * 1024 * 1024;  // resident pages come and go in larger steps
#endif
  EXPECT_LE(memoryAfter, memoryBefore + kSlack) << memoryBefore << " -> " << memoryAfter;
  // Once the lookup answers, the client connects.
  ASSERT_TRUE(eventually([&] { return isConnected(); }, 1.0));
}

TEST_F(ProtocolTest, RangeMergeAndDeveloperMessagePushes) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  os::Array ranges{os::Dictionary{{"s", "a"}, {"e", "c"}, {"m", os::Dictionary{{"b", 1}}}},
                   os::Dictionary{{"m", 2}}};
  server().pushToAll(
      os::Dictionary{{"a", "rm"}, {"b", os::Dictionary{{"p", "/r"}, {"d", ranges}}}});
  server().pushToAll(os::Dictionary{{"a", "sd"}, {"b", os::Dictionary{{"msg", "one\ntwo"}}}});
  server().pushToAll(
      os::Dictionary{{"a", "m"}, {"b", os::Dictionary{{"p", "/x"}, {"d", os::Dictionary{}}}}});
  server().pushToAll(os::Dictionary{{"a", "d"}, {"b", os::Dictionary{{"p", "/x"}}}});  // malformed
  server().pushToAll(
      os::Dictionary{{"a", "d"}, {"b", os::Dictionary{{"p", "/y"}, {"d", os::Dictionary{}}}}});
  ASSERT_TRUE(eventually([&] { return repo->updatesCopy().size() == 1; }));
  std::lock_guard<std::mutex> g(repo->mu);
  EXPECT_EQ(repo->rangeMerges, std::vector<size_t>{2});
  EXPECT_EQ(repo->updates[0]["p"].asString(), "/y");
}

}  // namespace

namespace {

// A token source whose answers the test gives by hand.
struct HeldTokens : FAuthTokenProvider {
  os::dispatch::QueuePtr worker;
  std::mutex mu;
  std::vector<FetchCallback> pending;
  explicit HeldTokens(os::dispatch::QueuePtr w) : worker(std::move(w)) {}
  void fetchTokenForcingRefresh(bool, FetchCallback callback) override {
    std::lock_guard<std::mutex> g(mu);
    pending.push_back(std::move(callback));
  }
  void listenForTokenChanges(TokenListener) override {}
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return pending.size();
  }
  void answer(size_t i, std::optional<std::string> token) {
    FetchCallback cb;
    {
      std::lock_guard<std::mutex> g(mu);
      cb = pending[i];
    }
    worker->async([cb, token] { cb(token, nullptr); });
  }
};

TEST(ProtocolStateTest, NoFetchBeforeOpenAndStaleTokenAnswersAreIgnored) {
  os::dispatch::VirtualTime vt;
  auto worker = os::dispatch::Queue::serial("RudivozeWorker");
  auto tokens = std::make_shared<HeldTokens>(worker);
  auto config = std::make_shared<FIRDatabaseConfig>("default", tokens);
  // Nothing listens here: a connection attempt would fail, never hang.
  net_test::RefusingPort refusing;
  auto info =
      std::make_shared<FRepoInfo>("127.0.0.1:" + std::to_string(refusing.port()), false, "ns");
  std::shared_ptr<FPersistentConnection> conn;
  worker->sync([&] { conn = FPersistentConnection::create(info, worker, config); });
  vt.advance(60);
  EXPECT_EQ(tokens->count(), 0u);  // never opened, never fetched

  worker->sync([&] { conn->open(); });
  vt.runUntilIdle();
  ASSERT_EQ(tokens->count(), 1u);
  // Interrupted and resumed while the fetch is out: a second fetch starts.
  worker->sync([&] {
    conn->interruptForReason(FPersistentConnection::kInterruptReasonRepoInterrupt);
    conn->resumeForReason(FPersistentConnection::kInterruptReasonRepoInterrupt);
  });
  vt.runUntilIdle();
  ASSERT_EQ(tokens->count(), 2u);
  // The first answer is ignored; the state still waits for the second.
  tokens->answer(0, std::string("stale"));
  vt.runUntilIdle();
  int state = -1;
  worker->sync([&] { state = conn->connectionState(); });
  EXPECT_EQ(state, FPersistentConnection::ConnectionStateGettingToken);
  tokens->answer(1, std::nullopt);
  vt.runUntilIdle();
  worker->sync([&] { state = conn->connectionState(); });
  EXPECT_NE(state, FPersistentConnection::ConnectionStateGettingToken);
  worker->sync([&] { conn.reset(); });
}

}  // namespace

TEST_F(ProtocolTest, LongLivedConnectionReconnectsAtOnceShortOneWaits) {
  db.start();
  connect();
  ASSERT_TRUE(eventually([&] { return isConnected(); }));
  struct Case {
    double uptime;
    bool immediate;
  };
  for (Case c : {Case{31, true}, Case{10, false}}) {
    SCOPED_TRACE(c.uptime);
    vt.advance(c.uptime);
    const int before = repo->disconnectCount();
    server().dropConnections();
    ASSERT_TRUE(eventually([&] { return repo->disconnectCount() > before; }));
    double wait = -1;
    worker->sync([&] { wait = conn->retryHelper().lastScheduledDelay(); });
    if (c.immediate)
      EXPECT_EQ(wait, 0.0);
    else
      EXPECT_GT(wait, 0.0);
    ASSERT_TRUE(eventually([&] { return isConnected(); }, 1.0));
  }
}
