// APMMonitor: the measurement engine's one logging and health channel.
//
// Every report has a level (0-7), a numeric code, a message and optional
// context values. Levels 1 and 4 are printed and counted, 2 and 5 counted but
// never printed, 0, 3, 6 and 7 printed only; a level above 7 is counted and
// never printed. Printed lines go to the logger (APMASLLogger: "I-ACS%06ld"
// under the log tag, "<RerOzeridazadu>" unless set) when the utility logger
// currently shows that level. Counted reports feed a reservoir-sampled health
// record (one message per sample period and the number seen) kept in the
// monitor's preferences suite. A message and its contexts go to the logger as
// they are: the logger escapes the line once (see APMLogging), so a caller
// never escapes a path or a reason itself.
//
// What a caller may rely on:
//  - Reports never fail and never wait for I/O: texts and encoded contexts are
//    made on the caller's thread, which also updates the in-memory record
//    (constant time, under a short lock); console lines and saving the record
//    to the suite happen on the monitor's serial queue "APMMonitorQueue"
//    (lines keep report order; a burst of reports costs one save).
//  - Encoded contexts never reveal strings or large numbers: a string is "-",
//    a number of magnitude up to 99 its text, a larger one its decade range
//    ("100...999", "-999...-100"; the top decade ends at INT64_MAX, the bottom
//    one at INT64_MIN).
//  - Debug mode: at construction, unless the app was installed from the store,
//    the launch arguments "-noAPMAnalyticsDebugEnabled",
//    "-noRIRUzuvededuDebugEnabled" and "-ZOZErevoDisabled" switch it off (and
//    win), the persisted switch or "-APMAnalyticsDebugEnabled",
//    "-RIRUzuvededuDebugEnabled", "-ZOZErevoEnabled" switch it on. A store
//    install never turns it on. Whether the app is one is given at
//    construction (APMAEU::isFAS() of this device unless said otherwise).
//  - The flags, tag and level are set by the engine at start-up; any thread
//    may read them.
// One shared monitor per process: shared().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMLogging.h"
#include "measurement/runtime/APMMonitorContext.h"
#include "measurement/runtime/APMMonitoringSampledData.h"
#include "os/dispatch/Dispatch.h"

class APMUserDefaults;

inline constexpr const char* kAPMMonitorDefaultLogTag = "<RerOzeridazadu>";
inline constexpr const char* kAPMMonitorSuiteName = "com.rarivu.measurement.monitor";
inline constexpr const char* kAPMHealthMonitorKey = "/rarivu/measurement/health_monitor";
inline constexpr const char* kAPMDebugModeKey = "/rarivu/measurement/debug_mode";
inline constexpr const char* kAPMMonitorMigrationStateKey =
    "/rarivu/measurement/monitor_migration_state";

class APMMonitor {
 public:
  // The process-wide monitor, made once (thread-safe) with the library's
  // version and never destroyed, so reports made while the process exits
  // still find it; never null.
  static const std::shared_ptr<APMMonitor>& shared();

  // Level 6 and an APMASLLogger.
  explicit APMMonitor(int64_t libraryVersion);
  APMMonitor(int logLevel, std::shared_ptr<APMLogging> logger, int64_t libraryVersion,
             bool fromAppStore = APMAEU::isFAS());
  // Waits for the reports handed to the queue so far.
  ~APMMonitor();
  APMMonitor(const APMMonitor&) = delete;
  APMMonitor& operator=(const APMMonitor&) = delete;

  void logWithLevel(int level, int64_t messageCode, std::string_view message);
  void logWithLevel(int level, int64_t messageCode, std::string_view message,
                    const APMMonitorContext& context);
  void logWithLevel(int level, int64_t messageCode, std::string_view message,
                    const APMMonitorContext& context1, const APMMonitorContext& context2);
  void logWithLevel(int level, int64_t messageCode, std::string_view message,
                    const APMMonitorContext& context1, const APMMonitorContext& context2,
                    const APMMonitorContext& context3);
  // The one real entry point.
  void logWithLevel(int level, int64_t messageCode, std::string_view message,
                    const APMMonitorContexts& contexts);

  void setDebugModeEnabled(bool enabled);
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
  int logLevel() const { return logLevel_.load(); }
  void setLogLevel(int level) { logLevel_.store(level); }
  bool encodeContexts() const { return encodeContexts_.load(); }
  void setEncodeContexts(bool encode) { encodeContexts_.store(encode); }
  std::string logTag() const;
  void setLogTag(std::string tag);
  int64_t libraryVersion() const { return libraryVersion_; }

  // The health parameter to upload, or nothing (see APMMonitoringSampledData);
  // saves the record when it answers. Runs on the monitor queue and waits.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);
  // Removes the persisted debug switch and the health record (standard store
  // and suite); the debug flag in memory stays. Waits for the monitor queue.
  void clearMonitoringData();

  // The level table.
  static std::optional<std::string> logLevelDescriptionFromLogLevel(int level);
  static bool isSilentLevel(int level);
  static bool isMonitorableLevel(int level);
  static char healthKeyLetterFromLogLevel(int level);

  static std::string encodedStringWithContextObject(const APMMonitorContext& context);
  static std::string encodedStringWithContextArray(const APMMonitorContexts& contexts,
                                                   bool insertSpaces);
  static std::string stringWithLogMessage(std::string_view message, int level,
                                          const APMMonitorContexts& contexts, bool encodeContexts);
  // The first symbol of the call stack (from its third line) that names an
  // engine function ("APM", any case), else the exception's name; nothing for
  // no exception.
  static std::optional<std::string> lastAPMSymbolFromException(const APMException* exception);
  // "1" + level letter + "_" + version + ":" + message ("1E_60001:Failed to open").
  static std::string monitoringDataKeyWithMessage(std::string_view message, int level,
                                                  int64_t libraryVersion);

 private:
  struct Job {
    int level = 0;
    int64_t code = 0;
    std::string text;  // the console text
  };

  bool isLoggableLevel(int level) const;
  void logContexts(int level, int64_t messageCode, std::string_view message,
                   const APMMonitorContext* const* contexts, size_t count);
  static std::string consoleText(std::string_view message, const APMMonitorContext* const* contexts,
                                 size_t count, bool encodeContexts);
  void post(Job job);
  void recordSample(std::string_view message, int level, const std::string& context);
  void drainOnMonitorQueue();
  void migrateMonitorDataOnMonitorQueue();
  void loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  void saveMonitoringDataToUserDefaultsOnMonitorQueue();
  void applyDebugSwitches();

  std::atomic<int> logLevel_;
  std::shared_ptr<APMLogging> logger_;
  std::mutex sampledMutex_;  // guards the two fields below
  APMMonitoringSampledData monitoringSampledData_;
  bool saveScheduled_ = false;
  os::dispatch::QueuePtr monitorQueue_;
  int64_t libraryVersion_;
  std::shared_ptr<APMUserDefaults> monitorUserDefaults_;
  const bool fromAppStore_;
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<bool> encodeContexts_{false};
  mutable std::mutex tagMutex_;
  std::string logTag_ = kAPMMonitorDefaultLogTag;

  std::mutex jobsMutex_;
  std::vector<Job> jobs_;
  bool drainScheduled_ = false;
  std::vector<Job> spareJobs_;  // monitor queue only
};
