/*
 * Runs the server's life cycle and gives callers a locked view of its state. start() opens the
 * acceptor and a thread that runs the I/O context; the sessions accepted there do the protocol
 * work. Nearly everything else takes the state's mutex, the one read() holds while a message is
 * handled, so a call falls between two messages and not in the middle of one. Fault hooks either
 * set flags and one-shot entries that sessions consult later, or queue output on the sessions
 * directly.
 */
#include "services/database/DatabaseServer.h"

#include <fstream>
#include <future>
#include <sstream>

#include "os/foundation/JSON.h"
#include "services/database/DatabaseMessages.h"
#include "services/database/DatabaseSession.h"

namespace services {

namespace net = boost::asio;

// The options are copied into options_ first and only then moved into the state. redirectHost gets
// its own copy in the state because setRedirectHost() can change it while the server runs.
DatabaseServer::DatabaseServer(Options options)
    : options_(options), state_(std::make_shared<State>(std::move(options))) {
  state_->redirectHost = state_->options.redirectHost;
}

DatabaseServer::~DatabaseServer() {
  stop();
}

// Returns true at once when already running. A failure leaves its reason in startError, clears the
// acceptor and sets the port to 0.
bool DatabaseServer::start() {
  State& s = *state_;
  if (s.running) return true;
  // Names the stage under way, so that a caught exception can be reported as, for example, "bind:
  // " plus the system's message.
  const char* step = "the certificate";
  try {
    if (!s.options.certificateFile.empty()) {
      s.sslContext.emplace(net::ssl::context::tls_server);
      // Keep each connection's TLS buffers between reads (the library's
      // default frees and allocates them again on every read).
      SSL_CTX_clear_mode(s.sslContext->native_handle(), SSL_MODE_RELEASE_BUFFERS);
      s.sslContext->use_certificate_chain_file(s.options.certificateFile);
      s.sslContext->use_private_key_file(s.options.privateKeyFile, net::ssl::context::pem);
    }
    s.acceptor.emplace(s.ioc);
    dbserver::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), s.options.port);
    step = "open";
    s.acceptor->open(ep.protocol());
    s.acceptor->set_option(net::socket_base::reuse_address(true));
    step = "bind";
    s.acceptor->bind(ep);
    step = "listen";
    s.acceptor->listen();
    // With Options::port 0 the system picks the port at bind, so the real number has to be read
    // back from the socket.
    s.port = s.acceptor->local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    s.startError = std::string(step) + ": " + e.code().message();
    s.acceptor.reset();
    s.port = 0;
    return false;
  } catch (const std::exception& e) {
    s.startError = std::string(step) + ": " + e.what();
    s.acceptor.reset();
    s.port = 0;
    return false;
  }
  s.startError.clear();
  // The first accept must be pending before the thread starts, because run() returns as soon as
  // the context has no work.
  s.accept();
  s.running = true;
  s.thread = std::thread([&s] { s.ioc.run(); });
  return true;
}

std::string DatabaseServer::startError() const {
  return state_->startError;
}

// The thread is joined before the mutex is taken: a handler still running may need that mutex, and
// joining while holding it would deadlock.
void DatabaseServer::stop() {
  State& s = *state_;
  if (!s.running) return;
  s.running = false;
  s.ioc.stop();
  if (s.thread.joinable()) s.thread.join();
  // The I/O thread has ended: sockets can be closed from here.
  dbserver::beast::error_code ec;
  s.acceptor->close(ec);
  std::lock_guard<std::recursive_mutex> g(s.mu);
  for (auto& session : s.sessions) {
    // Marks the session as finished, so that a later ended_() returns early and does not run its
    // on-disconnect operations.
    session->ended = true;
    session->socket().close(ec);
  }
  s.sessions.clear();
}

uint16_t DatabaseServer::port() const {
  return state_->port;
}

std::string DatabaseServer::baseURL() const {
  return std::string(options_.certificateFile.empty() ? "ws" : "wss") +
         "://127.0.0.1:" + std::to_string(state_->port);
}

// Changes the tree without calling writeApplied(), which is what sets it apart from write().
void DatabaseServer::setData(const std::string& ns, const std::string& path,
                             const os::Value& value) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  os::Value& tree = state_->trees[ns];
  dbserver::setAt(tree, dbserver::split(path), 0, value);
}

// The lock spans both the change and writeApplied(), so no client request can slip in between
// them.
void DatabaseServer::write(const std::string& ns, const std::string& path, const os::Value& value) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  const dbserver::Segments segments = dbserver::split(path);
  os::Value& tree = state_->trees[ns];
  dbserver::setAt(tree, segments, 0, value);
  state_->writeApplied(ns, segments, value, false, {});
}

