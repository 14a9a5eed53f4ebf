#include "crash/CLSCrashReportingController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <tuple>

#include "crash/CLSAlert.h"
#include "crash/CLSApplication.h"
#include "crash/CLSConsoleLog.h"
#include "crash/CLSConstants.h"
#include "crash/CLSContext.h"
#include "crash/CLSContextInitialize.h"
#include "crash/CLSException.h"
#include "crash/CLSFCRAnalytics.h"
#include "crash/CLSFIRAEvent.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSMachException.h"
#include "crash/CLSReportClaim.h"
#include "crash/CLSSDKLog.h"
#include "crash/CLSSignal.h"
#include "crash/CLSUserLogging.h"
#include "kit/Dezudo.h"
#include "kit/FABFunctions.h"
#include "kit/FABNetworkClient.h"
#include "kit/FABSettingsOnboardingManager.h"
#include "os/foundation/OwnFile.h"
#include "os/runtime/AlertView.h"

namespace {
void controllerDebugLog(const std::string& line) {
  if (kit::debugEnabled()) CLSConsoleLog(line);
}

// The crash callback of the engine's context: on the crashing thread.
void deliverCrashCallback(void* controller) {
  static_cast<CLSCrashReportingController*>(controller)->deliverCrashDelegateCallback();
}

std::string millisecondsText(double milliseconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", milliseconds);
  return text;
}

}  // namespace

std::shared_ptr<CLSCrashReportingController> CLSCrashReportingController::make(
    std::shared_ptr<CLSFileManager> fileManager,
    std::weak_ptr<CLSCrashReportingControllerDelegate> delegate) {
  std::shared_ptr<CLSCrashReportingController> controller(
      new CLSCrashReportingController(std::move(fileManager), std::move(delegate)));
  std::weak_ptr<CLSCrashReportingController> weak = controller;
  controller->networkClient_ = std::make_shared<CLSNetworkClient>(
      controller->queue_, controller->fileManager_,
      [weak](const std::string& path, const os::ErrorPtr& error) {
        if (auto self = weak.lock()) self->networkClientDidFinishUpload(path, error);
      });
  return controller;
}

CLSCrashReportingController::CLSCrashReportingController(
    std::shared_ptr<CLSFileManager> fileManager,
    std::weak_ptr<CLSCrashReportingControllerDelegate> delegate)
    : fileManager_(std::move(fileManager)),
      delegate_(std::move(delegate)),
      queue_(os::dispatch::Queue::serial(kCLSWorkQueueLabel)) {}

CLSCrashReportingController::~CLSCrashReportingController() {
  for (const auto& token : observers_)
    os::NotificationCenter::defaultCenter().removeObserver(token);
}

std::string CLSCrashReportingController::internalKey(const std::string& suffix) {
  return std::string(kCLSInternalKeyPrefix) + suffix;
}

CLSSettings CLSCrashReportingController::settings() {
  {
    std::lock_guard lock(mu_);
    if (settings_) return *settings_;
  }
  // The delegate is asked without the lock: it may call back into this
  // controller. Of two threads asking at once the first answer stays.
  auto delegate = delegate_.lock();
  CLSSettings answer = delegate ? delegate->settingsForCrashReportingController() : CLSSettings();
  std::lock_guard lock(mu_);
  if (!settings_) settings_ = std::move(answer);
  return *settings_;
}

std::string CLSCrashReportingController::bundleIdentifier() const {
  std::string identifier = FABEscapedBundleIdentifier();
  for (char& c : identifier)
    if (c == '/') c = '_';
  return identifier;
}

std::optional<std::string> CLSCrashReportingController::APIKeyForReportsController() {
  auto delegate = delegate_.lock();
  return delegate ? delegate->APIKeyForCrashReportingController() : std::nullopt;
}

