#include "os/rarivu/GULLogger.h"

#include <syslog.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "os/foundation/Strings.h"
#include "os/rarivu/GULSystemLogGate.h"

namespace {

struct LoggerState {
  std::mutex mutex;  // guards everything below but the atomics
  std::string version;
  bool aslInitialized = false;
  GULLoggerSink sink;
  std::atomic<int> level{GULLoggerLevelNotice};
  std::atomic<bool> forcedDebug{false};
  std::atomic<bool> stderrEnabled{false};
  // Serialises the writes so that lines of racing threads never interleave.
  std::mutex outputMutex;
};

LoggerState& state() {
  static LoggerState* s = new LoggerState();  // lives for the process; logging may run at exit
  return *s;
}

// The system log is tried again a second after it could not be reached.
GULSystemLogGate& systemLogGate() {
  static auto* gate = new GULSystemLogGate(_PATH_LOG, 1.0);  // lives for the process
  return *gate;
}

bool validLevel(int level) {
  return level >= GULLoggerLevelMin && level <= GULLoggerLevelMax;
}

// The message as it is shown, escaped here and nowhere else: a path or name
// that holds bytes other than UTF-8 (a folder named by another program) or
// control characters (a newline) shows them as \xNN, a backslash as \\, so
// that every line is one line of valid text that reads back one way.
std::string vformat(const char* format, va_list args) {
  std::string fmt = GULLoggerTranslateFormat(format);
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt.c_str(), copy);
  va_end(copy);
  // An encoding error: show the format rather than nothing.
  if (n < 0) return os::Strings::escapingStrayBytes(fmt);
  if (static_cast<size_t>(n) < sizeof small)
    return os::Strings::escapingStrayBytes(std::string_view(small, static_cast<size_t>(n)));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_copy(copy, args);
  std::vsnprintf(big.data(), big.size(), fmt.c_str(), copy);
  va_end(copy);
  return os::Strings::escapingStrayBytes(std::string_view(big.data(), static_cast<size_t>(n)));
}

void emit(GULLoggerLine line) {
  LoggerState& s = state();
  std::string text = line.text();
  {
    std::lock_guard<std::mutex> out(s.outputMutex);
    if (systemLogGate().shouldSend()) syslog(line.level, "%s", text.c_str());
    if (s.stderrEnabled.load()) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    }
  }
  GULLoggerSink sink;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    sink = s.sink;
  }
  // Outside the locks: a sink may log itself.
  if (sink) sink(line);
}

void reportFault(const char* code, const std::string& message) {
  emit(GULLoggerLine{GULLoggerLevelError, kGULLoggerService, code, message});
}

void logVariadic(GULLoggerLevel level, const char* service, bool force, const char* code,
                 const char* format, va_list args) {
  GULLogBasic(level, service, force, code, format, args);
}

}  // namespace

bool GULLoggerIsValidMessageCode(const char* code) {
  if (!code || std::strlen(code) != 11) return false;
  if (code[0] != 'I' || code[1] != '-') return false;
  for (int i = 2; i < 5; ++i)
    if (code[i] < 'A' || code[i] > 'Z') return false;
  for (int i = 5; i < 11; ++i)
    if (!std::isdigit(static_cast<unsigned char>(code[i]))) return false;
  return true;
}

std::string GULLoggerTranslateFormat(const char* format) {
  std::string out;
  if (!format) return out;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    out += *p++;  // '%'
    if (*p == '%') {
      out += *p++;
      continue;
    }
    // Flags, width, precision and length modifiers up to the conversion.
    while (*p && std::strchr("-+ #0123456789.*'hlLqjzt", *p)) out += *p++;
    if (*p == '@') {
      out += 's';
      ++p;
    } else if (*p) {
      out += *p++;
    }
  }
  return out;
}

void GULLoggerRegisterVersion(const char* version) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().version = version ? version : "";
}

void GULLoggerInitializeASL() {
  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.aslInitialized) return;
  // No ident: syslog takes the program's name, as the system log tags lines
  // with the process on the phone.
  openlog(nullptr, LOG_PID, LOG_USER);
  s.aslInitialized = true;
}

void GULLoggerEnableSTDERR() {
  state().stderrEnabled.store(true);
}

void GULLoggerForceDebug() {
  state().forcedDebug.store(true);
  state().level.store(GULLoggerLevelDebug);
}

void GULSetLoggerLevel(GULLoggerLevel level) {
  if (!validLevel(level)) {
    reportFault(kGULLoggerInvalidSetLevel,
                "Invalid logger level " + std::to_string(static_cast<int>(level)) +
                    "; the level stays " + std::to_string(state().level.load()) + ".");
    return;
  }
  state().level.store(level);
}

bool GULIsLoggableLevel(GULLoggerLevel level) {
  if (!validLevel(level)) return false;
  return state().forcedDebug.load() || level <= state().level.load();
}

void GULLogBasic(GULLoggerLevel level, const char* service, bool forceLog, const char* messageCode,
                 const char* format, va_list args) {
  if (!validLevel(level)) {
    reportFault(kGULLoggerInvalidLineLevel,
                "Invalid level " + std::to_string(static_cast<int>(level)) + " for a line of " +
                    (service ? service : "") + "; the line was dropped.");
    return;
  }
  if (!forceLog && !GULIsLoggableLevel(level)) return;
  if (!GULLoggerIsValidMessageCode(messageCode)) {
    reportFault(kGULLoggerInvalidCode,
                std::string("Invalid message code '") + (messageCode ? messageCode : "(null)") +
                    "' for a line of " + (service ? service : "") + "; the line was dropped.");
    return;
  }
  emit(GULLoggerLine{level, service ? service : "", messageCode, vformat(format, args)});
}

#define GUL_LOG_FUNCTION(NAME, LEVEL)                                                            \
  void NAME(const char* service, bool force, const char* messageCode, const char* format, ...) { \
    va_list args;                                                                                \
    va_start(args, format);                                                                      \
    logVariadic(LEVEL, service, force, messageCode, format, args);                               \
    va_end(args);                                                                                \
  }

GUL_LOG_FUNCTION(GULLogError, GULLoggerLevelError)
GUL_LOG_FUNCTION(GULLogWarning, GULLoggerLevelWarning)
GUL_LOG_FUNCTION(GULLogNotice, GULLoggerLevelNotice)
GUL_LOG_FUNCTION(GULLogInfo, GULLoggerLevelInfo)
GUL_LOG_FUNCTION(GULLogDebug, GULLoggerLevelDebug)

#undef GUL_LOG_FUNCTION

void GULLoggerSetSink(GULLoggerSink sink) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().sink = std::move(sink);
}

void GULLoggerReset() {
  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.aslInitialized) closelog();
  s.aslInitialized = false;
  s.version.clear();
  s.sink = nullptr;
  s.level.store(GULLoggerLevelNotice);
  s.forcedDebug.store(false);
  s.stderrEnabled.store(false);
}

bool GULLoggerIsDebugForced() {
  return state().forcedDebug.load();
}
bool GULLoggerIsSTDERREnabled() {
  return state().stderrEnabled.load();
}
bool GULLoggerIsASLInitialized() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().aslInitialized;
}
std::string GULLoggerRegisteredVersion() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().version;
}
GULLoggerLevel GULLoggerCurrentLevel() {
  return static_cast<GULLoggerLevel>(state().level.load());
}
