// The websocket session and the connection envelope against the loopback
// database server (and, for a peer that never answers, a bare listening
// socket), with the dispatch clock virtual.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "Rudivoze/Database/realtime/FConnection.h"
#include "Rudivoze/Database/realtime/FSRLookups.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"
#include "tests/os/net/NetTestSupport.h"

namespace {

using morvi_test::kNamespace;
using morvi_test::LoopbackDatabase;

struct SessionEvents : FWebSocketDelegate {
  std::mutex mu;
  std::vector<std::optional<os::Value>> messages;
  int disconnects = 0;
  bool wasEverConnected = true;
  void onMessage(FWebSocketConnection&, std::optional<os::Value>&& m) override {
    std::lock_guard<std::mutex> g(mu);
    messages.push_back(std::move(m));
  }
  void onDisconnect(FWebSocketConnection&, bool ever) override {
    std::lock_guard<std::mutex> g(mu);
    ++disconnects;
    wasEverConnected = ever;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return messages.size();
  }
  // What a wait that timed out saw, for its failure line.
  std::string describe() {
    std::lock_guard<std::mutex> g(mu);
    return "messages " + std::to_string(messages.size()) + ", disconnects " +
           std::to_string(disconnects) + (wasEverConnected ? " (had connected)" : "");
  }
};

class SessionTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime vt;
  LoopbackDatabase db;
  os::dispatch::QueuePtr worker = os::dispatch::Queue::serial("RudivozeWorker");
  std::shared_ptr<SessionEvents> events = std::make_shared<SessionEvents>();
  std::shared_ptr<FWebSocketConnection> session;

  void TearDown() override {
    worker->sync([&] {
      if (session) session->close();
      session.reset();
    });
    FWebSocketTransportOptions::setCurrent({});
  }

  size_t maxMessageSize = FSRFrameReader::kDefaultMaxMessageSize;

  void open(std::shared_ptr<FRepoInfo> info) {
    FWebSocketTransportOptions transport;
    transport.extraCAFile = db.ca->certificateFile();
    transport.maxMessageSize = maxMessageSize;
    FWebSocketTransportOptions::setCurrent(transport);
    worker->sync([&] {
      session = FWebSocketConnection::create(info, worker, std::nullopt);
      session->setDelegate(events);
      session->open();
    });
  }
  void openToServer() {
    db.start();
    auto info = std::make_shared<FRepoInfo>(db.host(), true, kNamespace);
    info->clearInternalHostCache();
    open(info);
    // A loaded machine may take long over the lookup, the TLS handshake and
    // the upgrade; the wait ends as soon as the handshake is in.
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return events->count() >= 1; }, 60))
        << "no handshake: " << describe();
  }
  std::string describe() {
    return events->describe() + "; server: " + std::to_string(db.server->totalConnections()) +
           " connections, " + std::to_string(db.server->openConnections()) + " open, " +
           std::to_string(db.server->receivedMessages().size()) + " messages received; " +
           std::to_string(FSRLookups::shared().running()) + " lookups under way";
  }
};

os::Value requestWith(const std::string& text) {
  return os::Value(os::Dictionary{
      {"t", "d"},
      {"d", os::Dictionary{
                {"r", 1}, {"a", "s"}, {"b", os::Dictionary{{"c", os::Dictionary{{"k", text}}}}}}}});
}

// A request whose JSON text is exactly `units` characters (all ASCII).
os::Value requestOfLength(size_t units) {
  size_t base = os::JSON::write(requestWith("")).size();
  return requestWith(std::string(units - base, 'x'));
}

// A request whose JSON text has `pair` (two UTF-16 units) starting at unit
// `at`, so that it straddles the boundary after unit `at` + 1.
os::Value requestWithPairAt(size_t at, const std::string& pair) {
  std::string json = os::JSON::write(requestWith(pair));
  size_t offset = json.find(pair);
  return requestWith(std::string(at - offset, 'x') + pair + "tail");
}

TEST_F(SessionTest, LongPayloadsAreSentInPiecesThatNeverCutACharacter) {
  ASSERT_NO_FATAL_FAILURE(openToServer());
  const std::string emoji = "\xF0\x9F\x98\x80";  // a surrogate pair in UTF-16
  struct Case {
    const char* name;
    os::Value message;
    size_t pieces;
  };
  std::vector<Case> cases = {
      {"exactly 16384", requestOfLength(16384), 1},
      {"16385", requestOfLength(16385), 2},
      // The pair would straddle the boundary: the first piece stops before it.
      {"pair at the boundary", requestWithPairAt(16383, emoji), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = db.server->receivedMessages().size();
    worker->sync([&] { session->send(c.message); });
    const size_t expected = c.pieces == 1 ? 1 : c.pieces + 1;
    ASSERT_TRUE(os::dispatch::waitUntil(
        [&] { return db.server->receivedMessages().size() >= before + expected; }, 20));
    auto got = db.server->receivedMessages();
    std::vector<std::string> mine(got.begin() + long(before), got.end());
    ASSERT_EQ(mine.size(), expected);
    std::string joined;
    if (c.pieces > 1) {
      EXPECT_EQ(mine[0], std::to_string(c.pieces));
      for (size_t i = 1; i < mine.size(); ++i) joined += mine[i];
    } else {
      joined = mine[0];
    }
    EXPECT_EQ(joined, os::JSON::write(c.message));
    // Every piece arrived as valid text (the server would have refused
    // anything else), and the server read the whole request.
  }
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return db.server->requestCount("s") == 3; }, 20));
  // The first piece of the last case ends right before the pair.
  auto got = db.server->receivedMessages();
  const std::string& firstPiece = got[got.size() - 2];
  EXPECT_EQ(firstPiece.size(), 16383u);
  EXPECT_EQ(got.back().substr(0, 4), emoji);
}

