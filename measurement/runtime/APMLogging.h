// APMLogging: what the monitor hands its console lines to. The monitor calls
// logMessage() on its own serial queue, one line at a time, in the order the
// reports were made.
#pragma once

#include <cstdint>
#include <string>

class APMLogging {
 public:
  virtual ~APMLogging() = default;
  // `message` is the finished text (not a format) as it is: a context may
  // name a file whose name holds stray bytes or a newline. The logger shows
  // it as one line of valid text, escaping it exactly once
  // (os::Strings::escapingStrayBytes; APMASLLogger leaves that to
  // GULLogger). `level` is the monitor level.
  virtual void logMessage(const std::string& message, const std::string& logTag,
                          int64_t messageCode, int level) = 0;
};
