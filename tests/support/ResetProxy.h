// Test support: a TCP proxy on 127.0.0.1 in front of a local server that
// cuts the first N connections once their first bytes (a TLS client hello)
// arrive, as a flaky network does in the middle of a handshake: with a reset
// (the default) or by closing its end (the client reads end of stream). Every
// later connection is carried through both ways unchanged.
//
// Header-only and free of project dependencies. Connections reset so far
// and connections seen are counted; the destructor stops every thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morvi_test {

class ResetProxy {
 public:
  enum class Cut { Reset, Close };

  ResetProxy(uint16_t targetPort, int resets, Cut cut = Cut::Reset)
      : targetPort_(targetPort), cut_(cut), resetsLeft_(resets) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ResetProxy() {
    stop_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ResetProxy(const ResetProxy&) = delete;
  ResetProxy& operator=(const ResetProxy&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  int resetsDone() const { return resetsDone_.load(); }
  int connections() const { return connections_.load(); }

 private:
  static constexpr int kTickMs = 50;

  void acceptLoop() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.fetch_add(1);
      const bool reset = resetsLeft_.fetch_sub(1) > 0;
      std::lock_guard lock(mu_);
      threads_.emplace_back(
          [this, client, reset] { reset ? resetAfterHello(client) : carry(client); });
    }
  }

  // Waits for the client's first bytes, then cuts the connection.
  void resetAfterHello(int client) {
    char buffer[4096];
    for (int waited = 0; waited < 10000 && !stop_.load(); waited += kTickMs) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) > 0) {
        (void)::recv(client, buffer, sizeof buffer, 0);
        break;
      }
    }
    resetsDone_.fetch_add(1);  // counted before the client can see it
    if (cut_ == Cut::Reset) {
      linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      // Whatever else came is read first: unread bytes would make the
      // close a reset.
      ::shutdown(client, SHUT_WR);
      for (int waited = 0; waited < 2000 && !stop_.load(); waited += kTickMs) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, kTickMs) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
    ::close(client);
  }

  void carry(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(targetPort_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    char buffer[16384];
    bool open[2] = {true, true};  // client -> server, server -> client
    while (!stop_.load() && (open[0] || open[1])) {
      pollfd p[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {server, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (::poll(p, 2, kTickMs) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!open[side] || !(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
          open[side] = false;
          ::shutdown(to, SHUT_WR);
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            open[0] = open[1] = false;
            break;
          }
          sent += w;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  uint16_t targetPort_;
  Cut cut_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> resetsLeft_;
  std::atomic<int> resetsDone_{0};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace morvi_test
