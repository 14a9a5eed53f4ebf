/*
 * Sends messages to one process-wide logger that can be replaced, by default one that writes to
 * stderr. zorLog puts the library, function and source position in front of the message, while
 * zorLogPlain passes it on as it is. Both end in deliver, which fetches the current logger,
 * escapes the text and calls the method for the level. loggerMu guards fetching and replacing, but
 * is not held while a message is written.
 */
#include "Analytics/Library/ZORLogger.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/foundation/Strings.h"

void ZORDefaultLogger::write(uint64_t level, const char* prefix, const std::string& message) {
  // A message is dropped when its level is numerically above the logger's own level.
  if (logLevel_.load() < level) return;
  std::string line = std::string(prefix) + message + "\n";
  // Prefix, text and newline go out in one call, so that another thread's line cannot land between
  // them.
  fwrite(line.data(), 1, line.size(), stderr);
}

void ZORDefaultLogger::verbose(const std::string& message) {
  write(kZORLogLevelVerbose, "VERBOSE: ", message);
}
void ZORDefaultLogger::info(const std::string& message) {
  write(kZORLogLevelInfo, "INFO: ", message);
}
void ZORDefaultLogger::warning(const std::string& message) {
  write(kZORLogLevelWarning, "WARNING: ", message);
}
void ZORDefaultLogger::error(const std::string& message) {
  write(kZORLogLevelError, "ERROR: ", message);
}

namespace {

std::mutex loggerMu;
ZORLoggerPtr& loggerSlot() {
  // Allocated once and never freed, so the slot stays valid for code that logs while static
  // objects are being destroyed.
  static ZORLoggerPtr* logger = new ZORLoggerPtr(std::make_shared<ZORDefaultLogger>());
  return *logger;
}

}  // namespace

ZORLoggerPtr zorCurrentLogger() {
  std::lock_guard<std::mutex> lock(loggerMu);
  // The caller gets its own shared pointer, which keeps the logger alive even if another thread
  // replaces it meanwhile.
  return loggerSlot();
}

bool zorWillLog(ZORLogLevel level) {
  ZORLoggerPtr logger = zorCurrentLogger();
  // Asking about kZORLogLevelNone gives false whatever the logger's level, as does having no
  // logger.
  return logger && level != kZORLogLevelNone && logger->logLevel() >= level;
}

void zorReplaceLogger(ZORLoggerPtr logger) {
  std::lock_guard<std::mutex> lock(loggerMu);
  // A null logger is accepted; deliver then drops messages.
  loggerSlot() = std::move(logger);
}

namespace {

// "void ZORDataStore::save(os::ErrorPtr*)" -> "ZORDataStore::save".
std::string operationName(const char* pretty) {
  std::string text = pretty;
  // The parameter list is cut off first, because its spaces would mislead the search for the last
  // space. "const Foo &Foo::get(int a)" becomes "&Foo::get", and the loop then removes the "&".
  size_t paren = text.find('(');
  if (paren != std::string::npos) text.resize(paren);
  size_t space = text.rfind(' ');
  if (space != std::string::npos) text.erase(0, space + 1);
  while (!text.empty() && (text.front() == '*' || text.front() == '&')) text.erase(0, 1);
  return text;
}

// The logger gets one line of valid text, whatever names or values from
// outside the message holds.
void deliver(ZORLogLevel level, const std::string& message) {
  ZORLoggerPtr logger = zorCurrentLogger();
  if (!logger) return;
  const std::string line = os::Strings::escapingStrayBytes(message);
  // The level only selects the method here; whether the message is shown is left to the logger.
  switch (level) {
    case kZORLogLevelError:
      logger->error(line);
      break;
    case kZORLogLevelWarning:
      logger->warning(line);
      break;
    case kZORLogLevelInfo:
      logger->info(line);
      break;
    case kZORLogLevelVerbose:
      logger->verbose(line);
      break;
    default:
      break;
  }
}

}  // namespace

void zorLog(ZORLogLevel level, const char* function, const char* file, int line,
            const std::string& message) {
  // strrchr gives null for a path without a slash, and the whole text is then used; "src/a/b.cpp"
  // is shown as "b.cpp".
  const char* slash = strrchr(file, '/');
  std::string prefix = std::string(kZORLibraryName) + " " + kZORLibraryVersion + " " +
                       operationName(function) + " (" + (slash ? slash + 1 : file) + ":" +
                       std::to_string(line) + "): ";
  deliver(level, prefix + message);
}

void zorLogPlain(ZORLogLevel level, const std::string& message) {
  deliver(level, message);
}
