/*
 * Carries a connection from accept to close. Each session goes through the TLS handshake if there
 * is one, the HTTP request and the websocket upgrade, then loops in read(), which passes text
 * through handleText() and handleRequest() to an endpoint. Output travels through post() into a
 * queue that writeNext() empties one write at a time on the I/O thread. Messages are handled under
 * the state's mutex, which is recursive because handlers reach functions that lock it again.
 * Callbacks hold a shared pointer, so a session outlives its pending operations.
 */
#include "services/database/DatabaseSession.h"

#include <cctype>
#include <cstdlib>

#include "os/foundation/JSON.h"
#include "services/database/DatabaseMessages.h"

namespace services {

// The longest matching prefix decides, and without a match access is allowed. With reads denied at
// "/" and allowed at "/a", the path "/a/b" is readable because one segment beats none.
bool DatabaseServer::State::allowed(const std::string& ns, const dbserver::Segments& path,
                                    bool write, bool authed) const {
  const Rule* best = nullptr;
  for (const auto& r : rules)
    if (r.ns == ns && dbserver::isPrefix(r.prefix, path) &&
        (!best || r.prefix.size() >= best->prefix.size()))
      best = &r;
  if (!best) return true;
  Access a = write ? best->write : best->read;
  return a == Access::Allow || (a == Access::Authenticated && authed);
}

void DatabaseServer::State::accept() {
  acceptor->async_accept([this](dbserver::beast::error_code ec, dbserver::tcp::socket socket) {
    // An error ends the accept loop, since only a successful accept arms the next one.
    if (ec) return;
    // Replies go out at once (no waiting for the client's delayed ACK).
    dbserver::beast::error_code ignored;
    socket.set_option(dbserver::tcp::no_delay(true), ignored);
    // The session must already belong to a shared pointer when start() runs, because start() calls
    // shared_from_this().
    auto session = std::make_shared<dbserver::Session>(this, std::move(socket));
    {
      std::lock_guard<std::recursive_mutex> g(mu);
      session->id = nextConnection++;
      ++total;
      sessions.push_back(session);
    }
    session->start();
    accept();
  });
}

namespace dbserver {

namespace net = boost::asio;
namespace http = beast::http;

// Fills exactly one of tls and plain, depending on whether the server has a certificate; start()
// chooses its path by that.
Session::Session(DatabaseServer::State* st, tcp::socket socket) : st(st) {
  if (st->sslContext)
    tls.emplace(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)),
                                                     *st->sslContext));
  else
    plain.emplace(beast::tcp_stream(std::move(socket)));
}

void Session::start() {
  auto self = shared_from_this();
  if (tls) {
    tls->next_layer().async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return self->ended_(false);
      self->readRequest();
    });
  } else {
    readRequest();
  }
}

void Session::readRequest() {
  auto self = shared_from_this();
  withWs([&](auto& ws) {
    http::async_read(ws.next_layer(), buffer, request, [self](beast::error_code ec, size_t) {
      if (ec) return self->ended_(false);
      self->acceptUpgrade();
    });
  });
}

void Session::acceptUpgrade() {
  if (!websocket::is_upgrade(request)) return answerPlainRequest();
  auto self = shared_from_this();
  withWs([&](auto& ws) {
    // A message over this limit makes the read fail, which ends the connection.
    ws.read_message_max(st->options.maxMessageSize);
    // Each message goes out as a single frame, whatever its size.
    ws.auto_fragment(false);
    ws.async_accept(request, [self](beast::error_code ec) {
      if (ec) return self->ended_(false);
      self->opened();
    });
  });
}

// Handles one message, then arms the next read, so requests of a connection are processed strictly
// in order. A silenced session arms no further read.
void Session::read() {
  auto self = shared_from_this();
  withWs([&](auto& ws) {
    ws.async_read(buffer, [self](beast::error_code ec, size_t) {
      if (ec) return self->ended_(true);
      std::string text = beast::buffers_to_string(self->buffer.data());
      // The buffer must be emptied, or the next message would be appended to this one.
      self->buffer.consume(self->buffer.size());
      bool silent;
      {
        std::lock_guard<std::recursive_mutex> g(self->st->mu);
        silent = self->silenced;
        if (!silent) {
          self->st->received.push_back(text);
          if (self->st->received.size() > 1000) self->st->received.pop_front();
          self->handleText(text);
        }
      }
      if (!silent) self->read();
    });
  });
}