std::shared_ptr<CLSReportsController> CLSCrashReportingController::reportsController() {
  {
    std::lock_guard lock(mu_);
    if (reportsController_) return reportsController_;
  }
  // Made without the lock; of two made at once the first stays. The
  // controller asks and tells this one as long as it lives.
  std::weak_ptr<CLSCrashReportingController> weak = shared_from_this();
  CLSReportsControllerDelegate delegate;
  delegate.settings = [weak] {
    auto self = weak.lock();
    return self ? self->settings() : CLSSettings();
  };
  delegate.APIKey = [weak] {
    auto self = weak.lock();
    return self ? self->APIKeyForReportsController() : std::nullopt;
  };
  delegate.bundleIdentifier = [weak] {
    auto self = weak.lock();
    return self ? self->bundleIdentifier() : std::string();
  };
  delegate.didCompletePackageSubmission = [weak](const std::string& path,
                                                 const os::ErrorPtr& error) {
    if (auto self = weak.lock()) self->reportsControllerDidCompletePackageSubmission(path, error);
  };
  auto made = std::make_shared<CLSReportsController>(queue_, std::move(delegate), networkClient_,
                                                     fileManager_);
  std::lock_guard lock(mu_);
  if (!reportsController_) reportsController_ = std::move(made);
  return reportsController_;
}

bool CLSCrashReportingController::checkPreconditions() {
  if (bundleIdentifier().empty()) {
    CLSConsoleLog(
        "[Dozedudezar] An application must have a valid bundle idenifier in its Info.plist");
    return false;
  }
  return true;
}

bool CLSCrashReportingController::prepareForNewLaunch() {
  // Before this launch's directories exist, so the clean-up cannot take them.
  fileManager_->removeLegacyDirectories();
  return fileManager_->prepareForNewLaunch();
}

std::string CLSCrashReportingController::launchFailureMarkerPath() const {
  return fileManager_->launchMarkerPath();
}

bool CLSCrashReportingController::createLaunchFailureMarker() {
  // Emptied only once it is known to be the reporter's own: a link is not
  // followed, a FIFO not waited on, a file another name shares as a hard
  // link not truncated. The start goes on whatever stands there.
  const std::string path = launchFailureMarkerPath();
  os::Found<os::OwnFile> made = os::OwnFile::open(path, os::OwnFile::Access::Truncate, 0644);
  if (!made.isHere()) {
    if (const std::string kind = made.kind(); !kind.empty()) {
      // The marker is the reporter's to make: what stands in its place
      // moves aside whole (a folder with what it holds), never removed.
      os::ErrorPtr moveError;
      const std::optional<std::string> aside = os::moveAside(path, &moveError);
      if (!aside) {
        CLSConsoleLog("[Dozedudezar:Crash] Unable to make the launch marker: " + path + " is " +
                      kind + ", not a file of the reporter's own, and cannot be moved aside: " +
                      (moveError ? moveError->localizedDescription() : "unknown error") +
                      "; it is left as it is");
        return false;
      }
      CLSConsoleLog("[Dozedudezar:Crash] The launch marker " + path + " is " + kind +
                    ", not a file of the reporter's own: moved aside to " + *aside);
      made = os::OwnFile::open(path, os::OwnFile::Access::Truncate, 0644);
    }
  }
  if (made.isHere()) return true;
  // The system's text names the path.
  CLSConsoleLog("[Dozedudezar:Crash] Unable to make the launch marker: " +
                (made.error() ? made.reason() : path + ": unknown error"));
  return false;
}

bool CLSCrashReportingController::launchFailureMarkerPresent() const {
  // Whatever stands there (a link not followed) counts, unread: what is not
  // the reporter's own moves aside when this launch makes its marker. A
  // look that failed is no marker missing: the last launch is taken as one
  // that may have failed, so its report goes first.
  const std::string path = launchFailureMarkerPath();
  const os::Found<os::FileKind> kind = os::ownFileKind(path);
  if (kind.hasFailed())
    CLSConsoleLog("[Dozedudezar:Crash] Could not look for the launch marker: " + kind.reason());
  return kind.isHere() || kind.hasFailed();
}

