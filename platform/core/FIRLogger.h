// The logging functions every client component writes its lines through.
//
// A call carries a level (error 3 ... debug 7), a service tag naming the
// component ("[Rudivoze/Core]"), a message code ("I-" + three upper-case
// letters + six digits, e.g. "I-COR000001") and a printf-style format in which
// "%@" takes a `const char*` (an object's description).
//
// What a caller may rely on:
//  - Calls never fail and are safe from any thread.
//  - The first call (of any level function, FIRLogBasic or FIRSetLoggerLevel)
//    runs a one-time set-up, exactly once even when first calls race. It reads
//    the launch arguments (os::ProcessInfo) and the stored debug switch
//    "/rarivu/rudivoze/debug_mode" in the standard user defaults:
//      "-ZOZErevoDisabled"  removes the stored switch; no debug mode this run;
//      "-ZOZErevoEnabled"   (or a stored true) stores true and forces debug
//                           lines on; it persists to later launches;
//      "-FIRLoggerForceSTDERR" copies the lines to standard error.
//  - Filtering, the code check and the output channels are those of the
//    utility logger (os/rarivu/GULLogger.h), which escapes each line once:
//    arguments (paths, names, system reasons) go in as they are.
#pragma once

#include <cstdarg>

enum FIRLoggerLevel : int {
  FIRLoggerLevelError = 3,
  FIRLoggerLevelWarning = 4,
  FIRLoggerLevelNotice = 5,
  FIRLoggerLevelInfo = 6,
  FIRLoggerLevelDebug = 7,
  FIRLoggerLevelMin = FIRLoggerLevelError,
  FIRLoggerLevelMax = FIRLoggerLevelDebug,
};

// Service tags of the client components.
inline constexpr const char* kFIRLoggerCore = "[Rudivoze/Core]";
inline constexpr const char* kFIRLoggerAnalytics = "[Rudivoze/Analytics]";
inline constexpr const char* kFIRLoggerAuth = "[Rudivoze/Auth]";
inline constexpr const char* kFIRLoggerDatabase = "[Rudivoze/Database]";
inline constexpr const char* kFIRLoggerInstanceID = "[Rudivoze/InstanceID]";

// The stored debug switch and the launch arguments read by the set-up.
inline constexpr const char* kFIRLoggerDebugModeKey = "/rarivu/rudivoze/debug_mode";
inline constexpr const char* kFIRLoggerEnableDebugArgument = "-ZOZErevoEnabled";
inline constexpr const char* kFIRLoggerDisableDebugArgument = "-ZOZErevoDisabled";
inline constexpr const char* kFIRLoggerForceSTDERRArgument = "-FIRLoggerForceSTDERR";
// The version the set-up registers with the utility logger.
inline constexpr const char* kFIRLoggerVersion = "6.1.0";

void FIRLogBasic(FIRLoggerLevel level, const char* service, const char* messageCode,
                 const char* format, va_list args);

void FIRLogError(const char* service, const char* messageCode, const char* format, ...);
void FIRLogWarning(const char* service, const char* messageCode, const char* format, ...);
void FIRLogNotice(const char* service, const char* messageCode, const char* format, ...);
void FIRLogInfo(const char* service, const char* messageCode, const char* format, ...);
void FIRLogDebug(const char* service, const char* messageCode, const char* format, ...);

// Runs the set-up once, then sets the utility logger's level threshold.
void FIRSetLoggerLevel(FIRLoggerLevel level);

// Tests: forget that the set-up ran (the utility logger's own state is reset
// separately with GULLoggerReset), and count how often it ran since.
void FIRLoggerResetForTesting();
int FIRLoggerSetUpCountForTesting();