void Session::post(Out o) {
  auto self = shared_from_this();
  auto queueOut = [self, o = std::move(o)]() mutable {
    // Checked when the queued work runs, not when post() was called, so output posted just before
    // silencing may be discarded too. A drop still gets through.
    if (self->silenced && o.kind != Out::Drop) return;
    if (o.kind == Out::Text && self->st->split) {
      // The websocket stream writes its own frames, so splitting one needs a frame built here and
      // sent below that stream.
      o.kind = Out::Raw;
      o.bytes = textFrame(o.bytes);
    }
    self->out.push_back(std::move(o));
    // If a write is under way, its completion picks up the new entry; starting a second would
    // overlap the two.
    if (!self->writing) self->writeNext();
  };
  // On the I/O thread (a reply to what it just read) the write starts at
  // once, not after the next read is armed; asynchronous operations never
  // complete inside the call that starts them.
  if (st->ioc.get_executor().running_in_this_thread())
    queueOut();
  else
    net::post(st->ioc, std::move(queueOut));
}

// The front entry stays queued until its write completes, because the write's buffer points into
// it.
void Session::writeNext() {
  if (out.empty()) {
    writing = false;
    return;
  }
  writing = true;
  Out& o = out.front();
  auto self = shared_from_this();
  // A drop takes effect when it reaches the front: entries before it have been written, and those
  // after it are thrown away.
  if (o.kind == Out::Drop) {
    out.clear();
    writing = false;
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    return;
  }
  auto done = [self](beast::error_code ec, size_t n) {
    if (ec) {
      self->out.clear();
      self->writing = false;
      return;
    }
    Out& front = self->out.front();
    // Raw bytes may need several writes. In split mode a 3-byte entry is written at offsets 0, 1
    // and 2, and is removed only when the offset reaches 3.
    if (front.kind == Out::Raw) {
      front.offset += n;
      if (front.offset < front.bytes.size()) return self->writeNext();
    }
    self->out.pop_front();
    self->writeNext();
  };
  if (o.kind == Out::Text) {
    withWs([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(o.bytes), done);
    });
  } else {
    size_t chunk = st->split ? 1 : o.bytes.size() - o.offset;
    withWs([&](auto& ws) {
      net::async_write(ws.next_layer(), net::buffer(o.bytes.data() + o.offset, chunk), done);
    });
  }
}

// The cancelled read completes with an error, which ended_() ignores for a silenced session, so
// the socket stays open and the client sees a connection that has gone quiet.
void Session::silence() {
  auto self = shared_from_this();
  net::post(st->ioc, [self] {
    beast::error_code ec;
    self->socket().cancel(ec);
  });
}

void Session::opened() {
  std::string target(request.target());
  std::string host(request[http::field::host]);
  std::lock_guard<std::recursive_mutex> g(st->mu);
  open = true;
  auto q = target.find('?');
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    size_t i = 0;
    // Walks the "&"-separated pairs: "v=5&ns=demo" gives "v=5", then "ns=demo", and ns becomes
    // "demo". If ns appears twice the last one wins, and nothing is percent-decoded.
    while (i < query.size()) {
      size_t j = query.find('&', i);
      if (j == std::string::npos) j = query.size();
      std::string kv = query.substr(i, j - i);
      if (kv.rfind("ns=", 0) == 0) ns = kv.substr(3);
      i = j + 1;
    }
  }
  if (ns.empty()) {
    // Without a namespace the first label of the host names the database.
    ns = host.substr(0, host.find('.'));
  }
  // The comparison covers the whole Host header, including any port. A redirected client is never
  // read from, as this returns before read().
  if (!st->redirectHost.empty() && host != st->redirectHost) {
    sendText(envelope("c", os::Dictionary{{"t", "r"}, {"d", st->redirectHost}}));
    drop();
    return;
  }
  if (st->silent) {
    silenced = true;
    silence();
    return;
  }
  if (st->holdHandshakes)
    st->handshakesHeld.push_back(weak_from_this());
  else
    sendHandshake();
  // Reading starts even while the handshake is held, so a client that leaves in the meantime is
  // noticed.
  read();
}

void Session::sendHandshake() {
  std::string host(request[http::field::host]);
  std::string named = st->options.handshakeHost.empty() ? host : st->options.handshakeHost;
  sendText(
      envelope("c", os::Dictionary{{"t", "h"},
                                   {"d", os::Dictionary{{"ts", nowMillis()},
                                                        {"v", "5"},
                                                        {"h", named},
                                                        {"s", "session-" + std::to_string(id)}}}}));
}

