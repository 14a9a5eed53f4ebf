// GULLogger: the utility library's logger, behind the platform core's logging
// functions and the measurement engine's console lines.
//
// A line carries a level (3 error ... 7 debug, the syslog numbering), a service
// tag such as "[Rudivoze/Core]", a message code and a printf-style format in
// which "%@" takes a `const char*` (an object's description).
//
// What a caller may rely on:
//  - Lines above the current level (default: notice) are dropped, unless debug
//    mode was forced (GULLoggerForceDebug) or the call's force flag is set.
//  - A message code must read "I-" + three upper-case letters + six digits
//    ("I-COR000001"). A line with a malformed code is dropped and an error line
//    under "[GULLogger]" with code "I-GUL000001" names the bad code instead, so
//    the fault shows without passing on an unrecognisable line. (The code is
//    checked only for lines that pass the level filter.)
//  - The formatted message is escaped here, exactly once
//    (os::Strings::escapingStrayBytes: a backslash as \\, a stray byte, a
//    control character, U+2028 and U+2029 as \xNN), so it is one line of
//    valid text that reads back to its bytes. Callers (the platform core's
//    logging functions and every logger built on this one) pass paths,
//    names and system reasons as they are, never escaped.
//  - A shown line reads "<service>[<code>] <message>"; it goes to the system log
//    (syslog(3), priority = level) and, once GULLoggerEnableSTDERR was called,
//    to standard error. Output is serialised: lines never interleave.
//  - Every call is thread-safe and never fails.
//  - Tests may install a sink that receives every shown line, and reset the
//    whole logger state.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

enum GULLoggerLevel : int {
  GULLoggerLevelError = 3,
  GULLoggerLevelWarning = 4,
  GULLoggerLevelNotice = 5,
  GULLoggerLevelInfo = 6,
  GULLoggerLevelDebug = 7,
  GULLoggerLevelMin = GULLoggerLevelError,
  GULLoggerLevelMax = GULLoggerLevelDebug,
};

// Records the version of the library that drives the logger.
void GULLoggerRegisterVersion(const char* version);
// Opens the system log channel. Repeated calls do nothing more.
void GULLoggerInitializeASL();
// Copies every shown line to standard error from now on.
void GULLoggerEnableSTDERR();
// Shows lines of every level from now on, whatever level is set.
void GULLoggerForceDebug();
// Sets the level threshold. A level outside 3...7 is reported (error line
// "I-GUL000002") and ignored.
void GULSetLoggerLevel(GULLoggerLevel level);
// Whether a line at `level` would be shown without forcing.
bool GULIsLoggableLevel(GULLoggerLevel level);

// No format attribute on the variadic forms: the compiler does not know "%@".
// The basic call: formats and writes one line (see the contract above). A level
// outside 3...7 is reported ("I-GUL000003") and the line dropped.
void GULLogBasic(GULLoggerLevel level, const char* service, bool forceLog, const char* messageCode,
                 const char* format, va_list args);

void GULLogError(const char* service, bool force, const char* messageCode, const char* format, ...);
void GULLogWarning(const char* service, bool force, const char* messageCode, const char* format,
                   ...);
void GULLogNotice(const char* service, bool force, const char* messageCode, const char* format,
                  ...);
void GULLogInfo(const char* service, bool force, const char* messageCode, const char* format, ...);
void GULLogDebug(const char* service, bool force, const char* messageCode, const char* format, ...);

// The service and codes under which the logger reports its own faults.
inline constexpr const char* kGULLoggerService = "[GULLogger]";
inline constexpr const char* kGULLoggerInvalidCode = "I-GUL000001";
inline constexpr const char* kGULLoggerInvalidSetLevel = "I-GUL000002";
inline constexpr const char* kGULLoggerInvalidLineLevel = "I-GUL000003";

// Whether `code` has the form "I-" + three upper-case letters + six digits.
bool GULLoggerIsValidMessageCode(const char* code);

// ---- Test hooks --------------------------------------------------------------

struct GULLoggerLine {
  int level = 0;
  std::string service;
  std::string code;
  std::string message;
  // "<service>[<code>] <message>", as written to the outputs.
  std::string text() const { return service + "[" + code + "] " + message; }
};
// Receives every shown line, after it was written, on the logging thread.
// Pass an empty function to remove it.
using GULLoggerSink = std::function<void(const GULLoggerLine&)>;
void GULLoggerSetSink(GULLoggerSink sink);
// Back to the start state: level notice, debug not forced, standard error off,
// no version, system log closed, no sink.
void GULLoggerReset();
// State queries for tests.
bool GULLoggerIsDebugForced();
bool GULLoggerIsSTDERREnabled();
bool GULLoggerIsASLInitialized();
std::string GULLoggerRegisteredVersion();
GULLoggerLevel GULLoggerCurrentLevel();

// Turns "%@" conversions (with any flags, width or precision) into "%s";
// "%%@" stays a literal "%@". Exposed for the loggers built on this one.
std::string GULLoggerTranslateFormat(const char* format);
