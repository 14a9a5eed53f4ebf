// What every cpp-httplib stand-in does to come up on 127.0.0.1: make its
// server (TLS when it has a certificate, patient with slow clients) and serve
// it on a thread of its own.
// Include from the stand-ins' .cpp files only (it brings in cpp-httplib).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace services::loopback {

// A TLS server when `certificateFile` is set, else a plain one; null when
// the server cannot be made (unreadable certificate or key).
inline std::unique_ptr<httplib::Server> makeServer(const std::string& certificateFile,
                                                   const std::string& privateKeyFile) {
  std::unique_ptr<httplib::Server> server;
  if (!certificateFile.empty()) {
    server = std::make_unique<httplib::SSLServer>(certificateFile.c_str(), privateKeyFile.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) return nullptr;
  // A client on a loaded machine may take seconds between connecting, its
  // TLS handshake and sending; the library's 5-second default would drop it.
  server->set_read_timeout(30, 0);
  server->set_write_timeout(30, 0);
  // Answers go out at once: with Nagle's algorithm a reply written in more
  // than one piece waits for the client's delayed acknowledgement.
  server->set_tcp_nodelay(true);
  return server;
}

// Binds `server` to an ephemeral port of 127.0.0.1 and serves it on
// `thread`. Answers the port once the server listens (stop() only reaches a
// listening server), or 0 when it cannot bind or does not come up.
inline uint16_t serveOnLoopback(httplib::Server& server, std::thread& thread) {
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  httplib::Server* serving = &server;
  thread = std::thread([serving] { serving->listen_after_bind(); });
  // A bounded wait on the server's own start-up, never on a test's behalf.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server.is_running() ? static_cast<uint16_t>(port) : 0;
}

}  // namespace services::loopback
