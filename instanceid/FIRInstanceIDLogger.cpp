/*
 * Formats the client's log calls for the platform logger and masks secret values in text meant for
 * logging. The five level methods are stamped out by one macro and meet in logWith, which adds the
 * message code. The two redaction helpers share one set of secret names, so a name added there
 * takes effect in form bodies and in dictionaries alike.
 */
#include "instanceid/FIRInstanceIDLogger.h"

#include <cstdarg>
#include <cstdio>
#include <set>

#include "platform/core/FIRLogger.h"

namespace {

void logWith(FIRLoggerLevel level, long code, const char* format, va_list args) {
  std::string messageCode = FIRInstanceIDLogger::formatMessageCode(code);
  FIRLogBasic(level, kFIRLoggerInstanceID, messageCode.c_str(), format, args);
}

// Names match exactly, case included, which is why both spellings of the authorization field are
// listed.
const std::set<std::string, std::less<>>& secretNames() {
  static const std::set<std::string, std::less<>>& names = *new std::set<std::string, std::less<>>{
      "device",        "appid",       "apns_token",   "token", "security_token", "Authorization",
      "authorization", "secretToken", "secret_token", "id",    "android_id"};
  return names;
}

// The key is tested before its value is entered, so a secret key loses its whole value, even a
// nested dictionary. Otherwise dictionaries and arrays are rebuilt at each depth: {token: x, info:
// {id: 5}} keeps its shape while x and 5 become the mark. A value outside any dictionary has no
// name to test and comes back unchanged.
os::Value redacted(const os::Value& value) {
  if (const os::Dictionary* d = value.getDictionary()) {
    os::Dictionary out;
    for (const auto& [k, v] : *d) {
      out[k] = secretNames().count(k) ? os::Value(kFIRInstanceIDRedactedMark) : redacted(v);
    }
    return os::Value(std::move(out));
  }
  if (const os::Array* a = value.getArray()) {
    os::Array out;
    for (const auto& v : *a) out.push_back(redacted(v));
    return os::Value(std::move(out));
  }
  return value;
}

}  // namespace

// The unnamed first parameter is the caller's function name, which is dropped.
#define FIRIID_LOG_FUNC(name, level)                                                \
  void FIRInstanceIDLogger::name(const char*, long code, const char* format, ...) { \
    va_list args;                                                                   \
    va_start(args, format);                                                         \
    logWith(level, code, format, args);                                             \
    va_end(args);                                                                   \
  }
FIRIID_LOG_FUNC(logFuncDebug, FIRLoggerLevelDebug)
FIRIID_LOG_FUNC(logFuncInfo, FIRLoggerLevelInfo)
FIRIID_LOG_FUNC(logFuncNotice, FIRLoggerLevelNotice)
FIRIID_LOG_FUNC(logFuncWarning, FIRLoggerLevelWarning)
FIRIID_LOG_FUNC(logFuncError, FIRLoggerLevelError)
#undef FIRIID_LOG_FUNC

std::string FIRInstanceIDLogger::formatMessageCode(long code) {
  char buffer[32];
  // Pads with zeros to six digits: 23004 gives "I-IID023004". The longest 64-bit long takes 20
  // characters, so with the prefix and terminator 26 of the 32 bytes are used.
  snprintf(buffer, sizeof(buffer), "I-IID%06ld", code);
  return buffer;
}

FIRInstanceIDLogger& FIRInstanceIDSharedLogger() {
  static FIRInstanceIDLogger* logger = new FIRInstanceIDLogger;
  return *logger;
}

std::string FIRInstanceIDRedactedFormBody(const std::string& body) {
  std::string out;
  size_t start = 0;
  // The test is <= so that an empty item after a trailing '&' is still visited; the last item sets
  // start to size + 1, which ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string item = body.substr(start, end - start);
    size_t eq = item.find('=');
    // Only the first '=' splits the item, so "token=a=b" loses everything after "token=". An item
    // without '=' is copied as it is.
    if (eq != std::string::npos && secretNames().count(item.substr(0, eq))) {
      item = item.substr(0, eq + 1) + kFIRInstanceIDRedactedMark;
    }
    // For "&a=1" the output is still empty at the second item; testing start as well keeps the
    // leading '&'.
    if (!out.empty() || start > 0) out += '&';
    out += item;
    start = end + 1;
  }
  return out;
}

std::string FIRInstanceIDRedactedDescription(const os::Value& value) {
  return redacted(value).description();
}
