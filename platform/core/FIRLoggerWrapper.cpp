/*
 * Passes a caller's va_list on to FIRLogBasic, which also triggers the one-time set-up.
 */
#include "platform/core/FIRLoggerWrapper.h"

void FIRLoggerWrapper::logWithLevel(FIRLoggerLevel level, const char* service, const char* code,
                                    const char* message, va_list args) {
  FIRLogBasic(level, service, code, message, args);
}
