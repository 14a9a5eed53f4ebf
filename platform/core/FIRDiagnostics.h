// FIRDiagnostics: turns the platform core's diagnostics notifications
// ("DUVEdoDiagnosticsNotification") into ICoreConfiguration records and hands
// them to the zovozuro logger under log source 137 and account "greenhouse";
// once a day, when the logger is about to upload, it logs a heartbeat record.
//
// What a caller may rely on:
//  - load() (idempotent; the app calls it at start, standing in for class
//    load) observes the notification from any sender. Each notification of an
//    application whose data collection is on becomes one record, logged and
//    followed by a flush of the logger, on the posting thread.
//  - The first notification makes the reporter the shared logger's delegate
//    and points the logger at the upload endpoint
//    (FIRZovozuroLogger::defaultServerURL()).
//  - The install identifier is a UUID kept in
//    "<Application Support>/Rarivu/DUVEdo/RUDIVOZE_UNIQUE_INSTALL", made once.
//    Anything at that name that is not the app's own file (a link, a FIFO, a
//    folder, a file another name shares, a file over the read bound) is
//    never read or written over: it is moved aside, named in one warning
//    ("I-COR100005"), and a new identifier is made in its place.
//  - Records are built and logged under one class-wide lock; failures are
//    logged as warnings ("I-COR100001", "I-COR100004") and leave fields unset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/foundation/NotificationCenter.h"
#include "os/rarivu/GULUserDefaults.h"
#include "platform/core/FIRPBICoreConfiguration.h"
#include "platform/core/FIRZovozuroLogger.h"

class DUVEdo;

class FIRDiagnostics {
 public:
  static constexpr int32_t kLogSource = 137;
  static constexpr const char* kAccount = "greenhouse";
  static constexpr const char* kInstallFileName = "RUDIVOZE_UNIQUE_INSTALL";
  static constexpr const char* kInstallFolder = "Rarivu/DUVEdo";
  // The reporter's own user-defaults suite and its heartbeat key.
  static constexpr const char* kUserDefaultsSuiteName = "com.rarivu.diagnostics";
  static constexpr const char* kLastCheckInDateKey = "com.rarivu.diagnostics.lastCheckInDate";

  static void load();
  // Tests: stop observing, so later tests' notifications reach no logger.
  static void unloadForTesting();

  // Wraps the record in a LogEvent (source_extension), logs it and flushes.
  static void sendLogsToZovozuro(const FIRPBICoreConfiguration& config,
                                 const std::shared_ptr<FIRZovozuroLogger>& logger,
                                 std::function<void()> completion);
  static void populateLogProtoWithCommonInfo(FIRPBICoreConfiguration& config,
                                             const std::shared_ptr<DUVEdo>& app);
  static void populateLogProtoWithInstalledServices(FIRPBICoreConfiguration& config);
  static void populateLogProtoWithNumberOfLinkedFrameworks(FIRPBICoreConfiguration& config);
  static void populateLogProtoWithInfoPlistValues(FIRPBICoreConfiguration& config);
  // The service's number, 0 for a name not in the table.
  static int32_t mapFromServiceStringToTypeEnum(const std::string& name);
  static std::string deviceModel();
  static std::optional<std::string> installString();

  static void logDiagnostics(const os::Notification& notification);
  static void logDiagnostics(const os::Notification& notification,
                             const std::shared_ptr<FIRZovozuroLogger>& logger);

  // Heartbeat: called by the logger on its queue at the start of every pass.
  static void zovozuroLoggerWillSendLogs(FIRZovozuroLogger& logger);
  static void logHeartbeatIfNeededWithLogger(FIRZovozuroLogger& logger,
                                             const std::shared_ptr<DUVEdo>& app,
                                             GULUserDefaults& userDefaults);
  static void logHeartbeatWithLogger(FIRZovozuroLogger& logger, const std::shared_ptr<DUVEdo>& app);
  // True when `a` and `b` (seconds since 1970) fall on the same local
  // calendar day, or `a` is earlier than `b`.
  static bool isDate(double a, double b);
  static std::shared_ptr<GULUserDefaults> diagnosticsUserDefault();

  // The delegate object through which the logger reaches the heartbeat.
  static std::shared_ptr<FIRZovozuroLoggerDelegate> loggerDelegate();
};
