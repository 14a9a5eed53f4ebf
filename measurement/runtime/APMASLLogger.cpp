/*
 * Turns one monitor message into one logger call: the text is made inert as a format, the code is
 * rendered, the level is mapped, and a small variadic helper hands everything to GULLogBasic.
 */
#include "measurement/runtime/APMASLLogger.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

// GULLogBasic takes a va_list, which has to come from a variadic function. Callers pass no extra
// arguments, so `format` must hold no conversion that would read one.
void logBasicWithoutArguments(GULLoggerLevel level, const char* service, bool force,
                              const char* code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  GULLogBasic(level, service, force, code, format, args);
  va_end(args);
}

}  // namespace

GULLoggerLevel APMASLLogger::GULLoggerLevelFromLogLevel(int level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
      return GULLoggerLevelError;
    case 3:
    case 4:
    case 5:
      return GULLoggerLevelWarning;
    case 6:
      return GULLoggerLevelNotice;
    case 7:
      return GULLoggerLevelDebug;
    // Negative levels end here too, not with the errors.
    default:
      return GULLoggerLevelWarning;
  }
}

std::string APMASLLogger::messageCodeString(int64_t messageCode) {
  char buf[40];
  // The longest result is 25 characters (5 of prefix, 20 for the lowest int64) plus the
  // terminator, so 40 bytes cannot truncate it.
  std::snprintf(buf, sizeof buf, "I-ACS%06" PRId64, messageCode);
  return buf;
}

void APMASLLogger::logMessage(const std::string& message, const std::string& logTag,
                              int64_t messageCode, int level) {
  // The logger reads the message as a format: every "%" is doubled so that
  // the text prints as it stands.
  std::string escaped;
  escaped.reserve(message.size() + 8);
  for (char c : message) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  const std::string code = messageCodeString(messageCode);
  logBasicWithoutArguments(GULLoggerLevelFromLogLevel(level), logTag.c_str(), level == 7,
                           code.c_str(), escaped.c_str());
}