bool CLSCrashReportingController::removeLaunchFailureMarker() {
  // Only the reporter's own file goes; anything else is named and left
  // (the next launch moves it aside to make its marker).
  return fileManager_->removeFileAtPath(launchFailureMarkerPath());
}

bool CLSCrashReportingController::checkForAndCreateLaunchMarker() {
  if (launchFailureMarkerPresent()) {
    controllerDebugLog(
        "[Dozedudezar:Crash] Last launch failed: this may indicate a crash shortly after app "
        "launch.");
    return true;
  }
  createLaunchFailureMarker();
  return false;
}

std::shared_ptr<CLSInternalReport> CLSCrashReportingController::setupCurrentReport() {
  createLaunchFailureMarker();
  auto dezudo = Dezudo::sharedSDK();
  const std::string executionIdentifier = dezudo ? dezudo->executionIdentifier() : std::string();
  if (executionIdentifier.empty()) return nullptr;
  std::shared_ptr<CLSReportClaim> hold;
  auto path = fileManager_->setupNewPathForExecutionIdentifier(executionIdentifier, &hold);
  if (!path) return nullptr;
  launchHold_ = std::move(hold);
  // The launch's records are reached through its folder held open.
  if (launchHold_) CLSContextSetLaunchFolder(launchHold_->fd(), path->c_str());
  return CLSInternalReport::initWithPath(*path, executionIdentifier);
}

uint32_t CLSCrashReportingController::machExceptionMask() {
  uint32_t mask = 0;
  auto delegate = delegate_.lock();
  if (!delegate) return 0;
  CLSSignalEnumerateSignals([&](int, int signal) {
    if (delegate->reportingControllerEnsureDeliveryOfUnixSignal(signal))
      mask |= CLSMachExceptionMaskForSignal(signal);
  });
  return mask;
}

bool CLSCrashReportingController::delegateNeedsToBeInformedOfReports() {
  auto delegate = delegate_.lock();
  return delegate && delegate->reportingControllerMustInformDelegateOfReports();
}

bool CLSCrashReportingController::needsToPrompt() {
  {
    std::lock_guard lock(mu_);
    if (promptChoice_ == 2 || promptChoice_ == 3) return false;
  }
  return settings().userPromptEnabled();
}

bool CLSCrashReportingController::canProcessUrgentReports() {
  return settings().canProcessUrgentReports() && !needsToPrompt() &&
         !delegateNeedsToBeInformedOfReports();
}

bool CLSCrashReportingController::startWithProfilingMark(
    uint64_t profilingMark, const std::optional<std::string>& betaToken) {
  if (!checkPreconditions()) return false;
  if (!settings().crashReportingEnabled()) {
    CLSConsoleLog("[Dozedudezar:Crash] Reporting is disabled");
    fileManager_->removeContentsOfAllPaths();
    return false;
  }
  if (!prepareForNewLaunch()) return false;
  const bool urgent = checkForAndCreateLaunchMarker();
  std::vector<std::string> earlier = fileManager_->activePathContents();
  // The other stages are listed now too: once the earlier reports are handed
  // on, the work queue may already be moving one into processing or
  // packaging it into prepared, and a listing taken then would send it a
  // second time (from a half-removed directory).
  std::vector<std::string> processing = fileManager_->processingPathContents();
  std::vector<std::string> prepared = fileManager_->preparedPathContents();

  auto report = setupCurrentReport();
  if (!report) CLSConsoleLog("[Dozedudezar:Crash] Unable to setup a new report");
  auto delegate = delegate_.lock();
  const std::optional<std::string> apiKey =
      delegate ? delegate->APIKeyForCrashReportingController() : std::nullopt;
  bool started = false;
  if (report) {
    started = startCrashReporter(apiKey, betaToken, profilingMark, report);
    if (!started) CLSConsoleLog("[Dozedudezar:Crash] Unable to start crash reporter");
  }
  // Reports of earlier launches that wait for this launch's first
  // main-queue turn.
  std::vector<std::string> waiting;
  if (urgent && canProcessUrgentReports()) {
    // Only the last launch's report is sent before the start returns, so
    // the start is held for one send's timeout whatever else waits in
    // active; the others go as earlier launches' reports do.
    const std::optional<std::string> last = lastLaunchReportPath(earlier);
    for (const auto& path : earlier)
      if (path != last) waiting.push_back(path);
    if (last) processExistingActiveReportPath(*last, true);
  } else {
    processExistingReportPaths(earlier, urgent);
  }
  if (urgent) {
    // The last launch died before its first main-queue turn, and this one
    // may too. An upload started now in the background could reach the
    // service and still be sent again at the next launch (the process gone
    // before it could remove the package): the packages and reports that
    // earlier launches left behind wait for this launch's first turn.
    std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
    os::dispatch::Queue::main()->async([weak, waiting, processing, prepared] {
      auto self = weak.lock();
      if (!self) return;
      self->processExistingReportPaths(waiting, false);
      self->handleContentsInOtherReportingDirectories(processing, prepared);
    });
  } else {
    handleContentsInOtherReportingDirectories(processing, prepared);
  }
  if (!started) return false;
  CLSUserLoggingWriteInternalKeyValue(internalKey("kit-start-time"),
                                      millisecondsText(CLSProfileEndInterval(profilingMark)));
  return true;
}

