// Shared by the os/net tests: a temporary folder (under TMPDIR, with a space
// in its path) removed afterwards, and what a task's completion saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/net/URLSession.h"
#include "tests/support/ExternalTool.h"

namespace net_test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = morvi_test::tempDir() + "/os net XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to the named file and answers its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
    return file(name);
  }

 private:
  std::string path_;
};

// A TCP socket bound to a free loopback port; `port` is 0 when that failed.
inline int boundLoopbackSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  *port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    *port = ntohs(address.sin_port);
  }
  return fd;
}

// A loopback port that refuses connections: bound (so nothing else takes it
// meanwhile) but not listening.
class RefusingPort {
 public:
  RefusingPort() { fd_ = boundLoopbackSocket(&port_); }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that listens but accepts only when asked: connections
// complete in the kernel's backlog and then hear nothing.
class ListeningPort {
 public:
  ListeningPort() {
    fd_ = boundLoopbackSocket(&port_);
    if (fd_ >= 0 && listen(fd_, 8) != 0) port_ = 0;
  }
  ~ListeningPort() {
    if (fd_ >= 0) close(fd_);
  }
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;
  uint16_t port() const { return port_; }
  // The next connection made to it (blocks until there is one).
  int acceptOne() { return accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// What one task's completion saw.
struct Outcome {
  std::atomic<int> calls{0};
  std::atomic<bool> onGivenQueue{false};
  std::mutex mu;
  std::string data;
  os::net::HTTPURLResponsePtr response;
  os::ErrorPtr error;

  os::net::DataTaskCompletion handler(const os::dispatch::QueuePtr& queue) {
    return [this, queue](std::string d, os::net::HTTPURLResponsePtr r, os::ErrorPtr e) {
      {
        std::lock_guard<std::mutex> lock(mu);
        data = std::move(d);
        response = std::move(r);
        error = std::move(e);
      }
      onGivenQueue = queue->isCurrent();
      ++calls;
    };
  }
  // Waits for the completion, then lets the queue run dry so that a second
  // call, were there one, would have been counted. The real-time cap lies
  // past a request's default time-out (60 s): a task that is merely slow on
  // a loaded machine still ends with its own answer, not with the cap.
  bool settle(const os::dispatch::QueuePtr& queue) {
    bool done = os::dispatch::waitUntil([&] { return calls.load() >= 1; }, 90);
    queue->sync([] {});
    return done;
  }
  int64_t errorCode() {
    std::lock_guard<std::mutex> lock(mu);
    return error ? error->code : 0;
  }
};

}  // namespace net_test
