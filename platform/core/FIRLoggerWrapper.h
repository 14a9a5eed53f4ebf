// FIRLoggerWrapper: a class-shaped entry to the logging functions, for callers
// that hold a va_list. It forwards unchanged to FIRLogBasic (FIRLogger.h).
#pragma once

#include <cstdarg>

#include "platform/core/FIRLogger.h"

class FIRLoggerWrapper {
 public:
  static void logWithLevel(FIRLoggerLevel level, const char* service, const char* code,
                           const char* message, va_list args);
};
