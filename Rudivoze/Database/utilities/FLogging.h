// The database client's log lines. Each call first asks the process-wide
// gate (FFIsLoggingEnabled) and then writes through the platform logger with
// the service tag "[Rudivoze/Database]" and the given "I-RDB" code:
//   FFDebug  level 1 (only after FUtilities::setLoggingEnabled(true)),
//   FFLog    level 2 (error-level notices, on by default),
//   FFWarn   level 3 (always written).
// Arguments are printf-style (pass std::string as .c_str()).
#pragma once

#include <cstdarg>
#include <string>

inline constexpr const char* kFDatabaseLogService = "[Rudivoze/Database]";

// True when the gate admits a line of `level` (1 debug, 2 error notices,
// 3 warnings). The gate is process-wide: 1 = debug lines on, 2 = off (the
// start value); read without a lock.
bool FFIsLoggingEnabled(int level);
void FFSetLoggingEnabled(bool enabled);

void FFDebug(const char* messageCode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void FFLog(const char* messageCode, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FFWarn(const char* messageCode, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The printf-style `format` with `args`, as one string (empty when it
// cannot be formatted). Uses `args` up.
std::string FFFormat(const char* format, va_list args);
