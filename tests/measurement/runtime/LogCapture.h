// Test support: the console lines the measurement monitor prints through the
// utility logger, captured from its sink.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/rarivu/GULLogger.h"

namespace morvi_test {

class LogCapture {
 public:
  explicit LogCapture(GULLoggerLevel level = GULLoggerLevelDebug) {
    GULLoggerReset();
    GULSetLoggerLevel(level);
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { GULLoggerReset(); }

  std::vector<GULLoggerLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines with the code, e.g. "I-ACS030000".
  std::vector<GULLoggerLine> withCode(const std::string& code) const {
    std::vector<GULLoggerLine> out;
    for (auto& l : lines()) {
      if (l.code == code) out.push_back(l);
    }
    return out;
  }
  // The codes in the order printed.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.code);
    return out;
  }
  // Waits (real time, capped) until a line with the code was printed.
  bool waitFor(const std::string& code, size_t count = 1) const {
    return os::dispatch::waitUntil([&] { return withCode(code).size() >= count; }, 20);
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<GULLoggerLine> lines_;
};

}  // namespace morvi_test
