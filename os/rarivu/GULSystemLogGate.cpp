/*
 * Caches whether the system log's socket accepts a connect. When a try is due, shouldSend() lets
 * one thread connect and store the result, while the others return the stored flag at once. Three
 * atomics hold the shared state, so no caller waits on another thread's connect.
 */
#include "os/rarivu/GULSystemLogGate.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One connect to the socket, as the system's syslog() makes it: datagram
// first, a stream socket when the other end takes only those.
bool connects(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality fails too, because the terminating zero needs a byte.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // close() may change errno, so it is read first.
  const int error = errno;
  ::close(fd);
  if (!connected && error == EPROTOTYPE && type == SOCK_DGRAM) return connects(path, SOCK_STREAM);
  return connected;
}

}  // namespace

GULSystemLogGate::GULSystemLogGate(std::string socketPath, double retrySeconds)
    : socketPath_(std::move(socketPath)), retryNanos_(static_cast<int64_t>(retrySeconds * 1e9)) {}

bool GULSystemLogGate::reachable() const {
  return connects(socketPath_, SOCK_DGRAM);
}

bool GULSystemLogGate::shouldSend() {
  const int64_t now = steadyNanos();
  if (now >= nextTryNanos_.load(std::memory_order_acquire) && !trying_.exchange(true)) {
    reachable_.store(reachable(), std::memory_order_release);
    // Reading the clock again starts the interval when the connect ended, not when it began.
    nextTryNanos_.store(steadyNanos() + retryNanos_, std::memory_order_release);
    trying_.store(false);
  }
  return reachable_.load(std::memory_order_acquire);
}
