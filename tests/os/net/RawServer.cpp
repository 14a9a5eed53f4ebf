/*
 * One background thread serves every client, sleeping in poll over a wake pipe, the listening
 * socket and the open connections. start() binds a free port and launches that thread, whose loop
 * gathers bytes per connection until they form a whole request and then sends the scripted reply.
 * The accessors for bytes and counts share a mutex with the loop, so a test may call them while it
 * runs. The destructor wakes the thread through the pipe and joins it before closing the
 * descriptors it polls.
 */
#include "tests/os/net/RawServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace net_test {

struct RawServer::State {
  std::string reply;
  bool closeAfterReply = true;
  int listener = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread thread;

  // Guards the three fields below. The reply, the port and the descriptors are set before the
  // thread starts, so the loop reads them without it.
  mutable std::mutex mu;
  std::string received;
  size_t connections = 0;
  size_t closedByClient = 0;

  // Whether `pending` holds a whole request: headers and the promised body.
  static bool complete(const std::string& pending) {
    auto end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    std::string head = pending.substr(0, end);
    for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    // The 4 is the blank line's CRLFCRLF: with end at 40 and Content-Length 5, the request is
    // whole at 49 bytes. Without the header, length stays 0 and the headers alone suffice.
    return pending.size() >= end + 4 + length;
  }

  void run() {
    std::map<int, std::string> clients;  // fd -> bytes of the request in progress
    for (;;) {
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (auto& [fd, pending] : clients) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      // Tested before any socket, so shutdown wins over waiting traffic. The poll has no time-out,
      // and this byte is what ends an idle loop.
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) {
          clients.emplace(fd, std::string());
          std::lock_guard<std::mutex> lock(mu);
          ++connections;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int fd = fds[i].fd;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(fd);
          clients.erase(fd);
          std::lock_guard<std::mutex> lock(mu);
          ++closedByClient;
          continue;
        }
        std::string& pending = clients[fd];
        pending.append(buffer, static_cast<size_t>(n));
        {
          // Recorded before the reply goes out, so a client that has its answer can count on
          // received() holding its request.
          std::lock_guard<std::mutex> lock(mu);
          received.append(buffer, static_cast<size_t>(n));
        }
        if (!reply.empty() && complete(pending)) {
          pending.clear();
          (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          if (closeAfterReply) {
            close(fd);
            clients.erase(fd);
          }
        }
      }
    }
    for (auto& [fd, pending] : clients) close(fd);
  }
};

RawServer::RawServer(std::string reply, bool closeAfterReply) : s_(std::make_shared<State>()) {
  s_->reply = std::move(reply);
  s_->closeAfterReply = closeAfterReply;
}

RawServer::~RawServer() {
  if (s_->thread.joinable()) {
    (void)!write(s_->wake[1], "x", 1);
    s_->thread.join();
  }
  for (int fd : {s_->listener, s_->wake[0], s_->wake[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool RawServer::start() {
  if (pipe(s_->wake) != 0) return false;
  s_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s_->listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (bind(s_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s_->listener, 16) != 0 ||
      getsockname(s_->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return false;
  }
  s_->port = ntohs(address.sin_port);
  // The lambda holds its own reference to the state, so the loop's data lives as long as the
  // thread does.
  s_->thread = std::thread([state = s_] { state->run(); });
  return true;
}

uint16_t RawServer::port() const {
  return s_->port;
}

std::string RawServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(s_->port);
}

std::string RawServer::received() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->received;
}

size_t RawServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->connections;
}

size_t RawServer::closedByClient() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->closedByClient;
}

}  // namespace net_test