os::Value DatabaseServer::data(const std::string& ns, const std::string& path) const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  // Looks the namespace up with find(), since indexing would create it; an unknown one gives a
  // null value.
  auto it = state_->trees.find(ns);
  return it == state_->trees.end() ? os::Value()
                                   : dbserver::getAt(it->second, dbserver::split(path));
}

// The whole file is read and parsed before anything is stored, so a bad file changes nothing. Each
// namespace named in it has its root replaced; the others stay as they are.
bool DatabaseServer::loadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  os::ErrorPtr error;
  os::Value v = os::JSON::parse(ss.str(), {}, &error);
  if (error || !v.isDictionary()) return false;
  for (const auto& [ns, tree] : *v.getDictionary()) setData(ns, "/", tree);
  return true;
}

// data() returns its result after releasing the lock, so hashing a large tree does not hold up the
// sessions.
std::string DatabaseServer::hashOf(const std::string& ns, const std::string& path) const {
  return dbserver::dataHash(data(ns, path));
}

void DatabaseServer::acceptToken(const std::string& token, const std::string& uid) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->tokens[token] = uid;
}

void DatabaseServer::revokeToken(const std::string& token, const std::string& status,
                                 const std::string& reason) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->tokens.erase(token);
  for (auto& s : state_->sessions) {
    // A connection that is not signed in has an empty optional here, which never equals a string,
    // so it is skipped.
    if (s->token != token) continue;
    s->token.reset();
    s->sendText(dbserver::dataMessage(
        os::Dictionary{{"a", "ac"}, {"b", os::Dictionary{{"s", status}, {"d", reason}}}}));
  }
}

// Replaces a rule with the same namespace and prefix, then checks the existing listens against the
// new set. The rule must be stored first, because allowed() reads state_->rules. Denying reads at
// "/a" ends a listen at "/a/b", unless a rule for "/a/b" itself still allows it.
void DatabaseServer::setRule(const std::string& ns, const std::string& prefix, Access read,
                             Access write) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  dbserver::Segments p = dbserver::split(prefix);
  std::erase_if(state_->rules, [&](const auto& r) { return r.ns == ns && r.prefix == p; });
  state_->rules.push_back({ns, p, read, write});
  for (auto& s : state_->sessions) {
    if (s->ns != ns) continue;
    std::erase_if(s->listens, [&](const dbserver::Session::Listen& l) {
      // Returning false keeps the listen. One that is no longer allowed is told so from inside the
      // predicate, while its path still exists, and is then erased.
      if (state_->allowed(ns, l.path, false, s->token.has_value())) return false;
      s->sendText(dbserver::dataMessage(
          os::Dictionary{{"a", "c"}, {"b", os::Dictionary{{"p", dbserver::join(l.path)}}}}));
      return true;
    });
  }
}

size_t DatabaseServer::openConnections() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  size_t n = 0;
  // open is set only once the websocket upgrade is done, so plain HTTP requests and connections
  // still in their TLS handshake are not counted.
  for (const auto& s : state_->sessions) n += s->open && !s->ended ? 1 : 0;
  return n;
}

size_t DatabaseServer::totalConnections() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->total;
}

std::vector<DatabaseServer::RecordedRequest> DatabaseServer::requests() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return {state_->recorded.begin(), state_->recorded.end()};
}

// Reads a separate counter, which keeps growing after old entries have been trimmed from the
// recorded requests.
size_t DatabaseServer::requestCount(const std::string& action) const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  auto it = state_->requestCounts.find(action);
  return it == state_->requestCounts.end() ? 0 : it->second;
}

std::vector<std::string> DatabaseServer::receivedMessages() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return {state_->received.begin(), state_->received.end()};
}

std::vector<os::Value> DatabaseServer::appliedWrites() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return {state_->applied.begin(), state_->applied.end()};
}

os::Value DatabaseServer::stats() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->stats;
}

std::vector<os::Value> DatabaseServer::listens() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  std::vector<os::Value> out;
  for (const auto& s : state_->sessions)
    for (const auto& l : s->listens) {
      os::Dictionary d{{"p", dbserver::join(l.path)}, {"q", l.query}};
      // The key "t" is left out for an untagged listen, so callers can tell it from one with tag
      // 0.
      if (l.tag) d["t"] = *l.tag;
      out.emplace_back(std::move(d));
    }
  return out;
}

void DatabaseServer::pushToAll(const os::Value& message) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) s->sendText(dbserver::dataMessage(message));
}

