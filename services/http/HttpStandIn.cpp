/*
 * Runs an HTTP or HTTPS server on loopback whose handlers turn each request into a record, store
 * it, pick a scripted reply and send it. Handlers for methods with a body read it piecewise first,
 * which also lets them tell a client that hung up from a body that merely failed to read; both
 * kinds then share one path. Script, records and wait state sit in one State under one mutex, with
 * a condition variable that lets held or delayed replies go on release or stop. Handlers hold the
 * State weakly, because the State owns the server that owns them.
 */
#include "services/http/HttpStandIn.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "services/http/LoopbackHttpServer.h"

namespace services {

std::string RecordedRequest::header(const std::string& name) const {
  // The map's keys compare case-sensitively, so a lookup by key could miss "content-type" when
  // asked for "Content-Type"; hence the scan.
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

std::optional<std::string> RecordedRequest::multipartBoundary() const {
  const std::string type = header("Content-Type");
  std::string lower = type;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto at = lower.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  // The position is found in the lowered copy but the value is cut from the original, since
  // boundaries are case-sensitive. 9 is the length of "boundary=". For multipart/form-data;
  // boundary="aB1"; x=y the steps leave "aB1"; x=y, then "aB1" in quotes, then aB1 without them.
  std::string value = type.substr(at + 9);
  value = value.substr(0, value.find(';'));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  return value;
}

namespace {

// The address and port of a socket's end, as the server names them.
bool addressOf(const sockaddr_storage& address, std::string* text, int* port) {
  // Sized for the longer IPv6 text, so it holds either family.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer)) return false;
    *port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer)) return false;
    *port = ntohs(in6.sin6_port);
  } else {
    return false;
  }
  *text = buffer;
  return true;
}

// The socket of this process whose ends are the request's (a plain
// connection, whose socket the server does not hand over); -1 when none is
// (a connection the client reset has no peer any more), -2 when the
// process's descriptors cannot be listed.
int socketOf(const httplib::Request& req) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -2;
  int found = -1;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself has
    // open.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    std::string localText, peerText;
    int localPort = -1, peerPort = -1;
    // Descriptors that are not sockets fail getsockname, and listening sockets fail getpeername,
    // so both drop out here.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        !addressOf(local, &localText, &localPort) || !addressOf(peer, &peerText, &peerPort))
      continue;
    // Direction matters: a client in the same process has a socket with the same two ends swapped,
    // and it must not be taken for the server's.
    if (localPort == req.local_port && peerPort == req.remote_port && localText == req.local_addr &&
        peerText == req.remote_addr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(folder);
  return found;
}