bool CLSCrashReportingController::startCrashReporter(
    const std::optional<std::string>& apiKey, const std::optional<std::string>& betaToken,
    uint64_t profilingMark, const std::shared_ptr<CLSInternalReport>& report) {
  if (!report) return false;
  auto delegate = delegate_.lock();
  const CLSSettings current = settings();
  apiKeyText_ = apiKey.value_or("");
  reportPathText_ = report->path();
  sessionIdText_ = report->identifier();
  installIdText_ = delegate ? delegate->installIDForCrashReportingController() : std::string();
  betaTokenText_ = betaToken.value_or("");
  CLSContextInitData data{};
  data.apiKey = apiKey ? apiKeyText_.c_str() : nullptr;
  data.submissionTarget = nullptr;
  data.firstInstall = delegate && delegate->isFirstInstallForCrashReportingController();
  if (delegate && delegate->shouldInstallCrashCallback())
    data.crashCallback = {deliverCrashCallback, this};
  data.customBundleId = nullptr;
  data.reportPath = reportPathText_.c_str();
  data.sessionId = sessionIdText_.c_str();
  data.installId = installIdText_.c_str();
  data.betaToken = betaToken ? betaTokenText_.c_str() : nullptr;
  data.machExceptionMaskExclusions = machExceptionMask();
  data.errorReportingEnabled = current.errorReportingEnabled();
  data.customExceptionsEnabled = current.customExceptionsEnabled();
  data.maxCustomExceptions = current.maxCustomExceptions();
  data.errorLogBufferSize = current.errorLogBufferSize();
  data.logBufferSize = current.logBufferSize();
  data.maxCustomKeys = current.maxCustomKeys();
  if (!CLSContextInitialize(&data)) return false;
  setupStateNotifications();
  if (current.rudivozeDozedudezarEnabled()) registerAnalyticsEventListener();
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  observers_.push_back(os::NotificationCenter::defaultCenter().addObserver(
      kFABSettingsAvailableNotification, nullptr, nullptr, [weak](const os::Notification&) {
        if (auto self = weak.lock()) self->settingsDownloaded();
      }));
  crashReportingSetupCompleted(profilingMark);
  return true;
}

void CLSCrashReportingController::crashReportingSetupCompleted(uint64_t profilingMark) {
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  os::dispatch::Queue::main()->after(2.0, [weak] {
    CLSExceptionCheckHandlers();
    CLSSignalCheckHandlers();
    CLSMachExceptionCheckHandlers();
    auto self = weak.lock();
    if (self && self->settings().userPromptEnabled() && !self->delegateNeedsToBeInformedOfReports())
      CLSConsoleLog(
          "[Dozedudezar:Crash] WARNING: the user prompt feature is enabled. As of Dozedudezar "
          "3.0.0, implementing a user prompt is the application's responsibility. See "
          "Dozedudezar.h's notes about "
          "-dozedudezarDidDetectReportForLastExecution:completionHandler:");
  });
  os::dispatch::Queue::main()->async([weak, profilingMark] {
    if (auto self = weak.lock()) self->removeLaunchFailureMarker();
    CLSUserLoggingWriteInternalKeyValue(internalKey("first-run-loop-time"),
                                        millisecondsText(CLSProfileEndInterval(profilingMark)));
  });
}

