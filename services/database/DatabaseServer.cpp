#include "services/database/DatabaseServer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "os/foundation/JSON.h"

namespace services {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// ---- plain file answers --------------------------------------------------------

// Only a plain name of the files folder itself: no separators, no leading
// dot (so neither "..", nor hidden files), no control characters.
bool servableFileName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 255) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

std::optional<std::string> readServedFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const char* contentTypeFor(const std::string& name) {
  auto endsWith = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (endsWith(".png")) return "image/png";
  if (endsWith(".jpg") || endsWith(".jpeg")) return "image/jpeg";
  if (endsWith(".json")) return "application/json";
  if (endsWith(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// ---- paths and trees ---------------------------------------------------------

using Segments = std::vector<std::string>;

Segments split(const std::string& path) {
  Segments out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const Segments& segs) {
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

bool isPrefix(const Segments& prefix, const Segments& path) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != path[i]) return false;
  return true;
}

// Arrays become dictionaries keyed by index; nulls and empty objects vanish.
os::Value normalize(const os::Value& v) {
  if (const auto* a = v.getArray()) {
    os::Dictionary d;
    for (size_t i = 0; i < a->size(); ++i) {
      os::Value c = normalize((*a)[i]);
      if (!c.isNull()) d[std::to_string(i)] = std::move(c);
    }
    return d.empty() ? os::Value() : os::Value(std::move(d));
  }
  if (const auto* dict = v.getDictionary()) {
    os::Dictionary d;
    for (const auto& [k, c] : *dict) {
      os::Value n = normalize(c);
      if (!n.isNull()) d[k] = std::move(n);
    }
    return d.empty() ? os::Value() : os::Value(std::move(d));
  }
  return v;
}

const os::Value& getAt(const os::Value& tree, const Segments& segs, size_t from = 0) {
  static const os::Value null;
  const os::Value* node = &tree;
  for (size_t i = from; i < segs.size(); ++i) {
    const os::Value* child = node->find(segs[i]);
    if (!child) return null;
    node = child;
  }
  return *node;
}

// Sets `value` (normalized) at the path below `node`, in place: only the
// nodes along the path change, so a write costs the same however much data
// sits beside it. A node emptied on the way vanishes; a leaf on the way
// becomes an object.
void setAt(os::Value& node, const Segments& segs, size_t i, const os::Value& value) {
  if (i == segs.size()) {
    node = normalize(value);
    return;
  }
  if (!node.isDictionary()) node = os::Value(os::Dictionary{});
  os::Dictionary& d = *node.getDictionary();
  auto it = d.find(segs[i]);
  if (it == d.end()) it = d.emplace(segs[i], os::Value()).first;
  setAt(it->second, segs, i + 1, value);
  if (it->second.isNull()) d.erase(it);
  if (d.empty()) node = os::Value();
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Server values: {".sv": "timestamp"} and {".sv": {"increment": n}}.
os::Value resolveServerValues(const os::Value& v, const os::Value& existing) {
  if (const auto* d = v.getDictionary()) {
    if (d->size() == 1 && d->begin()->first == ".sv") {
      const os::Value& sv = d->begin()->second;
      if (sv.asString() == "timestamp") return os::Value(nowMillis());
      if (const os::Value* inc = sv.find("increment"); inc && inc->isNumber()) {
        if (existing.isInteger() && inc->isInteger())
          return os::Value(existing.asInt64() + inc->asInt64());
        if (existing.isNumber()) return os::Value(existing.asDouble() + inc->asDouble());
        return *inc;
      }
      return v;
    }
    os::Dictionary out;
    for (const auto& [k, c] : *d) {
      const os::Value* e = existing.find(k);
      out[k] = resolveServerValues(c, e ? *e : os::Value());
    }
    return out;
  }
  return v;
}

// A merge's children written one by one, server values resolved against
// what each replaces; answers the children as written.
os::Dictionary mergeAt(os::Value& tree, const Segments& path, const os::Dictionary& children) {
  os::Dictionary resolved;
  for (const auto& [rel, v] : children) {
    Segments child = path;
    for (auto& s : split(rel)) child.push_back(s);
    os::Value value = resolveServerValues(v, getAt(tree, child));
    setAt(tree, child, 0, value);
    resolved[rel] = value;
  }
  return resolved;
}

// ---- key and value order, hashing ----------------------------------------------

std::optional<int64_t> intKey(const std::string& k) {
  if (k.empty() || k.size() > 11) return std::nullopt;
  size_t i = k[0] == '-' ? 1 : 0;
  if (i == k.size()) return std::nullopt;
  if (k[i] == '0' && (k.size() > i + 1 || i == 1)) return std::nullopt;
  for (size_t j = i; j < k.size(); ++j)
    if (k[j] < '0' || k[j] > '9') return std::nullopt;
  int64_t v = std::stoll(k);
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

int compareKeys(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  auto ia = intKey(a), ib = intKey(b);
  if (ia && ib) {
    if (*ia != *ib) return *ia < *ib ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  if (ia) return -1;
  if (ib) return 1;
  return a < b ? -1 : 1;
}

int typeRank(const os::Value& v) {
  if (v.isNull()) return 0;
  if (v.isBool()) return *v.getBool() ? 2 : 1;
  if (v.isNumber()) return 3;
  if (v.isString()) return 4;
  return 5;
}

int compareValues(const os::Value& a, const os::Value& b) {
  int ra = typeRank(a), rb = typeRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 3) {
    double x = a.asDouble(), y = b.asDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (ra == 4) {
    auto x = a.asString(), y = b.asString();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return 0;
}

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(size_t(len));
  return out;
}

std::string sha1Base64(const std::string& text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base64(d, sizeof d);
}

std::string leafText(const os::Value& v) {
  if (v.isBool()) return std::string("boolean:") + (*v.getBool() ? "true" : "false");
  if (v.isNumber()) {
    double d = v.asDouble();
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    return std::string("number:") + hex;
  }
  return "string:" + v.asString();
}

os::Value priorityOf(const os::Value& v) {
  const os::Value* p = v.find(".priority");
  return p ? *p : os::Value();
}

std::string dataHash(const os::Value& v) {
  if (v.isNull()) return "";
  os::Value priority = priorityOf(v);
  std::string prefix = priority.isNull() ? "" : "priority:" + leafText(priority) + ":";
  const auto* d = v.getDictionary();
  if (!d) return sha1Base64(leafText(v));
  if (const os::Value* leaf = v.find(".value")) return sha1Base64(prefix + leafText(*leaf));
  std::vector<std::pair<std::string, const os::Value*>> kids;
  bool anyPriority = false;
  for (const auto& [k, c] : *d) {
    if (k == ".priority") continue;
    kids.emplace_back(k, &c);
    anyPriority = anyPriority || !priorityOf(c).isNull();
  }
  std::sort(kids.begin(), kids.end(), [&](const auto& a, const auto& b) {
    if (anyPriority) {
      int c = compareValues(priorityOf(*a.second), priorityOf(*b.second));
      if (c != 0) return c < 0;
    }
    return compareKeys(a.first, b.first) < 0;
  });
  std::string text = prefix;
  for (const auto& [k, c] : kids) {
    std::string h = dataHash(*c);
    if (!h.empty()) text += ":" + k + ":" + h;
  }
  return text.empty() ? "" : sha1Base64(text);
}

// Whether dataHash(v) is empty, without computing any digest.
bool hasEmptyDataHash(const os::Value& v) {
  if (v.isNull()) return true;
  const auto* d = v.getDictionary();
  if (!d || v.find(".value") || !priorityOf(v).isNull()) return false;
  for (const auto& [k, c] : *d)
    if (k != ".priority" && !hasEmptyDataHash(c)) return false;
  return true;
}

// The query's view of a node: index order, bounds and limit.
os::Value applyQuery(const os::Value& node, const os::Value& q) {
  const auto* d = node.getDictionary();
  if (!d || !q.isDictionary() || q.size() == 0) return node;
  std::string index = q["i"].asString(".key");
  Segments indexPath = split(index);
  auto indexValue = [&](const std::string& key, const os::Value& child) -> os::Value {
    if (index == ".key") return os::Value(key);
    if (index == ".value") return child.isDictionary() ? os::Value(os::Dictionary{}) : child;
    if (index == ".priority") return priorityOf(child);
    return getAt(child, indexPath);
  };
  std::vector<std::tuple<os::Value, std::string, const os::Value*>> kids;
  for (const auto& [k, c] : *d)
    if (k != ".priority") kids.emplace_back(indexValue(k, c), k, &c);
  std::sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) {
    int c = compareValues(std::get<0>(a), std::get<0>(b));
    if (c != 0) return c < 0;
    return compareKeys(std::get<1>(a), std::get<1>(b)) < 0;
  });
  std::vector<std::tuple<os::Value, std::string, const os::Value*>> kept;
  for (auto& kid : kids) {
    if (const os::Value* sp = q.find("sp")) {
      int c = index == ".key" ? compareKeys(std::get<1>(kid), sp->asString())
                              : compareValues(std::get<0>(kid), *sp);
      if (c < 0) continue;
      if (c == 0 && q.find("sn") && compareKeys(std::get<1>(kid), q["sn"].asString()) < 0) continue;
    }
    if (const os::Value* ep = q.find("ep")) {
      int c = index == ".key" ? compareKeys(std::get<1>(kid), ep->asString())
                              : compareValues(std::get<0>(kid), *ep);
      if (c > 0) continue;
      if (c == 0 && q.find("en") && compareKeys(std::get<1>(kid), q["en"].asString()) > 0) continue;
    }
    kept.push_back(kid);
  }
  if (const os::Value* l = q.find("l")) {
    size_t limit = size_t(l->asInt64());
    if (kept.size() > limit) {
      if (q["vf"].asString("l") == "r")
        kept.erase(kept.begin(), kept.end() - long(limit));
      else
        kept.resize(limit);
    }
  }
  os::Dictionary out;
  for (auto& kid : kept) out[std::get<1>(kid)] = *std::get<2>(kid);
  return out.empty() ? os::Value() : os::Value(std::move(out));
}

std::string textFrame(const std::string& payload) {
  std::string out;
  const size_t n = payload.size();
  out.push_back(char(0x81));
  if (n <= 125) {
    out.push_back(char(n));
  } else if (n <= 65535) {
    out.push_back(char(126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(127));
    for (int i = 0; i < 8; ++i) out.push_back(char(uint64_t(n) >> (56 - 8 * i)));
  }
  out += payload;
  return out;
}

std::string envelope(const char* type, os::Value payload) {
  return os::JSON::write(os::Dictionary{{"t", type}, {"d", std::move(payload)}});
}

std::string dataMessage(os::Value message) {
  return envelope("d", std::move(message));
}

// A data push, {"t":"d","d":{"a":"d","b":{"d":data,"p":path[,"t":tag]}}}, written
// straight from the data: a large tree is not copied into a message first.
// Byte for byte what dataMessage() writes for the same push.
std::string dataPushMessage(const std::string& path, const os::Value& data,
                            std::optional<int64_t> tag) {
  os::JSONWriteOptions fragments;
  fragments.fragmentsAllowed = true;
  os::ErrorPtr error;
  std::string body = os::JSON::write(data, fragments, &error);
  if (error) return {};
  std::string text = "{\"d\":{\"a\":\"d\",\"b\":{\"d\":";
  text.reserve(body.size() + path.size() + 64);
  text += body;
  body = std::string();
  text += ",\"p\":";
  os::JSON::appendQuoted(text, path);
  if (tag) text += ",\"t\":" + std::to_string(*tag);
  text += "}},\"t\":\"d\"}";
  return text;
}

std::string queryOf(const os::Value& q) {
  return q.isNull() ? "{}" : os::JSON::write(q, {}, nullptr);
}

}  // namespace

// ---- sessions --------------------------------------------------------------------

struct Session;

struct DatabaseServer::State {
  explicit State(Options o) : options(std::move(o)) {}
  Options options;
  net::io_context ioc{1};
  std::optional<net::ssl::context> sslContext;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
  bool running = false;

  mutable std::recursive_mutex mu;
  std::map<std::string, os::Value> trees;
  std::map<std::string, std::string> tokens;
  struct Rule {
    std::string ns;
    Segments prefix;
    Access read, write;
  };
  std::vector<Rule> rules;
  std::vector<std::shared_ptr<Session>> sessions;
  uint64_t nextConnection = 1;
  size_t total = 0;
  std::vector<RecordedRequest> recorded;
  std::deque<std::string> received;
  std::vector<os::Value> applied;
  os::Dictionary stats;
  std::map<std::string, DropPoint> dropOn;
  std::map<std::string, std::pair<std::string, std::string>> failOn;
  std::set<std::string> garbleOn;
  std::string redirectHost;
  bool withhold = false, silent = false, split = false;

  bool allowed(const std::string& ns, const Segments& path, bool write, bool authed) const {
    const Rule* best = nullptr;
    for (const auto& r : rules)
      if (r.ns == ns && isPrefix(r.prefix, path) &&
          (!best || r.prefix.size() >= best->prefix.size()))
        best = &r;
    if (!best) return true;
    Access a = write ? best->write : best->read;
    return a == Access::Allow || (a == Access::Authenticated && authed);
  }

  void accept();
  void writeApplied(const std::string& ns, const Segments& path, const os::Value& value, bool merge,
                    const os::Value& mergeData);
};

struct Session : std::enable_shared_from_this<Session> {
  struct Listen {
    Segments path;
    os::Value query;
    std::optional<int64_t> tag;
  };
  struct Out {
    enum Kind { Text, Raw, Drop } kind;
    std::string bytes;
    size_t offset = 0;
  };

  Session(DatabaseServer::State* st, tcp::socket socket) : st(st) {
    if (st->sslContext)
      tls.emplace(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)),
                                                       *st->sslContext));
    else
      plain.emplace(beast::tcp_stream(std::move(socket)));
  }

  DatabaseServer::State* st;
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;

  // Guarded by st->mu.
  uint64_t id = 0;
  std::string ns;
  std::optional<std::string> token;
  std::vector<Listen> listens;
  std::vector<std::pair<std::string, os::Value>> onDisconnect;
  std::vector<std::string> withheld;
  int expectParts = 0;
  std::string partial;
  bool open = false;
  bool ended = false;
  bool silenced = false;

  // I/O thread only.
  std::deque<Out> out;
  bool writing = false;

  template <class F>
  void withWs(F&& f) {
    if (tls)
      f(*tls);
    else
      f(*plain);
  }

  tcp::socket& socket() {
    return tls ? beast::get_lowest_layer(*tls).socket() : beast::get_lowest_layer(*plain).socket();
  }

  void start() {
    auto self = shared_from_this();
    if (tls) {
      tls->next_layer().async_handshake(net::ssl::stream_base::server,
                                        [self](beast::error_code ec) {
                                          if (ec) return self->ended_(false);
                                          self->readRequest();
                                        });
    } else {
      readRequest();
    }
  }

  void readRequest() {
    auto self = shared_from_this();
    withWs([&](auto& ws) {
      http::async_read(ws.next_layer(), buffer, request, [self](beast::error_code ec, size_t) {
        if (ec) return self->ended_(false);
        self->acceptUpgrade();
      });
    });
  }

  void acceptUpgrade() {
    if (!websocket::is_upgrade(request)) return answerPlainRequest();
    auto self = shared_from_this();
    withWs([&](auto& ws) {
      ws.read_message_max(st->options.maxMessageSize);
      ws.auto_fragment(false);
      ws.async_accept(request, [self](beast::error_code ec) {
        if (ec) return self->ended_(false);
        self->opened();
      });
    });
  }

  // A plain HTTP request: a file of the files folder, else 404. The
  // connection closes after the answer.
  void answerPlainRequest() {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request.version());
    response->keep_alive(false);
    std::string target(request.target());
    target = target.substr(0, target.find('?'));
    const std::string name = target.size() > 1 ? target.substr(1) : "";
    std::optional<std::string> bytes;
    if (request.method() == http::verb::get && servableFileName(name) &&
        !st->options.filesDirectory.empty())
      bytes = readServedFile(st->options.filesDirectory + "/" + name);
    if (bytes) {
      response->result(http::status::ok);
      response->set(http::field::content_type, contentTypeFor(name));
      response->body() = std::move(*bytes);
    } else {
      response->result(http::status::not_found);
      response->set(http::field::content_type, "text/plain");
      response->body() = "not found\n";
    }
    response->prepare_payload();
    auto self = shared_from_this();
    withWs([&](auto& ws) {
      http::async_write(ws.next_layer(), *response,
                        [self, response](beast::error_code, size_t) { self->ended_(false); });
    });
  }

  void opened();
  void read() {
    auto self = shared_from_this();
    withWs([&](auto& ws) {
      ws.async_read(buffer, [self](beast::error_code ec, size_t) {
        if (ec) return self->ended_(true);
        std::string text = beast::buffers_to_string(self->buffer.data());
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

  // Any thread: queue bytes for the I/O thread.
  void post(Out o) {
    auto self = shared_from_this();
    net::post(st->ioc, [self, o = std::move(o)]() mutable {
      if (self->silenced && o.kind != Out::Drop) return;
      if (o.kind == Out::Text && self->st->split) {
        o.kind = Out::Raw;
        o.bytes = textFrame(o.bytes);
      }
      self->out.push_back(std::move(o));
      if (!self->writing) self->writeNext();
    });
  }
  void sendText(std::string text) { post({Out::Text, std::move(text)}); }

  void writeNext() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    Out& o = out.front();
    auto self = shared_from_this();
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

  void drop() { post({Out::Drop, {}}); }

  void silence() {
    auto self = shared_from_this();
    net::post(st->ioc, [self] {
      beast::error_code ec;
      self->socket().cancel(ec);
    });
  }

  void ended_(bool wasOpen);
  void handleText(const std::string& text);
  void handleRequest(int64_t r, const std::string& action, const os::Value& body);
  void reply(int64_t r, const std::string& status, os::Value data,
             std::optional<DatabaseServer::DropPoint> drop);
};

void DatabaseServer::State::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    // Replies go out at once (no waiting for the client's delayed ACK).
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(this, std::move(socket));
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

void Session::opened() {
  std::string target(request.target());
  std::string host(request[http::field::host]);
  std::lock_guard<std::recursive_mutex> g(st->mu);
  open = true;
  auto q = target.find('?');
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    size_t i = 0;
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
  std::string named = st->options.handshakeHost.empty() ? host : st->options.handshakeHost;
  sendText(
      envelope("c", os::Dictionary{{"t", "h"},
                                   {"d", os::Dictionary{{"ts", nowMillis()},
                                                        {"v", "5"},
                                                        {"h", named},
                                                        {"s", "session-" + std::to_string(id)}}}}));
  read();
}

void Session::ended_(bool wasOpen) {
  std::lock_guard<std::recursive_mutex> g(st->mu);
  if (ended) return;
  if (silenced && wasOpen) return;  // reading was cancelled on purpose
  ended = true;
  std::erase_if(st->sessions, [this](const auto& s) { return s.get() == this; });
  // The client went away: its on-disconnect operations run now, in order.
  auto ops = std::move(onDisconnect);
  onDisconnect.clear();
  for (const auto& [action, body] : ops) {
    Segments path = split(body["p"].asString());
    os::Value& tree = st->trees[ns];
    if (action == "o") {
      os::Value value = resolveServerValues(body["d"], getAt(tree, path));
      setAt(tree, path, 0, value);
      st->writeApplied(ns, path, value, false, {});
    } else if (const auto* d = body["d"].getDictionary()) {
      st->writeApplied(ns, path, {}, true, os::Value(mergeAt(tree, path, *d)));
    }
  }
  beast::error_code ec;
  socket().close(ec);
}

void DatabaseServer::State::writeApplied(const std::string& ns, const Segments& path,
                                         const os::Value& value, bool merge,
                                         const os::Value& mergeData) {
  applied.push_back(os::Dictionary{{"p", join(path)}, {"d", merge ? mergeData : value}});
  const os::Value& tree = trees[ns];
  for (const auto& s : sessions) {
    if (s->ns != ns || !s->open || s->ended) continue;
    for (const auto& l : s->listens) {
      const bool writeBelow = isPrefix(l.path, path);
      const bool listenBelow = isPrefix(path, l.path);
      if (!writeBelow && !listenBelow) continue;
      if (l.tag) {
        s->sendText(dataMessage(
            os::Dictionary{{"a", "d"},
                           {"b", os::Dictionary{{"p", join(l.path)},
                                                {"d", applyQuery(getAt(tree, l.path), l.query)},
                                                {"t", *l.tag}}}}));
      } else if (writeBelow) {
        s->sendText(dataMessage(os::Dictionary{
            {"a", merge ? "m" : "d"},
            {"b", os::Dictionary{{"p", join(path)}, {"d", merge ? mergeData : value}}}}));
      } else {
        s->sendText(dataMessage(os::Dictionary{
            {"a", "d"}, {"b", os::Dictionary{{"p", join(l.path)}, {"d", getAt(tree, l.path)}}}}));
      }
    }
  }
}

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
  st->recorded.push_back({id, action, d["b"]});
  handleRequest(d["r"].asInt64(-1), action, d["b"]);
}

void Session::reply(int64_t r, const std::string& status, os::Value data,
                    std::optional<DatabaseServer::DropPoint> dropPoint) {
  if (dropPoint == DatabaseServer::DropPoint::BeforeReply) {
    drop();
    return;
  }
  if (r >= 0) {
    std::string text = dataMessage(
        os::Dictionary{{"r", r}, {"b", os::Dictionary{{"s", status}, {"d", std::move(data)}}}});
    if (st->withhold)
      withheld.push_back(std::move(text));
    else
      sendText(std::move(text));
  }
  if (dropPoint == DatabaseServer::DropPoint::AfterReply) drop();
}

void Session::handleRequest(int64_t r, const std::string& action, const os::Value& body) {
  std::optional<DatabaseServer::DropPoint> dropPoint;
  if (auto it = st->dropOn.find(action); it != st->dropOn.end()) {
    dropPoint = it->second;
    st->dropOn.erase(it);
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
    auto [status, reason] = it->second;
    st->failOn.erase(it);
    return reply(r, status, reason, dropPoint);
  }
  Segments path = split(body["p"].asString());
  os::Value& tree = st->trees[ns];
  const bool authed = token.has_value();
  if (action == "auth") {
    std::string cred = body["cred"].asString();
    auto it = st->tokens.find(cred);
    if (it == st->tokens.end())
      return reply(r, "invalid_token", "Could not parse auth token.", dropPoint);
    token = cred;
    return reply(r, "ok",
                 os::Dictionary{{"auth", os::Dictionary{{"uid", it->second}}},
                                {"expires", nowMillis() / 1000 + 3600}},
                 dropPoint);
  }
  if (action == "unauth") {
    token.reset();
    return reply(r, "ok", {}, dropPoint);
  }
  if (action == "q") {
    if (!st->allowed(ns, path, false, authed))
      return reply(r, "permission_denied", "Permission denied", dropPoint);
    Listen l{path, body["q"], std::nullopt};
    if (const os::Value* t = body.find("t")) l.tag = t->asInt64();
    std::erase_if(listens, [&](const Listen& o) {
      return o.path == l.path && queryOf(o.query) == queryOf(l.query);
    });
    listens.push_back(l);
    // The stored tree is read in place (it may be large); only a query's
    // view of it is a tree of its own.
    const os::Value& stored = getAt(tree, path);
    os::Value queried;
    if (l.tag) queried = applyQuery(stored, l.query);
    const os::Value& current = l.tag ? queried : stored;
    // The client's hash says whether it already holds this data. An empty
    // hash matches only data without a hash, which needs no digest to tell.
    const os::Value* h = body.find("h");
    const bool clientHolds =
        h && !current.isNull() &&
        (h->asString().empty() ? hasEmptyDataHash(current) : h->asString() == dataHash(current));
    if (!clientHolds) sendText(dataPushMessage(join(path), current, l.tag));
    return reply(r, "ok", os::Dictionary{}, dropPoint);
  }
  if (action == "n") {
    std::string q = queryOf(body["q"]);
    std::erase_if(listens,
                  [&](const Listen& o) { return o.path == path && queryOf(o.query) == q; });
    return reply(r, "ok", {}, dropPoint);
  }
  if (action == "p" || action == "m" || action == "o" || action == "om" || action == "oc") {
    if (!st->allowed(ns, path, true, authed))
      return reply(r, "permission_denied", "Permission denied", dropPoint);
    if (action == "p") {
      if (const os::Value* h = body.find("h"); h && h->asString() != dataHash(getAt(tree, path)))
        return reply(r, "datastale", "The transaction had conflicts.", dropPoint);
      os::Value value = normalize(resolveServerValues(body["d"], getAt(tree, path)));
      setAt(tree, path, 0, value);
      st->writeApplied(ns, path, value, false, {});
    } else if (action == "m") {
      const auto* d = body["d"].getDictionary();
      if (!d) return reply(r, "invalid_request", "Merge data must be an object", dropPoint);
      st->writeApplied(ns, path, {}, true, os::Value(mergeAt(tree, path, *d)));
    } else if (action == "oc") {
      std::erase_if(onDisconnect, [&](const auto& op) {
        return isPrefix(path, split(op.second["p"].asString()));
      });
    } else {
      onDisconnect.emplace_back(action, body);
    }
    return reply(r, "ok", {}, dropPoint);
  }
  if (action == "s") {
    if (const auto* c = body["c"].getDictionary())
      for (const auto& [k, v] : *c) st->stats[k] = v;
    return reply(r, "ok", {}, dropPoint);
  }
  reply(r, "invalid_request", "Unknown action: " + action, dropPoint);
}

// ---- the server -------------------------------------------------------------------

DatabaseServer::DatabaseServer(Options options)
    : options_(options), state_(std::make_shared<State>(std::move(options))) {
  state_->redirectHost = state_->options.redirectHost;
}

DatabaseServer::~DatabaseServer() {
  stop();
}

bool DatabaseServer::start() {
  State& s = *state_;
  if (s.running) return true;
  try {
    if (!s.options.certificateFile.empty()) {
      s.sslContext.emplace(net::ssl::context::tls_server);
      s.sslContext->use_certificate_chain_file(s.options.certificateFile);
      s.sslContext->use_private_key_file(s.options.privateKeyFile, net::ssl::context::pem);
    }
    s.acceptor.emplace(s.ioc);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), s.options.port);
    s.acceptor->open(ep.protocol());
    s.acceptor->set_option(net::socket_base::reuse_address(true));
    s.acceptor->bind(ep);
    s.acceptor->listen();
    s.port = s.acceptor->local_endpoint().port();
  } catch (const std::exception&) {
    s.acceptor.reset();
    s.port = 0;
    return false;
  }
  s.accept();
  s.running = true;
  s.thread = std::thread([&s] { s.ioc.run(); });
  return true;
}

void DatabaseServer::stop() {
  State& s = *state_;
  if (!s.running) return;
  s.running = false;
  s.ioc.stop();
  if (s.thread.joinable()) s.thread.join();
  // The I/O thread has ended: sockets can be closed from here.
  beast::error_code ec;
  s.acceptor->close(ec);
  std::lock_guard<std::recursive_mutex> g(s.mu);
  for (auto& session : s.sessions) {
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

void DatabaseServer::setData(const std::string& ns, const std::string& path,
                             const os::Value& value) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  os::Value& tree = state_->trees[ns];
  setAt(tree, split(path), 0, value);
}

void DatabaseServer::write(const std::string& ns, const std::string& path, const os::Value& value) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  const Segments segments = split(path);
  os::Value& tree = state_->trees[ns];
  setAt(tree, segments, 0, value);
  state_->writeApplied(ns, segments, value, false, {});
}

os::Value DatabaseServer::data(const std::string& ns, const std::string& path) const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  auto it = state_->trees.find(ns);
  return it == state_->trees.end() ? os::Value() : getAt(it->second, split(path));
}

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