// Whether the client has ended the connection the request came on: the
// server read its end (a TLS close, the socket's end) or the connection was
// reset. Only looked at once a body stopped short, while the server still
// holds the connection. What cannot be looked at is not taken for an end:
// the request is then judged as the client's whole one.
bool clientEnded(const httplib::Request& req) {
  int fd = -1;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (req.ssl != nullptr) {
    // A close alert already read by the TLS layer is no longer waiting on the socket, so the peek
    // below could miss it.
    if ((SSL_get_shutdown(req.ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return true;
    fd = SSL_get_fd(req.ssl);
  }
#endif
  if (fd < 0) fd = socketOf(req);
  if (fd == -1) return true;
  if (fd < 0) return false;
  char byte;
  ssize_t n;
  do {
    // Peeking leaves the data in place for the server, and MSG_DONTWAIT keeps a silent but open
    // connection from blocking this thread.
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Zero means the peer closed its sending side. Waiting bytes or EAGAIN mean the connection is
  // still open, as after a read that timed out, and count as not ended.
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE));
}

}  // namespace

struct HttpStandIn::State {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  uint16_t port = 0;

  // Guards the members below it. It is not recursive, so code holding it must not call a responder
  // or another method that locks it.
  mutable std::mutex mu;
  std::condition_variable released;
  // A counter and not a flag, so that one release frees just the replies held at that moment. A
  // reply held at generation 3 goes when it becomes 4; one held after that waits for 5.
  uint64_t releaseGeneration = 0;
  bool stopping = false;
  size_t held = 0;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<ScriptedReply>> queued;
  std::map<std::string, ScriptedReply> defaults;
  std::map<std::string, Responder> responders;
  std::map<std::string, Responder> prefixResponders;

  ScriptedReply nextReply(const RecordedRequest& request) {
    const std::string& path = request.path;
    std::unique_lock<std::mutex> lock(mu);
    auto q = queued.find(path);
    // A used-up queue stays in the map, so finding the path is not enough.
    if (q != queued.end() && !q->second.empty()) {
      ScriptedReply reply = std::move(q->second.front());
      q->second.pop_front();
      return reply;
    }
    if (auto r = responders.find(path); r != responders.end()) {
      Responder responder = r->second;
      lock.unlock();
      return responder(request);
    }
    auto d = defaults.find(path);
    if (d != defaults.end()) return d->second;
    const Responder* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [prefix, responder] : prefixResponders) {
      // The null check lets an empty prefix match, whose length 0 would not beat the starting 0.
      // For /a/b/c, the prefixes /a and /a/b give lengths 2 and 4, and /a/b wins.
      if (path.rfind(prefix, 0) == 0 && (best == nullptr || prefix.size() > bestLength)) {
        best = &responder;
        bestLength = prefix.size();
      }
    }
    if (best != nullptr) {
      Responder responder = *best;
      lock.unlock();
      return responder(request);
    }
    return ScriptedReply{};
  }

  // Requests with a body: read it through the content reader, so that a
  // multipart form arrives as its parts, in order.
  void handleWithBody(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    RecordedRequest recorded;
    bool whole = false;
    if (req.is_multipart_form_data()) {
      recorded.multipart = true;
      whole = recorded.multipartIntact = reader(
          [&](const httplib::MultipartFormData& header) {
            // Opens a new part; the data callback appends to the last one, so a part whose data
            // comes in several pieces is put together in order.
            recorded.parts.push_back({header.name, header.filename, header.content_type, {}});
            return true;
          },
          [&](const char* data, size_t length) {
            if (!recorded.parts.empty()) recorded.parts.back().body.append(data, length);
            return true;
          });
    } else {
      whole = reader([&](const char* data, size_t length) {
        recorded.body.append(data, length);
        return true;
      });
    }
    // A body that stopped short is the client's whole request only while
    // the client is still there to hear the answer.
    recorded.cutShort = !whole && clientEnded(req);
    handle(req, res, std::move(recorded));
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.body = req.body;
    handle(req, res, std::move(recorded));
  }

  void handle(const httplib::Request& req, httplib::Response& res, RecordedRequest recorded) {
    recorded.method = req.method;
    recorded.path = req.path;
    auto q = req.target.find('?');
    // Taken from the request target to keep the query as sent: /x?a=1&b gives a=1&b.
    if (q != std::string::npos) recorded.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) recorded.headers.emplace(k, v);
    {
      // Recorded before the reply is chosen, so a responder or a test watching a held reply
      // already finds the request. The lock ends with this block because nextReply takes it again.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(recorded);
    }

    ScriptedReply reply = nextReply(recorded);
    std::unique_lock<std::mutex> lock(mu);
    if (reply.holdUntilReleased) {
      ++held;
      uint64_t generation = releaseGeneration;
      // Waiting gives up the mutex, so other requests and releaseHeld() can proceed. Checking
      // stopping as well keeps a held reply from blocking stop().
      released.wait(lock, [&] { return stopping || releaseGeneration != generation; });
      --held;
    }
    if (reply.delaySeconds > 0) {
      // Starts after any hold has ended, so the two add up. Only stop() cuts it short: a release
      // wakes this wait too, but its condition stays false and it goes on.
      released.wait_for(lock, std::chrono::duration<double>(reply.delaySeconds),
                        [&] { return stopping; });
    }
    lock.unlock();

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.dropConnection) {
      // Promise a body, then fail to produce it: the connection is closed
      // after the headers.
      res.set_content_provider(reply.body.empty() ? 16 : reply.body.size(),
                               "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    std::string type = reply.headers.count("Content-Type")
                           ? reply.headers.find("Content-Type")->second
                           : "application/octet-stream";
    res.set_content(reply.body, type);
  }
};

