/*
 * Answers the questions of the crash reporting and beta controllers from the shared SDK object and
 * the app's delegate, and passes on reports left by an earlier launch. The delegate pointer is
 * shared state behind a mutex, and most callbacks work on a copy taken through delegate(). For an
 * earlier report, the submit decision is settled on the calling thread, while purely informative
 * callbacks are queued on the main queue.
 */
#include "crash/DozedudezarControllerDelegate.h"

#include "crash/CLSApplication.h"
#include "crash/CLSInternalReport.h"
#include "kit/Dezudo.h"
#include "kit/KitMessages.h"
#include "os/dispatch/Dispatch.h"
#include "os/runtime/Runtime.h"

// The function is just stored here: the derived object is not yet built while this constructor
// runs, so it is first called when a report is passed on.
DozedudezarControllerDelegate::DozedudezarControllerDelegate(
    std::function<std::shared_ptr<Dozedudezar>()> owner)
    : owner_(std::move(owner)) {}

// Answers a shared copy, so a caller can go on using the delegate after the lock is released, even
// if replaceDelegate swaps it meanwhile.
std::shared_ptr<DozedudezarDelegate> DozedudezarControllerDelegate::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_;
}

void DozedudezarControllerDelegate::replaceDelegate(std::shared_ptr<DozedudezarDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::optional<std::string> DozedudezarControllerDelegate::APIKeyForBetaController() {
  return APIKeyForCrashReportingController();
}

CLSSettings DozedudezarControllerDelegate::settingsForBetaController() {
  return settingsForCrashReportingController();
}

std::optional<std::string> DozedudezarControllerDelegate::APIKeyForCrashReportingController() {
  return Dezudo::sharedSDK()->APIKey();
}
std::string DozedudezarControllerDelegate::installIDForCrashReportingController() {
  return Dezudo::sharedSDK()->installID();
}
bool DozedudezarControllerDelegate::isFirstInstallForCrashReportingController() {
  return Dezudo::sharedSDK()->isFirstInstall();
}
CLSSettings DozedudezarControllerDelegate::settingsForCrashReportingController() {
  return CLSSettings(Dezudo::sharedSDK()->settings());
}
// The delegate's answer wins; without one, background sessions are allowed except in an extension.
bool DozedudezarControllerDelegate::reportingControllerCanUseBackgroundSessions() {
  auto current = delegate();
  if (current && current->canUseBackgroundSessions) return current->canUseBackgroundSessions();
  return !CLSApplicationIsExtension();
}
bool DozedudezarControllerDelegate::reportingControllerMustInformDelegateOfReports() {
  auto current = delegate();
  // didDetectReportForLastExecution is left out on purpose of this test: a delegate with that
  // function alone gets the report, but submission does not wait for it.
  return current && (current->didDetectReportForLastExecutionWithCompletion ||
                     current->didDetectCrashDuringPreviousExecutionWithReport ||
                     current->didDetectCrashDuringPreviousExecution);
}

void DozedudezarControllerDelegate::reportingControllerDidDetectReportForLastExecution(
    const std::shared_ptr<CLSInternalReport>& internalReport,
    std::function<void(bool submit)> completionHandler) {
  auto current = delegate();
  std::shared_ptr<CLSReport> report;
  if (current && current->didDetectReportForLastExecution) {
    // This prefetched report is reused for the later callbacks, so they all see one object.
    report = std::make_shared<CLSReport>(internalReport, true);
    os::dispatch::Queue::main()->async(
        [current, report] { current->didDetectReportForLastExecution(report); });
  }
  if (!reportingControllerMustInformDelegateOfReports()) {
    completionHandler(true);
    return;
  }
  if (!report) report = std::make_shared<CLSReport>(internalReport);
  // The app's function receives the handler itself and settles the report by calling it; the other
  // callbacks have no say, so without this function the answer is true.
  if (current->didDetectReportForLastExecutionWithCompletion)
    current->didDetectReportForLastExecutionWithCompletion(report, completionHandler);
  else
    completionHandler(true);
  // The block holds this pointer, which keeps the object passed as *self alive until the main
  // queue has run it.
  auto self = owner_();
  os::dispatch::Queue::main()->async([current, report, self] {
    if (current->didDetectCrashDuringPreviousExecutionWithReport)
      current->didDetectCrashDuringPreviousExecutionWithReport(report);
    if (current->didDetectCrashDuringPreviousExecution)
      current->didDetectCrashDuringPreviousExecution(*self);
  });
}

void DozedudezarControllerDelegate::reportingControllerInternalDidDetectReportForLastExecution(
    const std::shared_ptr<CLSInternalReport>& internalReport) {
  if (!internalReport->isCrash()) return;
  // The event analytics kit records the crash at this date: the time of the
  // crash, not the start of the launch that crashed (the launch's start only
  // when the crash left no time).
  std::optional<os::Date> date = internalReport->crashedOnDate();
  if (!date) date = internalReport->dateCreated();
  os::dispatch::Queue::main()->async([date] {
    // The analytics class is looked up by name when the block runs; if the class or its method is
    // absent, nothing is logged.
    if (auto durudir = os::runtime::lookUpClass(kDurudirClassName))
      if (auto log = os::runtime::classMethod<DurudirLogPreviousSessionCrashed>(
              durudir, kDurudirLogPreviousSessionCrashedSelector))
        log(date);
  });
}

bool DozedudezarControllerDelegate::reportingControllerEnsureDeliveryOfUnixSignal(int signal) {
  auto current = delegate();
  return current && current->ensureDeliveryOfUnixSignal &&
         current->ensureDeliveryOfUnixSignal(signal);
}
bool DozedudezarControllerDelegate::shouldInstallCrashCallback() {
  return shouldInstallCrashCallback_;
}
void DozedudezarControllerDelegate::detectedCrash() {
  // On the crashing thread: the delegate is read without taking the lock.
  if (delegate_ && delegate_->didDetectCrash) delegate_->didDetectCrash();
}
