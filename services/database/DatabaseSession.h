// The loopback database server's inside: the shared state behind
// DatabaseServer and one Session per client connection. A session owns its
// socket on the server's I/O thread; its request handling runs under the
// state's mutex. Requests go to the endpoint of their family, each in a file
// of its own: AuthEndpoint.cpp ("auth", "unauth"), ListenEndpoint.cpp ("q",
// "n"), WriteEndpoint.cpp ("p", "m"), OnDisconnectEndpoint.cpp ("o", "om",
// "oc"), StatsEndpoint.cpp ("s"); plain HTTP requests go to FileEndpoint.cpp.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services/database/DatabaseServer.h"
#include "services/database/DatabaseTree.h"
#include "services/database/IDTokenVerifier.h"

namespace services {

namespace dbserver {
struct Session;
}

struct DatabaseServer::State {
  explicit State(Options o) : options(std::move(o)) {}
  Options options;
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::ssl::context> sslContext;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
  bool running = false;
  std::string startError;

  mutable std::recursive_mutex mu;
  std::map<std::string, os::Value> trees;
  std::map<std::string, std::string> tokens;
  // Made at the first "auth" when the options name the identity service.
  std::unique_ptr<dbserver::IDTokenVerifier> idTokens;
  struct Rule {
    std::string ns;
    dbserver::Segments prefix;
    Access read, write;
  };
  std::vector<Rule> rules;
  std::vector<std::shared_ptr<dbserver::Session>> sessions;
  uint64_t nextConnection = 1;
  size_t total = 0;
  std::deque<RecordedRequest> recorded;
  std::map<std::string, size_t> requestCounts;
  std::deque<std::string> received;
  std::deque<os::Value> applied;
  os::Dictionary stats;
  std::map<std::string, DropPoint> dropOn;
  std::map<std::string, std::pair<std::string, std::string>> failOn;
  std::set<std::string> garbleOn;
  std::string redirectHost;
  bool withhold = false, silent = false, split = false, holdHandshakes = false;
  // Open connections waiting for their handshake (setHoldHandshakes).
  std::vector<std::weak_ptr<dbserver::Session>> handshakesHeld;
  // Set: only replies to this action are withheld.
  std::string withholdAction;

  bool allowed(const std::string& ns, const dbserver::Segments& path, bool write,
               bool authed) const;

  void accept();
  // Records a write and pushes it to the listeners it concerns.
  void writeApplied(const std::string& ns, const dbserver::Segments& path, const os::Value& value,
                    bool merge, const os::Value& mergeData);
};

namespace dbserver {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using DropAt = std::optional<DatabaseServer::DropPoint>;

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

  Session(DatabaseServer::State* st, tcp::socket socket);

  DatabaseServer::State* st;
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls;
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;

  // Guarded by st->mu.
  uint64_t id = 0;
  std::string ns;
  std::optional<std::string> token;
  double tokenExpires = 0;  // of an ID token, seconds since 1970; 0: none
  std::vector<Listen> listens;
  std::vector<std::pair<std::string, os::Value>> onDisconnect;
  std::vector<std::string> withheld;
  // The action of the request being handled.
  std::string handlingAction;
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

  // --- transport (DatabaseSession.cpp) -----------------------------------------
  void start();
  void readRequest();
  void acceptUpgrade();
  void opened();
  // Sends the handshake ("c"/"h"); under st->mu.
  void sendHandshake();
  void read();
  // Any thread: queue bytes for the I/O thread.
  void post(Out o);
  void sendText(std::string text) { post({Out::Text, std::move(text)}); }
  void writeNext();
  void drop() { post({Out::Drop, {}}); }
  void silence();
  void ended_(bool wasOpen);
  void handleText(const std::string& text);
  void handleRequest(int64_t r, const std::string& action, const os::Value& body);
  void reply(int64_t r, const std::string& status, os::Value data, DropAt drop);

  // --- endpoints, by family ------------------------------------------------------
  // A plain HTTP request: a file of the files folder, else 404.
  void answerPlainRequest();
  void handleAuth(int64_t r, const std::string& action, const os::Value& body, DropAt drop);
  // An ID token that expired on this connection is handled as revoked: "ac"
  // with "expired_token", and the connection is unauthenticated.
  void expireIDTokenIfDue();
  void handleListen(int64_t r, const std::string& action, const os::Value& body, DropAt drop);
  void handleWrite(int64_t r, const std::string& action, const os::Value& body, DropAt drop);
  void handleOnDisconnect(int64_t r, const std::string& action, const os::Value& body, DropAt drop);
  // The client went away: its on-disconnect operations run now, in order.
  void runOnDisconnect();
  void handleStats(int64_t r, const std::string& action, const os::Value& body, DropAt drop);
};

}  // namespace dbserver
}  // namespace services