HttpStandIn::HttpStandIn() : HttpStandIn(Options{}) {}

HttpStandIn::HttpStandIn(Options options) : s_(std::make_shared<State>()) {
  s_->options = std::move(options);
}

HttpStandIn::~HttpStandIn() {
  stop();
}

bool HttpStandIn::start() {
  // A second start builds nothing and reports whether the first one got a port.
  if (s_->server) return s_->port != 0;
  s_->server = loopback::makeServer(s_->options.certificateFile, s_->options.privateKeyFile);
  if (!s_->server) return false;
  // A shared pointer in the handlers would close a cycle from State to server to handler, and the
  // State would never be freed.
  std::weak_ptr<State> weak = s_;
  auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto s = weak.lock()) s->handle(req, res);
  };
  auto bodyHandler = [weak](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    if (auto s = weak.lock()) s->handleWithBody(req, res, reader);
  };
  const char* any = R"(/.*)";
  s_->server->Get(any, handler);
  // Methods registered with the body handler read the body through the content reader; the others
  // get it already read in req.body.
  s_->server->Post(any, bodyHandler);
  s_->server->Put(any, bodyHandler);
  s_->server->Patch(any, bodyHandler);
  s_->server->Delete(any, handler);
  s_->server->Options(any, handler);
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // An earlier stop() left this true, which would let holds and delays pass at once after a
    // restart.
    s_->stopping = false;
  }
  s_->port = loopback::serveOnLoopback(*s_->server, s_->thread);
  return s_->port != 0;
}

void HttpStandIn::stop() {
  if (!s_->server) return;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Set under the mutex so that a handler between checking its condition and going to sleep
    // cannot miss the wake-up.
    s_->stopping = true;
  }
  // Must come before the server is stopped and joined, because a handler still waiting on a held
  // reply would keep the join from returning.
  s_->released.notify_all();
  s_->server->stop();
  if (s_->thread.joinable()) s_->thread.join();
  // Without a server, start() builds a new one; records and scripted replies live in the State and
  // carry over.
  s_->server.reset();
}

uint16_t HttpStandIn::port() const {
  return s_->port;
}

std::string HttpStandIn::baseURL() const {
  // The certificate path alone decides the scheme.
  bool tls = !s_->options.certificateFile.empty();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s_->port);
}

void HttpStandIn::enqueueReply(const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->queued[path].push_back(std::move(reply));
}

void HttpStandIn::setDefaultReply(const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->defaults[path] = std::move(reply);
}

void HttpStandIn::setResponder(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->responders[path] = std::move(responder);
}

void HttpStandIn::setPrefixResponder(const std::string& prefix, Responder responder) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->prefixResponders[prefix] = std::move(responder);
}

std::vector<RecordedRequest> HttpStandIn::requests() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  // Returns a copy, so the caller can walk it while new requests arrive.
  return s_->requests;
}

size_t HttpStandIn::requestCount() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->requests.size();
}

void HttpStandIn::clearRequests() {
  std::lock_guard<std::mutex> lock(s_->mu);
  // Clears the records only; queued replies, defaults and responders stay in force.
  s_->requests.clear();
}

size_t HttpStandIn::heldCount() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->held;
}

void HttpStandIn::releaseHeld() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Changes the generation that waiting replies compare with. With nothing held it has no later
    // effect, since a new hold starts from the new value.
    ++s_->releaseGeneration;
  }
  s_->released.notify_all();
}

}  // namespace services