void CLSCrashReportingController::setupStateNotifications() {
  captureInitialNotificationStates();
  auto& center = os::NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver("UIApplicationWillEnterForegroundNotification", nullptr,
                                          nullptr, [](const os::Notification&) {
                                            CLSUserLoggingRecordInternalKeyValue(
                                                internalKey("in-background"), false);
                                          }));
  observers_.push_back(center.addObserver(
      "UIApplicationDidEnterBackgroundNotification", nullptr, nullptr, [](const os::Notification&) {
        CLSUserLoggingRecordInternalKeyValue(internalKey("in-background"), true);
      }));
  observers_.push_back(center.addObserver(
      "UIDeviceOrientationDidChangeNotification", nullptr, nullptr, [](const os::Notification&) {
        CLSUserLoggingRecordInternalKeyValue(internalKey("device-orientation"),
                                             CLSApplicationDeviceOrientation());
      }));
  observers_.push_back(center.addObserver("UIApplicationDidChangeStatusBarOrientationNotification",
                                          nullptr, nullptr, [](const os::Notification&) {
                                            CLSUserLoggingRecordInternalKeyValue(
                                                internalKey("ui-orientation"),
                                                CLSApplicationStatusBarOrientation());
                                          }));
}

void CLSCrashReportingController::captureInitialNotificationStates() {
  CLSUserLoggingWriteInternalKeyValue(internalKey("in-background"), "0");
  const int64_t device = CLSApplicationDeviceOrientation();
  const int64_t ui = CLSApplicationStatusBarOrientation();
  CLSUserLoggingWriteInternalKeyValue(internalKey("device-orientation"), std::to_string(device));
  CLSUserLoggingWriteInternalKeyValue(internalKey("ui-orientation"), std::to_string(ui));
}

void CLSCrashReportingController::registerAnalyticsEventListener() {
  {
    std::lock_guard lock(mu_);
    if (registeredAnalyticsEventListener_) return;
    registeredAnalyticsEventListener_ = true;
  }
  CLSFCRAnalytics::registerAnalyticsEventListener(
      [](const os::runtime::MeasurementEvent& event) { CLSFIRAEventRecordBreadcrumb(event); });
}

void CLSCrashReportingController::settingsDownloaded() {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  if (delegate->settingsForCrashReportingController().rudivozeDozedudezarEnabled())
    registerAnalyticsEventListener();
}

void CLSCrashReportingController::processExistingReportPaths(const std::vector<std::string>& paths,
                                                             bool asUrgent) {
  // Only their paths wait, in the order found: each report is claimed (and
  // its folder opened) when its turn comes, a few at a time.
  {
    std::lock_guard lock(turnsMu_);
    for (const auto& path : paths) waitingReports_.push_back({path, asUrgent});
  }
  takeWaitingReports();
}

void CLSCrashReportingController::takeWaitingReports() {
  for (;;) {
    WaitingReport next;
    {
      std::lock_guard lock(turnsMu_);
      if (waitingReports_.empty() || reportsInHand_ >= kReportsInHand) return;
      next = std::move(waitingReports_.front());
      waitingReports_.pop_front();
      ++reportsInHand_;
    }
    // A report held elsewhere, gone or left for later gives its turn up at
    // once, and the next is taken here.
    processExistingActiveReportPath(next.path, next.asUrgent, beginTurn());
  }
}