std::string DatabaseServer::hashOf(const std::string& ns, const std::string& path) const {
  return dataHash(data(ns, path));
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
    if (s->token != token) continue;
    s->token.reset();
    s->sendText(dataMessage(
        os::Dictionary{{"a", "ac"}, {"b", os::Dictionary{{"s", status}, {"d", reason}}}}));
  }
}

void DatabaseServer::setRule(const std::string& ns, const std::string& prefix, Access read,
                             Access write) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  Segments p = split(prefix);
  std::erase_if(state_->rules, [&](const auto& r) { return r.ns == ns && r.prefix == p; });
  state_->rules.push_back({ns, p, read, write});
  for (auto& s : state_->sessions) {
    if (s->ns != ns) continue;
    std::erase_if(s->listens, [&](const Session::Listen& l) {
      if (state_->allowed(ns, l.path, false, s->token.has_value())) return false;
      s->sendText(
          dataMessage(os::Dictionary{{"a", "c"}, {"b", os::Dictionary{{"p", join(l.path)}}}}));
      return true;
    });
  }
}

size_t DatabaseServer::openConnections() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  size_t n = 0;
  for (const auto& s : state_->sessions) n += s->open && !s->ended ? 1 : 0;
  return n;
}

size_t DatabaseServer::totalConnections() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->total;
}

