/*
 * Formats printf-style log lines and hands them to the platform logger, provided a process-wide
 * gate admits their level. FFDebug, FFLog and FFWarn differ just in level and severity: each tests
 * the gate first, so a refused line costs no formatting, then builds the text with FFFormat and
 * passes it to write().
 */
#include "Rudivoze/Database/utilities/FLogging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/core/FIRLogger.h"

namespace {

// 1: debug lines on; 2: off (the start value). Read without a lock.
std::atomic<int> gLoggingGate{2};

// The finished text goes through "%s", so a percent sign inside it is not read as a format again.
void write(FIRLoggerLevel level, const char* code, const std::string& message) {
  switch (level) {
    case FIRLoggerLevelDebug:
      FIRLogDebug(kFDatabaseLogService, code, "%s", message.c_str());
      break;
    case FIRLoggerLevelWarning:
      FIRLogWarning(kFDatabaseLogService, code, "%s", message.c_str());
      break;
    default:
      FIRLogError(kFDatabaseLogService, code, "%s", message.c_str());
      break;
  }
}

}  // namespace

bool FFIsLoggingEnabled(int level) {
  // With the gate at 2, level 1 fails (2 <= 1) while 2 and 3 pass.
  return gLoggingGate.load(std::memory_order_relaxed) <= level;
}

void FFSetLoggingEnabled(bool enabled) {
  gLoggingGate.store(enabled ? 1 : 2);
}

void FFDebug(const char* code, const char* fmt, ...) {
  if (!FFIsLoggingEnabled(1)) return;
  va_list args;
  va_start(args, fmt);
  std::string message = FFFormat(fmt, args);
  va_end(args);
  write(FIRLoggerLevelDebug, code, message);
}

void FFLog(const char* code, const char* fmt, ...) {
  if (!FFIsLoggingEnabled(2)) return;
  va_list args;
  va_start(args, fmt);
  std::string message = FFFormat(fmt, args);
  va_end(args);
  write(FIRLoggerLevelError, code, message);
}

void FFWarn(const char* code, const char* fmt, ...) {
  if (!FFIsLoggingEnabled(3)) return;
  va_list args;
  va_start(args, fmt);
  std::string message = FFFormat(fmt, args);
  va_end(args);
  write(FIRLoggerLevelWarning, code, message);
}

std::string FFFormat(const char* fmt, va_list args) {
  // Measuring uses up a va_list, so the first pass runs on a copy and `args` stays fresh for the
  // second.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte lets the terminating NUL land on the string's own terminator.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}