TEST_F(SessionTest, IncomingCountsAndPieces) {
  ASSERT_NO_FATAL_FAILURE(openToServer());
  const std::string whole = R"({"t":"d","d":{"a":"sd","b":{"msg":"hi"}}})";
  db.server->sendRawText("3");
  db.server->sendRawText(whole.substr(0, 10));
  db.server->sendRawText(whole.substr(10, 10));
  db.server->sendRawText(whole.substr(20));
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return events->count() >= 2; }, 20)) << describe();
  // "0", "-1" and a 5-digit text are whole payloads (none of them JSON).
  for (const char* text : {"0", "-1", "12345"}) db.server->sendRawText(text);
  db.server->sendRawText(whole);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return events->count() >= 6; }, 20)) << describe();
  std::lock_guard<std::mutex> g(events->mu);
  ASSERT_TRUE(events->messages[1].has_value());
  EXPECT_EQ(os::JSON::write(*events->messages[1]), os::JSON::write(os::JSON::parse(whole)));
  EXPECT_FALSE(events->messages[2].has_value());
  EXPECT_FALSE(events->messages[3].has_value());
  EXPECT_FALSE(events->messages[4].has_value());
  EXPECT_TRUE(events->messages[5].has_value());
}

TEST_F(SessionTest, ReassembledPayloadIsCappedLikeAMessage) {
  maxMessageSize = 1000;
  ASSERT_NO_FATAL_FAILURE(openToServer());
  db.server->sendRawText("3");
  for (int i = 0; i < 3; ++i) db.server->sendRawText(std::string(600, 'x'));
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] {
        std::lock_guard<std::mutex> g(events->mu);
        return events->disconnects == 1;
      },
      20));
  std::lock_guard<std::mutex> g(events->mu);
  EXPECT_EQ(events->messages.size(), 1u);  // the handshake only
  EXPECT_TRUE(events->wasEverConnected);
}

TEST_F(SessionTest, ClosedByOwnerReportsNothing) {
  ASSERT_NO_FATAL_FAILURE(openToServer());
  worker->sync([&] { session->close(); });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return db.server->openConnections() == 0; }, 20));
  vt.advance(100);
  std::lock_guard<std::mutex> g(events->mu);
  EXPECT_EQ(events->disconnects, 0);
}

TEST_F(SessionTest, WebsocketThatNeverOpensIsClosedAfterThirtySeconds) {
  // Listens but never accepts: connects, then hears nothing.
  net_test::ListeningPort peer;
  open(std::make_shared<FRepoInfo>("127.0.0.1:" + std::to_string(peer.port()), false, kNamespace));
  vt.advance(29);
  {
    std::lock_guard<std::mutex> g(events->mu);
    EXPECT_EQ(events->disconnects, 0);
  }
  vt.advance(1);
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] {
        std::lock_guard<std::mutex> g(events->mu);
        return events->disconnects == 1;
      },
      20));
  std::lock_guard<std::mutex> g(events->mu);
  EXPECT_FALSE(events->wasEverConnected);
}

struct EnvelopeEvents : FConnectionDelegate {
  std::mutex mu;
  int ready = 0;
  std::vector<int> disconnects;
  void onReady(FConnection&, double, const std::string&) override {
    std::lock_guard<std::mutex> g(mu);
    ++ready;
  }
  void onDataMessage(FConnection&, os::Value&&) override {}
  void onDisconnect(FConnection&, FDisconnectReason reason) override {
    std::lock_guard<std::mutex> g(mu);
    disconnects.push_back(reason);
  }
  void onKill(FConnection&, const std::string&) override {}
};

TEST_F(SessionTest, EnvelopeFailureBeforeOpeningForgetsTheCachedHost) {
  net_test::RefusingPort closedPort;  // bound, not listening: connections are refused
  const std::string host = "127.0.0.1:" + std::to_string(closedPort.port());
  auto info = std::make_shared<FRepoInfo>(host, false, kNamespace);
  info->setInternalHost("morvi-other.db.test:" + std::to_string(closedPort.port()));
  auto delegate = std::make_shared<EnvelopeEvents>();
  std::shared_ptr<FConnection> connection;
  worker->sync([&] {
    connection = FConnection::create(info, worker, std::nullopt);
    connection->setDelegate(delegate);
    // Nothing may be sent before the handshake.
    EXPECT_THROW(connection->sendRequest(os::Dictionary{}, false), os::Exception);
    connection->open();
  });
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] {
        std::lock_guard<std::mutex> g(delegate->mu);
        return !delegate->disconnects.empty();
      },
      20));
  worker->sync([&] {
    connection->close();  // already closed: reports nothing again
    connection.reset();
  });
  std::lock_guard<std::mutex> g(delegate->mu);
  EXPECT_EQ(delegate->disconnects, std::vector<int>{DISCONNECT_REASON_OTHER});
  EXPECT_EQ(delegate->ready, 0);
  EXPECT_EQ(info->internalHost(), host);
}

}  // namespace
