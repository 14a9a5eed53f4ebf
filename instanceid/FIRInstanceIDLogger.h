// FIRInstanceIDLogger: the instance identity client's logging, over the
// platform core's logging functions, under the service "[Rudivoze/InstanceID]"
// with message codes "I-IID" and six digits. Paths and reasons go in as they
// are: the utility logger escapes each line once.
//
// Secrets never reach a log line: callers pass credentials, tokens and request
// bodies through the redaction helpers below, which keep the shape of the
// text and replace each secret value by kFIRInstanceIDRedactedMark.
#pragma once

#include <memory>
#include <string>

#include "os/foundation/Value.h"

inline constexpr const char* kFIRInstanceIDRedactedMark = "<redacted>";

class FIRInstanceIDLogger {
 public:
  // "I-IID%06ld".
  static std::string formatMessageCode(long code);

  // `function` names the caller (not printed); "%@" takes a const char*.
  void logFuncDebug(const char* function, long code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void logFuncInfo(const char* function, long code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void logFuncNotice(const char* function, long code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void logFuncWarning(const char* function, long code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void logFuncError(const char* function, long code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
};

// The shared logger, made on first use.
FIRInstanceIDLogger& FIRInstanceIDSharedLogger();

// A form body "a=1&b=2" with the values of secret fields (device, appid,
// apns_token, token, security_token, Authorization) replaced by the mark.
std::string FIRInstanceIDRedactedFormBody(const std::string& body);
// A description of a dictionary with the values under secret keys (see above,
// and nested dictionaries) replaced by the mark.
std::string FIRInstanceIDRedactedDescription(const os::Value& value);

// Printf-style "%@" arguments need a C string; these keep the code short.
#define FIRInstanceIDLoggerDebug(code, ...) \
  FIRInstanceIDSharedLogger().logFuncDebug(__func__, code, __VA_ARGS__)
#define FIRInstanceIDLoggerInfo(code, ...) \
  FIRInstanceIDSharedLogger().logFuncInfo(__func__, code, __VA_ARGS__)
#define FIRInstanceIDLoggerNotice(code, ...) \
  FIRInstanceIDSharedLogger().logFuncNotice(__func__, code, __VA_ARGS__)
#define FIRInstanceIDLoggerWarning(code, ...) \
  FIRInstanceIDSharedLogger().logFuncWarning(__func__, code, __VA_ARGS__)
#define FIRInstanceIDLoggerError(code, ...) \
  FIRInstanceIDSharedLogger().logFuncError(__func__, code, __VA_ARGS__)
