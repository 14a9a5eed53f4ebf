// CLSCrashReportingController: the crash reporter's start-up and report
// lifecycle. At start it checks the app, prepares the stages, notes whether
// the previous launch died before its first main-queue turn (the launch
// marker), creates this launch's report directory, starts the capture
// engine, and hands each earlier report to its delegate, which decides
// (submit or delete); accepted reports go to the reports controller for
// symbolication, packaging and upload. It keeps a few live values of the
// app's state in the engine's internal key-value store.
//
// What a caller may rely on:
//  - The legacy clean-up runs before this launch's directories exist, so it
//    can never remove them.
//  - Urgent mode (marker left, settings allow it, no prompt, a delegate that
//    needs no callback): the last launch's report (of the earlier reports in
//    active, the one whose launch started last, as its metadata says) is
//    processed, packaged and sent synchronously before start() returns (its
//    send held at most 2 seconds); a confirmed package is removed before
//    start() returns. However many reports wait in active, the start sends
//    only that one: the others are handed on at the launch's first
//    main-queue turn, as reports are when the last launch lived to its own.
//  - A launch that follows one that died before its first main-queue turn
//    starts the uploads of packages (and the packaging of reports) that
//    earlier launches left in prepared (and processing) only at its own
//    first main-queue turn, so a launch that dies early never leaves a
//    package the service got but that is still there to be sent again.
//  - Nothing is deleted before the server has it: a failed upload keeps the
//    package in prepared, is retried every 600 seconds while the process
//    lives, and is uploaded again at the next launch.
//  - Reports that have nothing to submit are deleted without asking; with
//    crash reporting disabled in the settings every stage is emptied.
//  - Processes of one program may share the reports folder. This launch's
//    folder is held (CLSReportClaim) from its creation for as long as the
//    controller lives, which is the process's life, and the hold ends with
//    the process however it ends. An earlier report (active or processing)
//    is handled only under a hold of its own, taken without waiting and
//    kept by the report object until it is packaged or deleted; a held one
//    is left alone, to the process that holds it or to a later launch.
//  - The earlier reports in active are taken a few at a time
//    (kReportsInHand), in the order found, each claimed only when its turn
//    comes: the descriptors a start uses do not grow with the backlog.
//  - A look into a report's folder that fails for another reason than
//    absence (too many open files, an I/O error) never counts as "nothing
//    to send": the report is named in one console line with the reason and
//    left where it is, for a later launch.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/CLSAlert.h"
#include "crash/CLSContext.h"
#include "crash/CLSCrashReportingControllerDelegate.h"
#include "crash/CLSNetworkClient.h"
#include "crash/CLSReportsController.h"
#include "crash/CLSSettings.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/NotificationCenter.h"

class CLSFileManager;
class CLSInternalReport;
class CLSReportClaim;

