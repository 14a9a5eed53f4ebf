// A bare TCP server on 127.0.0.1 for the os/net tests: it records every byte
// a client sends and answers with a scripted raw reply once a whole request
// (header block plus Content-Length body) has arrived, or never answers at
// all while holding the connection open. For what HttpStandIn cannot show:
// the exact bytes on the wire, silence, and malformed answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace net_test {

class RawServer {
 public:
  // `reply` empty: accept and never answer.
  explicit RawServer(std::string reply = {}, bool closeAfterReply = true);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool start();
  uint16_t port() const;
  std::string baseURL() const;
  // Every byte received so far, over all connections, in arrival order.
  std::string received() const;
  size_t connectionCount() const;
  // Connections the client closed (end of stream seen).
  size_t closedByClient() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace net_test
