/*
 * Runs the WebSocket client against a loopback database server over TLS and, for the opening
 * handshake, against a plain TCP peer with scripted answers. A test opens its connection through
 * Socket, whose Events object records the delegate calls under a mutex; the test thread polls that
 * record with waitUntil and then checks it. A connection refused while opening is expected to
 * report "fail", while one that ends after opening reports "close" with a code and a clean flag.
 * Fault tests therefore wait for the server's first message before they break anything.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "Rudivoze/Database/realtime/FSRWebSocket.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"

namespace {

using morvi_test::LoopbackDatabase;

// Records the socket's delegate calls, in order.
struct Events : FSRWebSocketDelegate {
  // Mutable so that the const queries can lock it too.
  mutable std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::string> messages;
  os::ErrorPtr error;
  // -1 means that no close was reported; 0 would not do, since a dropped connection is expected to
  // report 0.
  int closeCode = -1;
  std::string closeReason;
  bool wasClean = false;

  void add(std::string e) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(std::move(e));
  }
  void webSocketDidOpen(FSRWebSocket&) override { add("open"); }
  // Messages stay out of the log, which holds just "open", "fail" and "close"; tests wait for them
  // by count.
  void webSocketDidReceiveMessage(FSRWebSocket&, std::string m, bool) override {
    std::lock_guard<std::mutex> g(mu);
    messages.push_back(m);
  }
  // The error is stored before "fail" is logged, because a test reads it without the lock as soon
  // as has("fail") is true. The inner block lets go of the mutex first: add() locks it again, and
  // a std::mutex locked twice by one thread deadlocks.
  void webSocketDidFailWithError(FSRWebSocket&, const os::ErrorPtr& e) override {
    {
      std::lock_guard<std::mutex> g(mu);
      error = e;
    }
    add("fail");
  }
  // Same order as for a failure: code, reason and clean flag are in place before "close" appears
  // in the log and ended() turns true.
  void webSocketDidClose(FSRWebSocket&, int code, const std::string& reason, bool clean) override {
    {
      std::lock_guard<std::mutex> g(mu);
      closeCode = code;
      closeReason = reason;
      wasClean = clean;
    }
    add("close");
  }
  bool has(const std::string& e) const {
    std::lock_guard<std::mutex> g(mu);
    return std::find(log.begin(), log.end(), e) != log.end();
  }
  size_t messageCount() const {
    std::lock_guard<std::mutex> g(mu);
    return messages.size();
  }
  // Locks twice, once per has(). An event arriving in between does no harm, since log entries are
  // never removed.
  bool ended() const { return has("fail") || has("close"); }
};

// Opens its connection on construction. Members are destroyed in reverse order, so the reference
// to the socket is dropped before those to the queue and the recorder.
struct Socket {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  os::dispatch::QueuePtr queue = os::dispatch::Queue::serial("test.delegate");
  std::shared_ptr<FSRWebSocket> ws;

  explicit Socket(FSRURLRequest request) {
    ws = FSRWebSocket::create(std::move(request), std::nullopt, queue, std::string("morvi-test"));
    // The delegate is set before open(), so that no early event goes unrecorded.
    ws->setDelegate(events);
    ws->open();
  }
};

FSRURLRequest requestFor(const LoopbackDatabase& db, const char* host = morvi_test::kDatabaseHost) {
  FSRURLRequest r;
  r.url = db.url(host);
  // The server's certificate comes from the test's own authority, so the request has to name that
  // authority's file for verification to succeed.
  r.extraCAFile = db.ca->certificateFile();
  return r;
}

TEST(FSRWebSocketTest, OpensOverVerifiedTLSAndExchangesMessages) {
  LoopbackDatabase db;
  db.start();
  Socket s(requestFor(db));
  // The server speaks first: its greeting arrives before the client has sent anything.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->messageCount() >= 1; }, 20));
  EXPECT_TRUE(s.events->has("open"));
  os::Value handshake = os::JSON::parse(s.events->messages[0]);
  EXPECT_EQ(handshake["d"]["t"].asString(), "h");
  EXPECT_EQ(handshake["d"]["d"]["h"].asString(), db.host());

  // Request number 1 adds one to the counter "x". The reply has to carry the same number in "r",
  // and the server's own stats confirm that the message arrived once.
  s.ws->send(R"({"t":"d","d":{"r":1,"a":"s","b":{"c":{"x":1}}}})");
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->messageCount() >= 2; }, 20));
  os::Value reply = os::JSON::parse(s.events->messages[1]);
  EXPECT_EQ(reply["d"]["r"].asInt64(), 1);
  EXPECT_EQ(reply["d"]["b"]["s"].asString(), "ok");
  EXPECT_EQ(db.server->stats()["x"].asInt64(), 1);

  s.ws->close();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->ended(); }, 20));
  // ended() is true for a failure as well, so the two outcomes are told apart here.
  EXPECT_TRUE(s.events->has("close"));
  EXPECT_FALSE(s.events->has("fail"));
  EXPECT_EQ(s.ws->readyState(), FSRWebSocket::kClosed);
}

TEST(FSRWebSocketTest, RefusesWrongHostUntrustedAuthorityAndUnmatchedPins) {
  LoopbackDatabase db;
  // Issued by the same authority as the good certificate, so the host name is the one thing wrong
  // with it.
  auto wrongHost = db.ca->issue({"someone-else.db.test"}, "wrong", false);
  ASSERT_TRUE(wrongHost);
  struct Case {
    const char* name;
    bool wrongCertificate;
    bool trustAuthority;
    // No value means no pinning. An empty list is different: it asks for a pin and offers none
    // that could match, so the connection must be refused.
    std::optional<std::vector<os::Data>> pins;
    std::string domain;
    int64_t code;
  };
  std::vector<Case> cases = {
      {"certificate for another host", true, true, std::nullopt, "NSURLErrorDomain", -1202},
      {"authority not trusted", false, false, std::nullopt, "NSURLErrorDomain", -1202},
      {"pin does not match", false, true, std::vector<os::Data>{os::Data{1, 2, 3}},
       FSRWebSocket::kErrorDomain, 23556},
      {"empty pin list", false, true, std::vector<os::Data>{}, FSRWebSocket::kErrorDomain, 23556},
      // A matching pin does not excuse a certificate for another host.
      {"pinned but wrong host", true, true, std::vector<os::Data>{os::Data(wrongHost->der)},
       "NSURLErrorDomain", -1202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.start({}, c.wrongCertificate ? &*wrongHost : nullptr);
    FSRURLRequest request = requestFor(db);
    if (!c.trustAuthority) request.extraCAFile = db.directory + "/missing.crt";
    request.pinnedCertificates = c.pins;
    Socket s(request);
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->ended(); }, 20));
    // An assertion, not an expectation: error is null until a failure is recorded, and the lines
    // below dereference it.
    ASSERT_TRUE(s.events->has("fail"));
    EXPECT_FALSE(s.events->has("open"));
    EXPECT_FALSE(s.events->has("close"));
    EXPECT_EQ(s.events->error->domain, c.domain);
    EXPECT_EQ(s.events->error->code, c.code);
    // The refused client must not linger as an open connection on the server.
    EXPECT_EQ(db.server->openConnections(), 0u);
  }
}

TEST(FSRWebSocketTest, MatchingPinOpens) {
  LoopbackDatabase db;
  db.start();
  FSRURLRequest request = requestFor(db);
  // The first pin matches nothing and the second is the server's own certificate: one match in the
  // list is enough.
  request.pinnedCertificates = std::vector<os::Data>{os::Data{9, 9}, os::Data(db.leaf->der)};
  Socket s(request);
  // Waiting for either outcome lets a refused connection fail the test at once instead of after
  // the full timeout.
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return s.events->has("open") || s.events->ended(); }, 20));
  EXPECT_TRUE(s.events->has("open"));
}

// A plain TCP peer answering the opening handshake with a scripted response.
class ScriptedPeer {
 public:
  // `respond` gets the client's key and returns the response bytes.
  explicit ScriptedPeer(std::function<std::string(const std::string& key)> respond) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one; getsockname below reads
    // it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening starts before the thread does, so a client can connect even if accept has not been
    // reached yet.
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, respond] {
      // Fails when the destructor shuts the listening socket down before a client has come.
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      // TCP may deliver the request in pieces, so it reads on until the blank line that ends the
      // headers.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      std::string key;
      auto at = request.find("Sec-WebSocket-Key: ");
      // "Sec-WebSocket-Key: " is 19 characters long, and the key is 16 bytes in base64, which
      // makes 24. Without the header the key stays empty.
      if (at != std::string::npos) key = request.substr(at + 19, 24);
      std::string response = respond(key);
      (void)!write(c, response.data(), response.size());
      // Wait for the client to go.
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, and fd_ is closed only after the join, so
  // the thread never uses a closed descriptor. With a client connected the join lasts until that
  // client has gone, so the client has to end first.
  ~ScriptedPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

  // The accept value of the WebSocket standard: SHA-1 over the key and a fixed GUID, in base64.
  // The 20-byte digest becomes 28 characters; EVP_EncodeBlock also writes a NUL, which its return
  // value leaves out.
  static std::string acceptFor(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    char out[64];
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), d, sizeof d);
    return std::string(out, size_t(n));
  }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

TEST(FSRWebSocketTest, HandshakeResponseChecks) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> respond;
    int64_t code;  // 0 = opens
  };
  // `extra` has to hold whole header lines, each with its own line end, because the blank line
  // that closes the headers comes right after it.
  auto upgrade = [](const std::string& accept, const std::string& extra = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n" + extra + "\r\n";
  };
  // An answer with a status other than 101 is expected to give 2132, and a 101 whose headers are
  // wrong 2133. The cases with a missing or extra header still send the right accept value, so
  // that header alone decides.
  std::vector<Case> cases = {
      {"valid", [&](const std::string& k) { return upgrade(ScriptedPeer::acceptFor(k)); }, 0},
      {"connection token among others",
       [&](const std::string& k) {
         // Header names and the upgrade value differ in case from the usual spelling, and Upgrade
         // is the second token in its list; the client has to accept all of it.
         return "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
                "sec-websocket-accept: " +
                ScriptedPeer::acceptFor(k) + "\r\n\r\n";
       },
       0},
      {"not found",
       [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\n\r\n"); }, 2132},
      {"plain 200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
       2132},
      {"redirect",
       [](const std::string&) { return std::string("HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n"); },
       2132},
      {"wrong accept", [&](const std::string&) { return upgrade("AAAAAAAAAAAAAAAAAAAAAAAAAAA="); },
       2133},
      {"no upgrade header",
       [&](const std::string& k) {
         return "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                ScriptedPeer::acceptFor(k) + "\r\n\r\n";
       },
       2133},
      {"no connection header",
       [&](const std::string& k) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                ScriptedPeer::acceptFor(k) + "\r\n\r\n";
       },
       2133},
      {"unrequested protocol",
       [&](const std::string& k) {
         return upgrade(ScriptedPeer::acceptFor(k), "Sec-WebSocket-Protocol: chat\r\n");
       },
       2133},
  };
  // The keys are inserted on the peer's thread and counted on the test thread.
  std::mutex keysLock;
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the socket, so it is destroyed after it: the peer's destructor waits for the
    // client to go.
    ScriptedPeer peer([&](const std::string& key) {
      {
        std::lock_guard<std::mutex> g(keysLock);
        EXPECT_EQ(key.size(), 24u);
        keys.insert(key);
      }
      return c.respond(key);
    });
    FSRURLRequest request;
    request.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/.ws";
    Socket s(request);
    ASSERT_TRUE(
        os::dispatch::waitUntil([&] { return s.events->has("open") || s.events->ended(); }, 20));
    if (c.code == 0) {
      EXPECT_TRUE(s.events->has("open"));
      s.ws->close();
    } else {
      ASSERT_TRUE(s.events->has("fail"));
      EXPECT_EQ(s.events->error->code, c.code);
    }
    // True at once for a refused handshake; in the cases that opened it waits for the close()
    // above to finish.
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->ended(); }, 20));
  }
  // A fresh handshake key on every connection.
  std::lock_guard<std::mutex> g(keysLock);
  EXPECT_EQ(keys.size(), cases.size());
}

TEST(FSRWebSocketTest, ServerFaultsEndTheSocketCleanly) {
  LoopbackDatabase db;
  struct Case {
    const char* name;
    std::function<void(services::DatabaseServer&)> fault;
    int closeCode;
    bool clean;
  };
  // 0xF1 sets all three reserved bits on a text frame. C0 AF is an overlong form of '/', which
  // UTF-8 forbids. In the close frames 03 ED is 1005, a code that must not be sent, and 03 E8 is
  // 1000. A one-byte close payload is too short for the two-byte code, and FF is no valid reason
  // text.
  std::vector<Case> cases = {
      // Announces far more than the cap; only a few bytes are ever sent.
      {"oversized frame", [](auto& s) { s.sendOversizedFrame(uint64_t(1) << 40, 16); }, 1009, true},
      {"reserved bits", [](auto& s) { s.sendRawBytes(std::string("\xF1\x00", 2)); }, 1002, true},
      {"invalid UTF-8", [](auto& s) { s.sendRawBytes(std::string("\x81\x02\xC0\xAF", 4)); }, 1007,
       true},
      {"bad close code", [](auto& s) { s.sendRawBytes(std::string("\x88\x02\x03\xED", 4)); }, 1002,
       true},
      {"server closes", [](auto& s) { s.sendRawBytes(std::string("\x88\x02\x03\xE8", 4)); }, 1000,
       true},
      {"one-byte close", [](auto& s) { s.sendRawBytes(std::string("\x88\x01\x03", 3)); }, 1002,
       true},
      {"close reason not UTF-8",
       [](auto& s) { s.sendRawBytes(std::string("\x88\x03\x03\xE8\xFF", 5)); }, 1002, true},
      {"connection dropped", [](auto& s) { s.dropConnections(); }, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.start();
    FSRURLRequest request = requestFor(db);
    // A cap of 2^20 bytes, far below the 2^40 that the oversized frame announces.
    request.maxMessageSize = 1 << 20;
    Socket s(request);
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->messageCount() >= 1; }, 20));
    c.fault(*db.server);
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->ended(); }, 20));
    // Once open, even a protocol error ends in "close", never "fail".
    EXPECT_TRUE(s.events->has("close"));
    EXPECT_FALSE(s.events->has("fail"));
    EXPECT_EQ(s.events->closeCode, c.closeCode);
    EXPECT_EQ(s.events->wasClean, c.clean);
    if (!c.clean) {
      EXPECT_EQ(s.events->closeReason, "Stream end encountered");
    }
  }
}

TEST(FSRWebSocketTest, CloseCodesTheServerMayAndMayNotSend) {
  LoopbackDatabase db;
  struct Case {
    int code;
    bool valid;
  };
  // 1005, 1006 and 1015 are reserved for local use and may not appear in a close frame; 999 and
  // 5000 lie just outside the range 1000 to 4999. The client has to report 1002 for these instead
  // of the code received.
  for (Case c :
       {Case{1000, true}, Case{1011, true}, Case{3000, true}, Case{4999, true}, Case{1005, false},
        Case{1006, false}, Case{1015, false}, Case{999, false}, Case{5000, false}}) {
    SCOPED_TRACE(c.code);
    db.start();
    Socket s(requestFor(db));
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->messageCount() >= 1; }, 20));
    std::string frame("\x88\x02", 2);
    // The code goes out high byte first: 4999 is 0x1387, sent as 13 87.
    frame.push_back(char(c.code >> 8));
    frame.push_back(char(c.code & 0xFF));
    db.server->sendRawBytes(frame);
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->ended(); }, 20));
    EXPECT_EQ(s.events->closeCode, c.valid ? c.code : 1002);
  }
}

TEST(FSRWebSocketTest, FramesSplitAtEveryByteArriveWhole) {
  LoopbackDatabase db;
  // Set before the client connects, so the setting is already in force for the greeting.
  db.start().setSplitEveryByte(true);
  Socket s(requestFor(db));
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->messageCount() >= 1; }, 20));
  // Holds a three-byte and a four-byte character, so splits fall inside characters; the 300
  // letters push the length past 125, so they fall inside an extended length as well.
  std::string text =
      "{\"t\":\"d\",\"d\":{\"a\":\"sd\",\"b\":{\"msg\":\"\xE2\x82\xAC\xF0\x9F\x98\x80" +
      std::string(300, 'x') + "\"}}}";
  db.server->sendRawText(text);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->messageCount() >= 2; }, 20));
  EXPECT_EQ(s.events->messages[1], text);
  EXPECT_EQ(os::JSON::parse(s.events->messages[0])["d"]["t"].asString(), "h");
}

// Messages go out on the sender's thread while nothing else waits; a peer
// that has gone must end the socket there too, never the process (a write
// to a closed connection raises SIGPIPE unless the writer keeps it off).
// Whether a write meets the closed connection before the network thread has
// seen the end is a race, hence many rounds of large messages.
TEST(FSRWebSocketTest, WritingOnAfterThePeerWentEndsTheSocketNotTheProcess) {
  LoopbackDatabase db;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    db.start();
    Socket s(requestFor(db));
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return s.events->messageCount() >= 1; }, 20));
    db.server->dropConnections();
    // Keeps sending from a queue of its own until the socket has ended, a
    // few batches ahead of the socket at most.
    auto writer = os::dispatch::Queue::serial("test.writer");
    std::atomic<bool> finished{false}, stop{false};
    std::atomic<int> inFlight{0};
    // A plain int will do, because only pump touches it, and pump runs on the serial writer queue
    // alone.
    int batches = 0;
    // Each run does at most one batch and then queues itself again. The batch limit keeps the test
    // from sending without end if the socket never reports its end.
    std::function<void()> pump = [&] {
      if (stop || s.events->ended() || batches > 2000) {
        finished = true;
        return;
      }
      // A batch is 16 messages of 16 KiB, 256 KiB in all, so at most four batches, 1 MiB, are
      // counted as in flight.
      if (inFlight < 4) {
        ++batches;
        ++inFlight;
        for (int i = 0; i < 16; ++i) s.ws->send(std::string(16 * 1024, 'x'));
        // Runs after the blocks already waiting on the delegate queue, so a backlog there holds
        // back the next batch.
        s.queue->async([&] { --inFlight; });
      }
      writer->async([&] { pump(); });
    };
    writer->async([&] { pump(); });
    const bool ended = os::dispatch::waitUntil([&] { return finished.load(); }, 20);
    stop = true;
    // finished is set while pump is still running, so this waits for it to return. The next line
    // does the same for the blocks that lower inFlight; both refer to locals of this round.
    writer->sync([] {});
    s.queue->sync([] {});
    ASSERT_TRUE(ended);
    // The batch limit sets finished too, so the socket's own end is checked separately.
    EXPECT_TRUE(s.events->ended());
    EXPECT_TRUE(
        os::dispatch::waitUntil([&] { return s.ws->readyState() == FSRWebSocket::kClosed; }, 20));
  }
}

}  // namespace