std::shared_ptr<void> CLSCrashReportingController::beginTurn() {
  // The turn ends when the last step of the report's handling lets go of
  // it (whatever thread that is on): the next waiting report is then taken
  // at a turn of the main queue, where reports are handed to the delegate.
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  return std::shared_ptr<void>(nullptr, [weak](void*) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->turnsMu_);
      if (self->reportsInHand_ > 0) --self->reportsInHand_;
      if (self->waitingReports_.empty()) return;
    }
    os::dispatch::Queue::main()->async([weak] {
      if (auto self = weak.lock()) self->takeWaitingReports();
    });
  });
}

std::optional<std::string> CLSCrashReportingController::lastLaunchReportPath(
    const std::vector<std::string>& paths) {
  // Each folder is held only while its metadata is read, one at a time; a
  // folder held elsewhere, gone or not the reporter's own is passed over
  // here without a word (it is named when its turn comes).
  //
  // The metadata gives the launch's start in whole seconds; of launches
  // that started within the same second, the one whose folder changed last
  // (a launch's crash record is the last entry it makes) is the later one.
  using Rank = std::tuple<bool, double, int64_t, int64_t>;  // dated, start, changed (s, ns)
  std::optional<std::string> last;
  Rank lastRank{};
  for (const auto& path : paths) {
    auto taken = fileManager_->claimReportFolder(path);
    if (!taken.claim) continue;
    auto report = CLSInternalReport::initWithPath(path, std::string());
    if (!report) continue;
    report->holdClaim(std::move(taken.claim));
    const std::optional<os::Date> started = report->dateCreated();
    struct stat st {};
    const auto folder = report->folder();
    if (!folder || ::fstat(folder->fd(), &st) != 0) st = {};
    const Rank rank{started.has_value(), started ? started->timeIntervalSince1970() : 0,
                    st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // Of equals, the later listed.
    if (!last || rank >= lastRank) {
      last = path;
      lastRank = rank;
    }
  }
  return last;
}

std::shared_ptr<CLSReportClaim> CLSCrashReportingController::claimEarlierReport(
    const std::string& path) {
  // The folder itself is held open from here on: the report is read,
  // written and sent through it, whatever its path leads to later.
  auto taken = fileManager_->claimReportFolder(path);
  if (taken.outcome == CLSReportClaim::Outcome::Failed && !taken.kind.empty())
    CLSConsoleLog("[Dozedudezar:Crash] The report " + path + " is " + taken.kind +
                  ", not a report folder of the reporter's own: it is not entered and is left "
                  "as it is");
  else if (taken.outcome == CLSReportClaim::Outcome::Failed && taken.error == ESTALE)
    CLSConsoleLog("[Dozedudezar:Crash] The report " + path +
                  " was moved or exchanged as it was claimed: it is left where it is now, for a "
                  "later launch");
  else if (taken.outcome == CLSReportClaim::Outcome::Failed)
    CLSConsoleLog("[Dozedudezar:Crash] Unable to hold the report " + path +
                  ", left for a later launch: " + std::strerror(taken.error));
  else if (!taken.claim)
    controllerDebugLog("[Dozedudezar:Crash] The report " + path +
                       (taken.outcome == CLSReportClaim::Outcome::Held
                            ? " is held by another process, left to it"
                            : " is gone, handled by another process"));
  return taken.claim;
}

void CLSCrashReportingController::processExistingActiveReportPath(const std::string& path,
                                                                  bool asUrgent) {
  processExistingActiveReportPath(path, asUrgent, nullptr);
}

void CLSCrashReportingController::processExistingActiveReportPath(const std::string& path,
                                                                  bool asUrgent,
                                                                  const std::shared_ptr<void>& turn) {
  // A live launch's folder, or one another launch is handling, stays as it
  // is.
  auto claim = claimEarlierReport(path);
  if (!claim) return;
  auto report = CLSInternalReport::reportWithClaim(path, claim);
  // Looked at once: a second look could fail where the first did not, and
  // be taken for "nothing to send".
  os::ErrorPtr lookError;
  const bool needed = report && report->needsToBeSubmitted(&lookError);
  if (report && !needed && lookError) {
    // A look that failed (too many open files, say) does not say the report
    // holds nothing: it stays as it is, for a later launch.
    CLSConsoleLog("[Dozedudezar:Crash] Unable to look into the report folder " + path +
                  ", left for a later launch: " + lookError->localizedDescription());
    return;
  }
  if (!needed) {
    queue_->async([self = shared_from_this(), path, claim, report, turn] {
      if (report)
        self->reportsController()->removeReport(report);
      else
        self->fileManager_->removeItemAtPath(path);
    });
    return;
  }
  auto delegate = delegate_.lock();
  if (delegate) delegate->reportingControllerInternalDidDetectReportForLastExecution(report);
  if (asUrgent && canProcessUrgentReports()) {
    reportsController()->prepareAndSubmitReport(report, true, true);
    return;
  }
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  auto handler = [weak, report, turn](bool submit) {
    if (auto self = weak.lock()) self->handleDelegateCompletion(report, submit, turn);
  };
  if (delegate)
    delegate->reportingControllerDidDetectReportForLastExecution(report, handler);
  else
    handler(true);
}

void CLSCrashReportingController::handleDelegateCompletion(
    const std::shared_ptr<CLSInternalReport>& report, bool submit,
    const std::shared_ptr<void>& turn) {
  // The report's turn lasts until it is packaged or removed here, or handed
  // to the permission alert.
  queue_->async([self = shared_from_this(), report, submit, turn] {
    if (submit) {
      if (self->needsToPrompt())
        self->displayPermissionAlertForReport(report);
      else
        self->reportsController()->prepareAndSubmitReport(report, false, true);
      return;
    }
    controllerDebugLog("[Dozedudezar:Crash] Removing report at request of delegate");
    self->removeReport(report);
  });
}

void CLSCrashReportingController::removeReport(const std::shared_ptr<CLSInternalReport>& report) {
  if (report) reportsController()->removeReport(report);
}

void CLSCrashReportingController::handleContentsInOtherReportingDirectories() {
  handleContentsInOtherReportingDirectories(fileManager_->processingPathContents(),
                                            fileManager_->preparedPathContents());
}

void CLSCrashReportingController::handleContentsInOtherReportingDirectories(
    const std::vector<std::string>& processing, const std::vector<std::string>& prepared) {
  queue_->async([self = shared_from_this(), processing] {
    for (const auto& path : processing) {
      // Gone meanwhile (already packaged): the claim finds nothing.
      auto claim = self->claimEarlierReport(path);
      if (!claim) continue;
      auto report = CLSInternalReport::reportWithClaim(path, std::move(claim));
      if (!report) continue;
      // Symbolicated again where it waits: the launch that left it there
      // may have ended, or failed to read its records, before it could.
      self->reportsController()->prepareAndSubmitReport(report, false, true);
    }
  });
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  networkClient_->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, prepared] {
    auto self = weak.lock();
    if (!self) return;
    self->queue_->async([self, prepared] { self->uploadPreexistingFiles(prepared); });
  });
}

