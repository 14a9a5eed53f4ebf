// Shared by the os/net tests: a temporary folder (under TMPDIR, with a space
// in its path) removed afterwards, and what a task's completion saw.
#pragma once

#include <stdlib.h>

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
  // Waits (real-time cap) for the completion, then lets the queue run dry so
  // that a second call, were there one, would have been counted.
  bool settle(const os::dispatch::QueuePtr& queue) {
    bool done = os::dispatch::waitUntil([&] { return calls.load() >= 1; }, 20);
    queue->sync([] {});
    return done;
  }
  int64_t errorCode() {
    std::lock_guard<std::mutex> lock(mu);
    return error ? error->code : 0;
  }
};

}  // namespace net_test
