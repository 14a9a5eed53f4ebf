// services::PushService: a loopback stand-in of the push service. Servers
// post a payload for a device token; each device listens for its own
// payloads, which it receives in the order they were posted.
//
//   POST /v1/push/<token hex>   body: a JSON object (the payload)
//        -> 200 {"id": <n>}  (n counts the payloads of that device from 1)
//        -> 400 when the body is not a JSON object, 404 for a bad token
//   GET  /v1/devices/<token hex>/next?after=<n>
//        -> 200 {"id": <m>, "payload": {...}}: the first deliverable payload
//           with an id above n, as soon as there is one;
//        -> 204 when none arrives within the long-poll time (pollSeconds).
//
// What a caller may rely on:
//  - Tokens are hexadecimal and compared without case.
//  - Faults (setFault): Hold keeps the device's later payloads back until
//    release() (then they are delivered in order); Drop accepts the next
//    post and never delivers it. A fault applies to one device token, or to
//    every device for the empty token.
//  - posted() lists every accepted post (token, id, payload text); the
//    payload's secrets are not logged: log lines carry the token's first
//    eight digits and the payload's size only.
//  - Thread-safe; served on its own threads; stop() ends waiting polls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/StandInServer.h"

namespace services {

class PushService : public StandInServer {
 public:
  struct Options {
    // PEM files of the server's certificate and key; both empty serve plain HTTP.
    std::string certificateFile;
    std::string privateKeyFile;
    double pollSeconds = 20;
    std::function<void(const std::string&)> log;
  };
  enum class Fault { None, Hold, Drop };
  struct Posted {
    std::string token;  // lowercase hex
    int64_t id = 0;
    std::string payload;  // JSON text
    bool dropped = false;
  };

  explicit PushService(Options options);
  ~PushService() override;
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  bool start() override;
  void stop() override;
  uint16_t port() const override;
  std::string baseURL() const override;

  // Posts as a server would, without the network (the same rules).
  int64_t post(const std::string& tokenHex, const std::string& payloadJSON);
  void setFault(const std::string& tokenHex, Fault fault);
  // Ends a Hold: the held payloads become deliverable.
  void release(const std::string& tokenHex);
  std::vector<Posted> posted() const;
  // Payloads handed to the device so far.
  size_t delivered(const std::string& tokenHex) const;
  // How many polls are waiting now (tests wait until a device listens).
  size_t waitingPolls() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace services