void CLSCrashReportingController::uploadPreexistingFiles(const std::vector<std::string>& paths) {
  // One gone meanwhile (sent and removed) is passed over when it is opened.
  for (const auto& path : paths) reportsController()->uploadPackagedReportAtPath(path, false);
}

void CLSCrashReportingController::displayPermissionAlertForReport(
    const std::shared_ptr<CLSInternalReport>& report) {
  if (CLSApplicationIsExtension() || !os::runtime::alertViewShowOperation()) {
    // No alert can be shown here: the report goes out as it would unasked.
    queue_->async([self = shared_from_this(), report] {
      self->reportsController()->prepareAndSubmitReport(report, false, true);
    });
    return;
  }
  const CLSSettings current = settings();
  const std::string title = current.interactivePromptTitle();
  const std::string message = current.interactivePromptMessage();
  const std::string cancel = current.interactivePromptCancelTitle();
  const std::string send = current.interactivePromptSendTitle();
  const std::string always = current.interactivePromptAlwaysSendTitle();
  controllerDebugLog("[Dozedudezar:Crash] Displaying permission alert");
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  os::dispatch::Queue::main()->async([weak, report, title, message, cancel, send, always] {
    auto self = weak.lock();
    if (!self) return;
    auto alert = CLSAlert::alertWithTitle(title, message, weak, cancel, std::nullopt);
    if (!alert) return;
    alert->addButtonWithTitle(send);
    const int64_t alwaysIndex =
        always.empty() ? kAlwaysSendButtonUnset : alert->addButtonWithTitle(always);
    {
      std::lock_guard lock(self->mu_);
      self->promptedReport_ = report;
      self->alwaysSendButtonIndex_ = alwaysIndex;
      self->crashReportSubmissionAlert_ = alert;
    }
    alert->show();
  });
}

