// services::HttpStandIn: a scripted HTTP(S) server on 127.0.0.1 that records
// every request and answers what the test scripted, for the HTTP backends'
// stand-ins and the tests of the clients that call them.
//
// What a caller may rely on:
//  - Every request (any method, any path) is recorded, in arrival order,
//    before it is answered: a test sees the body even when the reply drops
//    the connection.
//  - A request whose body stopped before its end because the client ended
//    the connection (a client killed, or one that gave up its upload) is
//    recorded as cut short, with what arrived of it. A body that stopped
//    for another reason (a read that timed out on a connection still open,
//    a form that does not end where its length says) is not cut short.
//  - Replies: each path has a queue of scripted replies, used once each in
//    order; when it is empty, the path's responder (a function of the
//    request, for stand-ins that compute their answers), else the path's
//    default reply, else the responder of the longest prefix of the path;
//    else the server-wide default (200, empty body). Paths match exactly (no
//    query string).
//  - A reply may wait before answering: a real-time delay, or a hold until
//    releaseHeld() (or stop()). A reply may drop the connection: the status
//    line and headers go out, promising a body, and the socket is closed.
//  - With TLS options the server speaks HTTPS with the given certificate
//    (see SelfSignedCertificate.h); baseURL() then starts "https://".
//  - Thread-safe; requests are served on the server's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/StandInServer.h"

namespace services {

using HeaderMap = std::multimap<std::string, std::string>;

// One part of a multipart/form-data body, in arrival order.
struct RecordedPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  HeaderMap headers;
  // The raw body; empty for a multipart/form-data body, which the HTTP layer
  // hands over already split: see `parts`.
  std::string body;
  std::vector<RecordedPart> parts;
  bool multipart = false;
  // The multipart body split cleanly, up to its closing boundary.
  bool multipartIntact = false;
  // The body stopped before its end because the client ended the
  // connection: what arrived is not the whole request, and no answer
  // reaches the client.
  bool cutShort = false;
  // The first value of a header (names compare case-insensitively), or "".
  std::string header(const std::string& name) const;
  // The boundary of a "multipart/form-data" Content-Type (quotes taken
  // off); nullopt for another type or without a non-empty boundary.
  std::optional<std::string> multipartBoundary() const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  HeaderMap headers;
  double delaySeconds = 0;
  bool holdUntilReleased = false;
  bool dropConnection = false;

  // Builders: ScriptedReply::withStatus(503, "busy").header("Retry-After", "1").held()
  static ScriptedReply withStatus(int status, std::string body = {}) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  ScriptedReply& header(std::string name, std::string value) {
    headers.emplace(std::move(name), std::move(value));
    return *this;
  }
  ScriptedReply& delayedBy(double seconds) {
    delaySeconds = seconds;
    return *this;
  }
  ScriptedReply& held() {
    holdUntilReleased = true;
    return *this;
  }
  ScriptedReply& dropped() {
    dropConnection = true;
    return *this;
  }
};

class HttpStandIn : public StandInServer {
 public:
  struct Options {
    // PEM files of the server's certificate and key; both empty for plain HTTP.
    std::string certificateFile;
    std::string privateKeyFile;
  };

  HttpStandIn();
  explicit HttpStandIn(Options options);
  ~HttpStandIn() override;
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  bool start() override;
  void stop() override;
  uint16_t port() const override;
  std::string baseURL() const override;

  void enqueueReply(const std::string& path, ScriptedReply reply);
  void setDefaultReply(const std::string& path, ScriptedReply reply);
  // Computes the reply of `path` when no scripted one is queued; runs on the
  // server's threads.
  using Responder = std::function<ScriptedReply(const RecordedRequest&)>;
  void setResponder(const std::string& path, Responder responder);
  // Computes the reply of every path that begins with `prefix` and has no
  // scripted reply, responder or default of its own; the longest prefix wins.
  void setPrefixResponder(const std::string& prefix, Responder responder);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  void clearRequests();
  // Number of replies currently held; lets every held reply go.
  size_t heldCount() const;
  void releaseHeld();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace services