// Safe to reach more than once, since only the first call that gets past the checks does the work.
// The session leaves the list before its on-disconnect operations run, so code walking the
// sessions no longer finds it.
void Session::ended_(bool wasOpen) {
  std::lock_guard<std::recursive_mutex> g(st->mu);
  if (ended) return;
  if (silenced && wasOpen) return;  // reading was cancelled on purpose
  ended = true;
  std::erase_if(st->sessions, [this](const auto& s) { return s.get() == this; });
  runOnDisconnect();
  beast::error_code ec;
  socket().close(ec);
}

// Joins messages sent in pieces: "2" announces two parts, which are appended to partial and
// handled as one text. While parts are expected, a piece such as "12" counts as data, not as a new
// count.
void Session::handleText(const std::string& text) {
  if (expectParts > 0) {
    partial += text;
    if (--expectParts > 0) return;
    std::string whole;
    whole.swap(partial);
    return handleText(whole);
  }
  if (text.size() <= 4 && !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    int n = std::atoi(text.c_str());
    if (n >= 1) {
      expectParts = n;
      partial.clear();
      return;
    }
    if (text == "0") return;  // keep-alive
  }
  os::ErrorPtr error;
  os::Value message = os::JSON::parse(text, {}, &error);
  if (error || message["t"].asString() != "d") return;
  const os::Value& d = message["d"];
  std::string action = d["a"].asString();
  // Recorded and counted before any fault hook acts, so requests that get dropped or failed show
  // up as well.
  st->recorded.push_back({id, action, d["b"]});
  if (st->recorded.size() > st->options.recordLimit) st->recorded.pop_front();
  ++st->requestCounts[action];
  // A request without a number gets -1, for which reply() sends nothing.
  handleRequest(d["r"].asInt64(-1), action, d["b"]);
}

void Session::reply(int64_t r, const std::string& status, os::Value data, DropAt dropPoint) {
  // The request has already been carried out at this point; the client just never hears of it.
  if (dropPoint == DatabaseServer::DropPoint::BeforeReply) {
    drop();
    return;
  }
  if (r >= 0) {
    std::string text = dataMessage(
        os::Dictionary{{"r", r}, {"b", os::Dictionary{{"s", status}, {"d", std::move(data)}}}});
    // An empty withholdAction matches every request; otherwise only replies to the action being
    // handled are kept back.
    if (st->withhold && (st->withholdAction.empty() || st->withholdAction == handlingAction))
      withheld.push_back(std::move(text));
    else
      sendText(std::move(text));
  }
  if (dropPoint == DatabaseServer::DropPoint::AfterReply) drop();
}

void Session::handleRequest(int64_t r, const std::string& action, const os::Value& body) {
  handlingAction = action;
  // Comes first, so that the request is judged by the sign-in state that holds now and not by a
  // token that has run out.
  expireIDTokenIfDue();
  DropAt dropPoint;
  if (auto it = st->dropOn.find(action); it != st->dropOn.end()) {
    dropPoint = it->second;
    st->dropOn.erase(it);
    // Only this drop point is acted on here; the other two are passed along for reply() to carry
    // out.
    if (*dropPoint == DatabaseServer::DropPoint::BeforeApply) {
      drop();
      return;
    }
  }
  if (st->garbleOn.erase(action)) {
    sendText(dataMessage(os::Dictionary{{"r", r}, {"b", "garbled"}}));
    return;
  }
  if (auto it = st->failOn.find(action); it != st->failOn.end()) {
    // Copies the status and reason, because the entry they come from is erased before they are
    // used. The request itself is not carried out.
    auto [status, reason] = it->second;
    st->failOn.erase(it);
    return reply(r, status, reason, dropPoint);
  }
  if (action == "auth" || action == "unauth") return handleAuth(r, action, body, dropPoint);
  if (action == "q" || action == "n") return handleListen(r, action, body, dropPoint);
  if (action == "p" || action == "m") return handleWrite(r, action, body, dropPoint);
  if (action == "o" || action == "om" || action == "oc")
    return handleOnDisconnect(r, action, body, dropPoint);
  if (action == "s") return handleStats(r, action, body, dropPoint);
  reply(r, "invalid_request", "Unknown action: " + action, dropPoint);
}

}  // namespace dbserver
}  // namespace services
