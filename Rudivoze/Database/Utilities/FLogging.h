// The database client's log lines. Each call first asks the process-wide
// gate (FFIsLoggingEnabled) and then writes through the platform logger with
// the service tag "[Rudivoze/Database]" and the given "I-RDB" code:
//   FFDebug  level 1 (only after FUtilities::setLoggingEnabled(true)),
//   FFLog    level 2 (error-level notices, on by default),
//   FFWarn   level 3 (always written).
// Arguments are printf-style (pass std::string as .c_str()).
#pragma once

inline constexpr const char* kFDatabaseLogService = "[Rudivoze/Database]";

void FFDebug(const char* messageCode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void FFLog(const char* messageCode, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FFWarn(const char* messageCode, const char* format, ...) __attribute__((format(printf, 2, 3)));