class CLSCrashReportingController
    : public CLSAlertDelegate,
      public std::enable_shared_from_this<CLSCrashReportingController> {
 public:
  static constexpr double kRetryInterval = 600.0;
  static constexpr int64_t kAlwaysSendButtonUnset = -1337;
  // Earlier reports of active in hand at once (claimed, their folders open);
  // the others wait by path alone.
  static constexpr size_t kReportsInHand = 4;

  static std::shared_ptr<CLSCrashReportingController> make(
      std::shared_ptr<CLSFileManager> fileManager,
      std::weak_ptr<CLSCrashReportingControllerDelegate> delegate);
  ~CLSCrashReportingController() override;

  bool startWithProfilingMark(uint64_t profilingMark, const std::optional<std::string>& betaToken);

  bool checkPreconditions();
  bool prepareForNewLaunch();
  std::shared_ptr<CLSInternalReport> setupCurrentReport();
  bool startCrashReporter(const std::optional<std::string>& apiKey,
                          const std::optional<std::string>& betaToken, uint64_t profilingMark,
                          const std::shared_ptr<CLSInternalReport>& report);
  // The reports at `paths` (earlier launches' folders in active) are
  // handled in the order given, at most kReportsInHand at once: the first
  // ones before this returns, each of the others at a turn of the main
  // queue once one in hand has been packaged, removed or handed to the
  // permission alert. A report held elsewhere or gone gives its turn up.
  void processExistingReportPaths(const std::vector<std::string>& paths, bool asUrgent);
  // Of the report folders at `paths`, the one whose launch started last (by
  // its metadata, whole seconds; within one second, the folder changed
  // last; one whose metadata says nothing ranks below those that do, and of
  // equals the later listed), among those this process can hold now.
  std::optional<std::string> lastLaunchReportPath(const std::vector<std::string>& paths);
  void processExistingActiveReportPath(const std::string& path, bool asUrgent);
  // The processing and prepared stages as they are now, or as listed
  // earlier (the start lists them before it hands earlier reports on).
  void handleContentsInOtherReportingDirectories();
  void handleContentsInOtherReportingDirectories(const std::vector<std::string>& processing,
                                                 const std::vector<std::string>& prepared);
  void removeReport(const std::shared_ptr<CLSInternalReport>& report);
  void retryUploadForReportAtPath(const std::string& path);
  void displayPermissionAlertForReport(const std::shared_ptr<CLSInternalReport>& report);
  // The alert's answer (button index, cancel index).
  void alertClickedButtonAtIndex(int64_t index, int64_t cancelIndex);
  // CLSAlertDelegate: acts only for the controller's own alert.
  void alertViewClickedButtonAtIndex(CLSAlert& alert, int64_t buttonIndex) override;

  std::shared_ptr<CLSReportsController> reportsController();
  CLSSettings settings();
  std::string bundleIdentifier() const;
  uint32_t machExceptionMask();
  bool packagingEnabled() { return settings().shouldPackageReports(); }
  bool needsToPrompt();
  bool canProcessUrgentReports();
  bool delegateNeedsToBeInformedOfReports();

  std::string launchFailureMarkerPath() const;
  bool createLaunchFailureMarker();
  bool launchFailureMarkerPresent() const;
  bool removeLaunchFailureMarker();
  bool checkForAndCreateLaunchMarker();

  void registerAnalyticsEventListener();
  void setupStateNotifications();
  void captureInitialNotificationStates();

  static std::string internalKey(const std::string& suffix);

  // The engine's crash callback (CLSCrashCallback): on the crashing thread.
  void deliverCrashDelegateCallback();
  // Told by the network client (through its UploadFinished).
  bool networkClientCanUseBackgroundSessions();
  void networkClientDidFinishUpload(const std::string& path, const os::ErrorPtr& error);
  // The reports controller's questions and news (its delegate's callbacks).
  std::optional<std::string> APIKeyForReportsController();
  void reportsControllerDidCompletePackageSubmission(const std::string& path,
                                                     const os::ErrorPtr& error);
  void reportsControllerDidCompleteAllSubmissions();

  const os::dispatch::QueuePtr& operationQueue() const { return queue_; }
  const std::shared_ptr<CLSNetworkClient>& networkClient() const { return networkClient_; }
  const std::shared_ptr<CLSFileManager>& fileManager() const { return fileManager_; }
  // Tests: waits until the work queue has run what was queued so far.
  void waitForWorkQueue();

 private:
  CLSCrashReportingController(std::shared_ptr<CLSFileManager> fileManager,
                              std::weak_ptr<CLSCrashReportingControllerDelegate> delegate);
  void crashReportingSetupCompleted(uint64_t profilingMark);
  void handleDelegateCompletion(const std::shared_ptr<CLSInternalReport>& report, bool submit,
                                const std::shared_ptr<void>& turn);
  // The report at `path` handled in its turn: `turn` is kept by each step
  // of its handling, and its end lets the next waiting report be taken.
  void processExistingActiveReportPath(const std::string& path, bool asUrgent,
                                       const std::shared_ptr<void>& turn);
  // Takes waiting reports, in the order found, while fewer than
  // kReportsInHand are in hand.
  void takeWaitingReports();
  std::shared_ptr<void> beginTurn();
  void uploadPreexistingFiles(const std::vector<std::string>& paths);
  // The hold of an earlier report folder, or none (held elsewhere, gone, or
  // not to be held: said on the console).
  std::shared_ptr<CLSReportClaim> claimEarlierReport(const std::string& path);
  void settingsDownloaded();

  std::shared_ptr<CLSFileManager> fileManager_;
  std::weak_ptr<CLSCrashReportingControllerDelegate> delegate_;
  os::dispatch::QueuePtr queue_;
  std::shared_ptr<CLSNetworkClient> networkClient_;
  std::mutex mu_;
  std::shared_ptr<CLSReportsController> reportsController_;
  std::optional<CLSSettings> settings_;
  int64_t alwaysSendButtonIndex_ = kAlwaysSendButtonUnset;
  std::shared_ptr<CLSInternalReport> promptedReport_;
  std::shared_ptr<CLSAlert> crashReportSubmissionAlert_;
  int64_t promptChoice_ = 0;
  bool registeredAnalyticsEventListener_ = false;
  std::vector<os::ObserverToken> observers_;
  std::string apiKeyText_;
  std::string reportPathText_;
  std::string sessionIdText_;
  std::string installIdText_;
  std::string betaTokenText_;
  // The earlier reports in active that wait for their turn, by path alone,
  // in the order found, and how many are in hand.
  struct WaitingReport {
    std::string path;
    bool asUrgent = false;
  };
  std::mutex turnsMu_;
  std::deque<WaitingReport> waitingReports_;
  size_t reportsInHand_ = 0;
  // This launch's report folder, held while the controller lives.
  std::shared_ptr<CLSReportClaim> launchHold_;
};