void CLSCrashReportingController::alertViewClickedButtonAtIndex(CLSAlert& alert,
                                                                int64_t buttonIndex) {
  {
    std::lock_guard lock(mu_);
    if (crashReportSubmissionAlert_.get() != &alert) return;
    crashReportSubmissionAlert_.reset();
  }
  alertClickedButtonAtIndex(buttonIndex, alert.cancelButtonIndex());
}

void CLSCrashReportingController::alertClickedButtonAtIndex(int64_t index, int64_t cancelIndex) {
  queue_->async([self = shared_from_this(), index, cancelIndex] {
    std::shared_ptr<CLSInternalReport> report;
    {
      std::lock_guard lock(self->mu_);
      report = std::move(self->promptedReport_);
      self->promptedReport_.reset();
    }
    if (!report) return;
    if (index == cancelIndex) {
      controllerDebugLog("[Dozedudezar:Crash] Removing report at request of user");
      self->removeReport(report);
      return;
    }
    self->reportsController()->prepareAndSubmitReport(report, false, true);
  });
}

void CLSCrashReportingController::deliverCrashDelegateCallback() {
  if (auto delegate = delegate_.lock()) delegate->detectedCrash();
}

bool CLSCrashReportingController::networkClientCanUseBackgroundSessions() {
  auto delegate = delegate_.lock();
  return delegate && delegate->reportingControllerCanUseBackgroundSessions();
}

void CLSCrashReportingController::networkClientDidFinishUpload(const std::string& path,
                                                               const os::ErrorPtr& error) {
  reportsController()->reportUploadAtPathCompletedWithError(path, error);
}

void CLSCrashReportingController::reportsControllerDidCompletePackageSubmission(
    const std::string& path, const os::ErrorPtr& error) {
  if (!error) {
    controllerDebugLog("[Dozedudezar:Crash] report submission successful");
    return;
  }
  controllerDebugLog("[Dozedudezar:Crash] report submission failed with error " +
                     error->localizedDescription());
  CLS_LOG_WARN("Error: failed to submit report '%s'\n", error->localizedDescription().c_str());
  retryUploadForReportAtPath(path);
}

void CLSCrashReportingController::retryUploadForReportAtPath(const std::string& path) {
  std::weak_ptr<CLSCrashReportingController> weak = weak_from_this();
  os::dispatch::Queue::global()->after(kRetryInterval, [weak, path] {
    auto self = weak.lock();
    if (!self) return;
    self->queue_->async([self, path] {
      controllerDebugLog("[Dozedudezar:Crash] re-attempting report submission");
      self->reportsController()->uploadPackagedReportAtPath(path, false);
    });
  });
}

void CLSCrashReportingController::reportsControllerDidCompleteAllSubmissions() {
  queue_->async([self = shared_from_this()] {
    std::shared_ptr<CLSReportsController> done;  // ends outside the lock
    {
      std::lock_guard lock(self->mu_);
      done = std::move(self->reportsController_);
      self->reportsController_.reset();
    }
    controllerDebugLog("[Dozedudezar:Crash] report submission complete");
  });
}

void CLSCrashReportingController::waitForWorkQueue() {
  queue_->sync([] {});
}
