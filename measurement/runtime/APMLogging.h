// APMLogging: what the monitor hands its console lines to. The monitor calls
// logMessage() on its own serial queue, one line at a time, in the order the
// reports were made.
#pragma once

#include <cstdint>
#include <string>

class APMLogging {
 public:
  virtual ~APMLogging() = default;
  // `message` is the finished text (not a format); `level` the monitor level.
  virtual void logMessage(const std::string& message, const std::string& logTag,
                          int64_t messageCode, int level) = 0;
};