void DatabaseServer::resetAllTo(const std::string& host) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) {
    s->sendText(dbserver::envelope("c", os::Dictionary{{"t", "r"}, {"d", host}}));
    s->drop();
  }
}

void DatabaseServer::killAll(const std::string& reason) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions)
    s->sendText(dbserver::envelope("c", os::Dictionary{{"t", "s"}, {"d", reason}}));
}

void DatabaseServer::dropConnections() {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) s->drop();
}

// Keeps one entry per action, so a second call before the request arrives replaces the first. The
// entry is used up by whichever connection sends that action first.
void DatabaseServer::dropOnNextRequest(const std::string& action, DropPoint point) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->dropOn[action] = point;
}

void DatabaseServer::setRedirectHost(const std::string& host) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->redirectHost = host;
}

void DatabaseServer::garbleNextReply(const std::string& action) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->garbleOn.insert(action);
}

void DatabaseServer::failNextRequest(const std::string& action, const std::string& status,
                                     const std::string& reason) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->failOn[action] = {status, reason};
}

void DatabaseServer::setWithholdReplies(bool withhold, const std::string& action) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->withhold = withhold;
  state_->withholdAction = withhold ? action : std::string();
  // Switching on stops here, so replies already kept back stay queued, even if the call names
  // another action.
  if (withhold) return;
  for (auto& s : state_->sessions) {
    for (auto& text : s->withheld) s->sendText(std::move(text));
    s->withheld.clear();
  }
}

void DatabaseServer::setSilent(bool silent) {
  bool silenced = false;
  {
    std::lock_guard<std::recursive_mutex> g(state_->mu);
    state_->silent = silent;
    for (auto& s : state_->sessions) {
      if (silent && !s->silenced) {
        // The flag is set before the read is cancelled, since ended_() uses it to tell a
        // deliberate cancel from a lost connection.
        s->silenced = true;
        s->silence();
        silenced = true;
      } else if (!silent && s->silenced) {
        // A connection that stopped reading cannot resume; it ends as if the
        // client had gone.
        s->silenced = false;
        // Posted rather than called, because ended_() removes the session from the very list this
        // loop is walking.
        net::post(state_->ioc, [s] { s->ended_(false); });
      }
    }
  }
  // Back only once those connections have stopped reading (the I/O thread
  // runs posted work in order): nothing a client sends after this call is
  // answered, not even a ping, however quickly it follows.
  if (silenced && state_->running && !state_->ioc.get_executor().running_in_this_thread()) {
    std::promise<void> stopped;
    net::post(state_->ioc, [&stopped] { stopped.set_value(); });
    stopped.get_future().wait();
  }
}

void DatabaseServer::setHoldHandshakes(bool hold) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->holdHandshakes = hold;
  if (hold) return;
  // The flag is already off, so new connections get their handshake from opened(). The list is
  // cleared after the move because a moved-from container has no guaranteed contents.
  auto held = std::move(state_->handshakesHeld);
  state_->handshakesHeld.clear();
  for (auto& weak : held)
    if (auto s = weak.lock(); s && !s->ended) s->sendHandshake();
}

size_t DatabaseServer::heldHandshakes() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  size_t n = 0;
  for (const auto& weak : state_->handshakesHeld)
    if (auto s = weak.lock(); s && !s->ended) ++n;
  return n;
}

// Sessions read this flag in two places: post() turns text into a ready-made frame, and
// writeNext() cuts it into single bytes.
void DatabaseServer::setSplitEveryByte(bool split) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->split = split;
}

void DatabaseServer::sendServerError(const std::string& text) {
  pushToAll(os::Dictionary{{"error", text}});
}

void DatabaseServer::sendRawText(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) s->sendText(text);
}

// Raw output goes to the layer below the websocket stream, so no frame header is added to these
// bytes.
void DatabaseServer::sendRawBytes(const std::string& bytes) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) s->post({dbserver::Session::Out::Raw, bytes});
}

void DatabaseServer::sendOversizedFrame(uint64_t declaredLength, size_t sentBytes) {
  std::string frame;
  frame.push_back(char(0x81));
  frame.push_back(char(127));
  // Writes the length highest byte first: 258 gives six zero bytes, then 1 and 2. With sentBytes 5
  // the client receives a 10-byte header and five "x", and waits for the rest.
  for (int i = 0; i < 8; ++i) frame.push_back(char(declaredLength >> (56 - 8 * i)));
  frame.append(sentBytes, 'x');
  sendRawBytes(frame);
}

}  // namespace services