std::vector<DatabaseServer::RecordedRequest> DatabaseServer::requests() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->recorded;
}

size_t DatabaseServer::requestCount(const std::string& action) const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  size_t n = 0;
  for (const auto& r : state_->recorded) n += r.action == action ? 1 : 0;
  return n;
}

std::vector<std::string> DatabaseServer::receivedMessages() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return {state_->received.begin(), state_->received.end()};
}

std::vector<os::Value> DatabaseServer::appliedWrites() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->applied;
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
      os::Dictionary d{{"p", join(l.path)}, {"q", l.query}};
      if (l.tag) d["t"] = *l.tag;
      out.emplace_back(std::move(d));
    }
  return out;
}

void DatabaseServer::pushToAll(const os::Value& message) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) s->sendText(dataMessage(message));
}

void DatabaseServer::resetAllTo(const std::string& host) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) {
    s->sendText(envelope("c", os::Dictionary{{"t", "r"}, {"d", host}}));
    s->drop();
  }
}

void DatabaseServer::killAll(const std::string& reason) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions)
    s->sendText(envelope("c", os::Dictionary{{"t", "s"}, {"d", reason}}));
}

void DatabaseServer::dropConnections() {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) s->drop();
}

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

void DatabaseServer::setWithholdReplies(bool withhold) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->withhold = withhold;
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
        s->silenced = true;
        s->silence();
        silenced = true;
      } else if (!silent && s->silenced) {
        // A connection that stopped reading cannot resume; it ends as if the
        // client had gone.
        s->silenced = false;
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

void DatabaseServer::sendRawBytes(const std::string& bytes) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (auto& s : state_->sessions) s->post({Session::Out::Raw, bytes});
}

void DatabaseServer::sendOversizedFrame(uint64_t declaredLength, size_t sentBytes) {
  std::string frame;
  frame.push_back(char(0x81));
  frame.push_back(char(127));
  for (int i = 0; i < 8; ++i) frame.push_back(char(declaredLength >> (56 - 8 * i)));
  frame.append(sentBytes, 'x');
  sendRawBytes(frame);
}

}  // namespace services
