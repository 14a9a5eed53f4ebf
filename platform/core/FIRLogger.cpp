/*
 * Sends printf-style log lines to the utility logger, after a set-up that runs before the first of
 * them. The level functions, stamped out by one macro, pack their arguments into a va_list and go
 * through logVariadic to FIRLogBasic, which makes sure of the set-up and then calls GULLogBasic.
 * The done flag, the run count and the user-defaults pointer are shared by all threads, and the
 * set-up changes them under gSetUpMutex.
 */
#include "platform/core/FIRLogger.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/foundation/ProcessInfo.h"
#include "os/foundation/UserDefaults.h"
#include "os/rarivu/GULLogger.h"

namespace {

// A resettable once: std::once_flag cannot be re-armed, and tests replay
// several launches in one process.
std::mutex gSetUpMutex;
// Stored with release and read with acquire, so a thread that sees true without locking also sees
// what the set-up wrote.
std::atomic<bool> gSetUpDone{false};
std::atomic<int> gSetUpCount{0};
// Kept from the set-up for later calls, as the standard store is reached once.
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<os::UserDefaults>& gUserDefaults() {
  static auto* p = new std::shared_ptr<os::UserDefaults>;
  return *p;
}
// Forces analytics lines through whatever the level; nothing in the program
// turns it on, so it stays a constant.
constexpr bool kAnalyticsForcedLogging = false;

// Matches the whole argument, case included: "-ZOZErevoEnabled=1" does not count as
// "-ZOZErevoEnabled".
bool hasArgument(const std::vector<std::string>& arguments, const char* argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// Runs with gSetUpMutex held and the done flag still false, so nothing in here may call the FIRLog
// functions: they would lock the same non-recursive mutex again and hang.
void setUpOnce() {
  GULLoggerRegisterVersion(kFIRLoggerVersion);
  std::vector<std::string> arguments = os::ProcessInfo::arguments();
  bool forceSTDERR = hasArgument(arguments, kFIRLoggerForceSTDERRArgument);

  gUserDefaults() = os::UserDefaults::standard();
  bool debugMode = gUserDefaults()->boolForKey(kFIRLoggerDebugModeKey);
  // Tested first, so the disabling argument wins when both arguments are given or true is already
  // stored.
  if (hasArgument(arguments, kFIRLoggerDisableDebugArgument)) {
    gUserDefaults()->removeObjectForKey(kFIRLoggerDebugModeKey);
    debugMode = false;
  } else if (debugMode || hasArgument(arguments, kFIRLoggerEnableDebugArgument)) {
    gUserDefaults()->setBool(true, kFIRLoggerDebugModeKey);
    debugMode = true;
  }

  GULLoggerInitializeASL();
  if (forceSTDERR) GULLoggerEnableSTDERR();
  if (debugMode) GULLoggerForceDebug();
  gSetUpCount.fetch_add(1);
}

void FIRLoggerInitialize() {
  // Fast path for calls after the set-up. Threads that race past it queue on the mutex, and the
  // second check stops them from running the set-up again.
  if (gSetUpDone.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gSetUpMutex);
  if (gSetUpDone.load(std::memory_order_relaxed)) return;
  setUpOnce();
  // Set last, so other callers wait until the set-up is complete, and one that throws is tried
  // again by the next call.
  gSetUpDone.store(true, std::memory_order_release);
}

void logVariadic(FIRLoggerLevel level, const char* service, const char* code, const char* format,
                 va_list args) {
  FIRLogBasic(level, service, code, format, args);
}

}  // namespace

void FIRLogBasic(FIRLoggerLevel level, const char* service, const char* messageCode,
                 const char* format, va_list args) {
  FIRLoggerInitialize();
  // The null test comes before strcmp, which must not be given a null service.
  bool force = kAnalyticsForcedLogging && service && std::strcmp(service, kFIRLoggerAnalytics) == 0;
  GULLogBasic(static_cast<GULLoggerLevel>(level), service, force, messageCode, format, args);
}

// Each generated function must end the va_list it started, and the callee may read that list only
// once.
#define FIR_LOG_FUNCTION(NAME, LEVEL)                                                \
  void NAME(const char* service, const char* messageCode, const char* format, ...) { \
    va_list args;                                                                    \
    va_start(args, format);                                                          \
    logVariadic(LEVEL, service, messageCode, format, args);                          \
    va_end(args);                                                                    \
  }

FIR_LOG_FUNCTION(FIRLogError, FIRLoggerLevelError)
FIR_LOG_FUNCTION(FIRLogWarning, FIRLoggerLevelWarning)
FIR_LOG_FUNCTION(FIRLogNotice, FIRLoggerLevelNotice)
FIR_LOG_FUNCTION(FIRLogInfo, FIRLoggerLevelInfo)
FIR_LOG_FUNCTION(FIRLogDebug, FIRLoggerLevelDebug)

#undef FIR_LOG_FUNCTION

void FIRSetLoggerLevel(FIRLoggerLevel level) {
  // Set-up goes first so that it cannot run later, on the first log call, over the level chosen
  // here.
  FIRLoggerInitialize();
  GULSetLoggerLevel(static_cast<GULLoggerLevel>(level));
}

void FIRLoggerResetForTesting() {
  // Waits for a set-up in progress. The debug switch in the stored defaults is left alone, so a
  // replayed launch still finds it.
  std::lock_guard<std::mutex> lock(gSetUpMutex);
  gSetUpDone.store(false);
  gSetUpCount.store(0);
  gUserDefaults().reset();
}

int FIRLoggerSetUpCountForTesting() {
  return gSetUpCount.load();
}
