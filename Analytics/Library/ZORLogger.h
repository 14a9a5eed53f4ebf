// ZORLogger: what the tracker's logger offers; ZORDefaultLogger: the logger
// the facade starts with, writing "VERBOSE: ", "INFO: ", "WARNING: " and
// "ERROR: " lines to the system log (standard error).
//
// Levels: 0 none, 1 error, 2 warning, 3 info, 4 verbose; a message is written
// when the logger's level is at least the message's level, never at 0. The
// default logger starts at 2 (warning).
//
// Every message of the tracker's classes goes through ZOR_LOG(level, text),
// which prefixes "RoruroZuzezurad 3.17 <function> (<file>:<line>): " and
// hands the line to the facade's current logger (ZOR::sharedLogger()); the
// builder's type messages go through zorLogPlain() without that prefix. A
// logger gets each message as one line of valid text: zorLog() and
// zorLogPlain() escape it, exactly once (os::Strings::escapingStrayBytes:
// bytes that are not UTF-8 and control characters, a newline in a folder's
// name, as \xNN, a backslash as \\), so a logger writes what it gets as it
// is, and callers pass paths and reasons as they are, never escaped.
// Loggers may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

enum ZORLogLevel : uint64_t {
  kZORLogLevelNone = 0,
  kZORLogLevelError = 1,
  kZORLogLevelWarning = 2,
  kZORLogLevelInfo = 3,
  kZORLogLevelVerbose = 4,
};

class ZORLogger {
 public:
  virtual ~ZORLogger() = default;
  virtual void verbose(const std::string& message) = 0;
  virtual void info(const std::string& message) = 0;
  virtual void warning(const std::string& message) = 0;
  virtual void error(const std::string& message) = 0;
  virtual uint64_t logLevel() const = 0;
  virtual void setLogLevel(uint64_t level) = 0;
};
using ZORLoggerPtr = std::shared_ptr<ZORLogger>;

class ZORDefaultLogger : public ZORLogger {
 public:
  void verbose(const std::string& message) override;
  void info(const std::string& message) override;
  void warning(const std::string& message) override;
  void error(const std::string& message) override;
  uint64_t logLevel() const override { return logLevel_.load(); }
  void setLogLevel(uint64_t level) override { logLevel_.store(level); }

 private:
  void write(uint64_t level, const char* prefix, const std::string& message);
  std::atomic<uint64_t> logLevel_{kZORLogLevelWarning};
};

// The tracker's library name and version as log lines and hits carry them.
inline constexpr const char* kZORLibraryName = "RoruroZuzezurad";
inline constexpr const char* kZORLibraryVersion = "3.17";

// The logger every message goes through (the facade's), and its
// replacement (ZOR::setLogger()).
ZORLoggerPtr zorCurrentLogger();
void zorReplaceLogger(ZORLoggerPtr logger);

// Writes one message at a level through the facade's logger, with the
// tracker's line prefix.
void zorLog(ZORLogLevel level, const char* function, const char* file, int line,
            const std::string& message);
// Writes one message without the prefix.
void zorLogPlain(ZORLogLevel level, const std::string& message);

// Whether the current logger writes messages of that level (so a message is
// only built when it will be written).
bool zorWillLog(ZORLogLevel level);

#define ZOR_LOG(level, message)                                            \
  do {                                                                     \
    if (zorWillLog(level)) {                                               \
      zorLog((level), __PRETTY_FUNCTION__, __FILE__, __LINE__, (message)); \
    }                                                                      \
  } while (0)
#define ZOR_ERROR(message) ZOR_LOG(kZORLogLevelError, message)
#define ZOR_WARNING(message) ZOR_LOG(kZORLogLevelWarning, message)
#define ZOR_INFO(message) ZOR_LOG(kZORLogLevelInfo, message)
#define ZOR_VERBOSE(message) ZOR_LOG(kZORLogLevelVerbose, message)
