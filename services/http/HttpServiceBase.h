// services::HttpServiceBase: what the HTTP stand-ins built on HttpStandIn
// share: the serving, a state (with the HttpStandIn in it) that their
// answers read, and, for the stand-ins that judge a client's uploads (the
// event analytics collection and the crash report services), requests
// refused with 400 and a reason and scripted faults.
//
// What a caller may rely on:
//  - start(), stop(), port(), baseURL(), requests() and requestCount() are
//    the HttpStandIn's; the service stops when destroyed.
//  - A service answers a path (or every path under a prefix) from its state
//    while the state lives, 503 after.
//  - The shared faults, for the services that publish them (the others
//    script faults of their own): faults are queued with injectFault() and
//    used once each, in order, by the answers that take one;
//    setPermanentFault() gives every answer one while the queue is empty
//    (nullopt: none).
//  - A shared fault changes the real answer: a status (not 0) replaces it
//    with {"error":"scripted"} as application/json, with "Retry-After" when
//    given; a malformed body replaces its body with text that is not JSON;
//    a delay makes it late (real time); a dropped connection sends the
//    status line and headers, promising a body, and closes the connection.
//    What the service keeps of a faulted request is the service's to say.
//  - rejections() are the reasons of the requests refused with 400, in order.
//  - A request cut short (HttpStandIn: its client ended the connection
//    before its body's end) is no request the client sent whole: the
//    stand-ins that judge uploads do not judge it, keep nothing of it and
//    answer it 400 (no client hears it); cutRequests() says what arrived of
//    each, in order.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/StandInServer.h"
#include "services/http/HttpStandIn.h"

namespace services {

struct ServiceFault {
  int status = 0;  // 0: the real status
  std::optional<std::string> retryAfter{};
  double delaySeconds = 0;
  bool dropConnection = false;
  bool malformedBody = false;
};

class HttpServiceBase : public StandInServer {
 public:
  using Fault = ServiceFault;

  ~HttpServiceBase() override;
  HttpServiceBase(const HttpServiceBase&) = delete;
  HttpServiceBase& operator=(const HttpServiceBase&) = delete;

  bool start() override;
  void stop() override;
  uint16_t port() const override;
  std::string baseURL() const override;

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;

 protected:
  // The shared faults and refusals; a service that takes them publishes
  // these with using-declarations.
  void injectFault(Fault fault);
  void setPermanentFault(std::optional<Fault> fault);
  std::vector<std::string> rejections() const;
  std::vector<std::string> cutRequests() const;

  // The shared part of a service's state; a service's own state derives
  // from it. Its answers run on the server's threads.
  struct Core {
    explicit Core(HttpStandIn::Options tls) : http(std::move(tls)) {}
    virtual ~Core() = default;

    HttpStandIn http;
    mutable std::mutex mu;
    std::vector<Fault> faults;
    std::optional<Fault> permanent;
    std::vector<std::string> rejections;
    std::vector<std::string> cuts;

    // The next queued fault, else the permanent one.
    std::optional<Fault> takeFault();
    // Records the reason and answers 400 {"error": reason}.
    ScriptedReply reject(const std::string& reason);
    // Records what arrived of a request cut short and answers 400, unjudged.
    ScriptedReply cutShort(const RecordedRequest& request);
    // The answer as the fault changes it, if there is one.
    static ScriptedReply withFault(ScriptedReply reply, const std::optional<Fault>& fault);
  };

  explicit HttpServiceBase(std::shared_ptr<Core> core);

  // Answers the requests of `path` with `answer(state, request)` (a member
  // function of the state, or a callable taking it first) while the state
  // lives (503 after).
  template <class State, class Answer>
  void answerPath(const std::string& path, const std::shared_ptr<State>& state, Answer answer) {
    core_->http.setResponder(path, answerWhileAlive(state, std::move(answer)));
  }
  // The same for every path that begins with `prefix` (see
  // HttpStandIn::setPrefixResponder).
  template <class State, class Answer>
  void answerPrefix(const std::string& prefix, const std::shared_ptr<State>& state, Answer answer) {
    core_->http.setPrefixResponder(prefix, answerWhileAlive(state, std::move(answer)));
  }

 private:
  template <class State, class Answer>
  static HttpStandIn::Responder answerWhileAlive(const std::shared_ptr<State>& state,
                                                 Answer answer) {
    std::weak_ptr<State> weak = state;
    return [weak, answer = std::move(answer)](const RecordedRequest& request) {
      auto locked = weak.lock();
      if (!locked) return ScriptedReply::withStatus(503, "{}");
      return std::invoke(answer, *locked, request);
    };
  }

  std::shared_ptr<Core> core_;
};

}  // namespace services
