#include "crash/CLSReportsController.h"

#include <cerrno>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSConstants.h"
#include "crash/CLSFCRAnalytics.h"
#include "crash/CLSFile.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSNetworkClient.h"
#include "crash/CLSPackageReportOperation.h"
#include "crash/CLSProcessReportOperation.h"
#include "crash/CLSReportClaim.h"
#include "crash/CLSSymbolResolver.h"
#include "kit/Dezudo.h"
#include "kit/FABConstants.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
#include "kit/FABNetworkClient.h"
#include "kit/FABNetworkOperation.h"
#include "kit/FABURLBuilder.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessActivities.h"

namespace {
void reportsDebugLog(const std::string& line) {
  if (kit::debugEnabled()) CLSConsoleLog(line);
}

// A report's path that does not name the folder held, or that could not be
// looked at (`lookError`, the failed look's error): what stands there (a
// link to another folder, say) is not the report's and is left; a look
// that failed is said with its error, never taken for absence.
void namePathNotHeld(const std::shared_ptr<CLSInternalReport>& report,
                     const os::ErrorPtr& lookError, const std::string& then) {
  const std::string path = report->path();
  std::string line = "[Dozedudezar:Crash:Reports] The report folder " + path;
  if (lookError) {
    line += " could not be looked at to tell whether it is still the folder claimed (" +
            lookError->localizedDescription() + ")";
  } else {
    std::string now;
    auto kind = os::ownFileKind(path);
    const os::ErrorPtr error = kind.error();
    if (kind.isHere())
      now = (kind->empty()                   ? std::string("another file")
             : *kind == os::FileKind::Folder ? std::string("another folder")
                                             : *kind) +
            " stands there now, left as it is and never entered";
    else if (const int code = os::posixCode(error); code == ENOENT || code == ENOTDIR)
      now = "nothing stands there now";
    else
      now = "what stands there now cannot be looked at: " +
            (error ? error->localizedDescription() : std::string("unknown error"));
    line += " is no longer the folder claimed (" + now + ")";
  }
  CLSConsoleLog(line + ": the report goes on from the folder claimed, and " + then);
}

std::string packageBoundary(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}
}  // namespace

CLSReportsController::CLSReportsController(os::dispatch::QueuePtr queue,
                                           CLSReportsControllerDelegate delegate,
                                           std::shared_ptr<CLSNetworkClient> client,
                                           std::shared_ptr<CLSFileManager> fileManager)
    : queue_(std::move(queue)),
      delegate_(std::move(delegate)),
      client_(std::move(client)),
      fileManager_(std::move(fileManager)) {}

CLSSettings CLSReportsController::settings() const {
  return delegate_.settings ? delegate_.settings() : CLSSettings();
}

std::optional<std::string> CLSReportsController::APIKey() const {
  return delegate_.APIKey ? delegate_.APIKey() : std::nullopt;
}

std::string CLSReportsController::appBundleIdentifier() const {
  return delegate_.bundleIdentifier ? delegate_.bundleIdentifier() : std::string();
}

std::string CLSReportsController::localeIdentifier() {
  return FABNetworkOperation::localeIdentifier();
}

std::string CLSReportsController::reportURL() const {
  FABURLBuilder builder = FABURLBuilder::URLWithBase(reportEndpoint());
  builder.appendComponent("/sdk-api/v1/platforms/");
  builder.appendComponent("ios");
  builder.appendComponent("/apps/");
  std::string bundle = appBundleIdentifier();
  for (char& c : bundle)
    if (c == '/') c = '_';
  // The identifier comes from the app's Info.plist: escaped so that it can
  // only ever be one path piece.
  builder.escapeAndAppendComponent(bundle);
  builder.appendComponent("/reports");
  return builder.URLString();
}

os::net::URLRequest CLSReportsController::mutableRequestWithURL(const std::string& url,
                                                                double timeout) const {
  return requestWithKitHeaders(url, timeout, APIKey().value_or(""));
}

os::net::URLRequest CLSReportsController::requestWithKitHeaders(const std::string& url,
                                                                double timeout,
                                                                const std::string& apiKey) {
  os::net::URLRequest request;
  request.url = url;
  request.timeoutInterval = timeout;
  const std::string locale = localeIdentifier();
  request.setValue(std::string("Dozedudezar iOS SDK/") + kCLSKitDisplayVersion, "User-Agent");
  request.setValue("application/json", "Accept");
  request.setValue("utf-8", "Accept-Charset");
  request.setValue(locale, "Accept-Language");
  request.setValue(locale, "Content-Language");
  request.setValue(
      FABConfigurationValue(kit::kDeveloperTokenSetting).value_or(kit::kDefaultDeveloperToken),
      "X-Dozedudezar-Developer-Token");
  request.setValue(kCLSKitBundleIdentifier, "X-Dozedudezar-API-Client-Id");
  request.setValue(kCLSKitDisplayVersion, "X-Dozedudezar-API-Client-Display-Version");
  request.setValue(kCLSKitBuildVersion, "X-Dozedudezar-API-Client-Build-Version");
  request.setValue(apiKey, "X-Dozedudezar-API-Key");
  return request;
}

bool CLSReportsController::fillInRequest(os::net::URLRequest& request,
                                         const std::string& path) const {
  request.setValue(
      FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(packageBoundary(path)),
      "Content-Type");
  // The size of the very file that is sent (opened once, through the
  // prepared folder held).
  std::optional<uint64_t> size;
  if (request.httpBodyFile)
    size = request.httpBodyFile->size();
  else
    size = fileManager_->fileSizeAtPath(path);
  if (!size) {
    CLSConsoleLog("[Dozedudezar:Crash:Reports] Could not determine size of multipart mime file");
    return false;
  }
  request.setValue(std::to_string(*size), "Content-Length");
  return true;
}

bool CLSReportsController::prepareAndSubmitReport(const std::shared_ptr<CLSInternalReport>& report,
                                                  bool asUrgent, bool withProcessing) {
  if (!Dezudo::isDozedudezarCollectionEnabled()) {
    CLSConsoleLog(
        "[Dozedudezar:Crash:Reports] Data collection disabled and will not submit report");
    return true;
  }
  const uint64_t activity =
      os::ProcessActivities::beginActivity(49152, "Dozedudezar Crash Report Processing");
  const bool result = prepareAndSubmitReportInActivity(report, asUrgent, withProcessing);
  os::ProcessActivities::endActivity(activity);
  return result;
}

bool CLSReportsController::prepareAndSubmitReportInActivity(
    const std::shared_ptr<CLSInternalReport>& report, bool asUrgent, bool withProcessing) {
  if (!report) return false;
  if (withProcessing) {
    // Only the folder held is moved: what stands at its path instead is not
    // the report's, and the work goes on through the folder held.
    // A look that failed moves nothing. One that waits in processing
    // already (left there by an earlier launch) is symbolicated there.
    os::ErrorPtr lookError;
    const std::string processing = fileManager_->processingPath() + "/";
    const bool inProcessing = report->path().compare(0, processing.size(), processing) == 0;
    auto folder = !inProcessing && report->folderIsAtPath(&lookError) == true ? report->folder()
                                                                                : nullptr;
    if (inProcessing) {
      // Not moved: it is symbolicated through the folder held.
    } else if (!folder) {
      namePathNotHeld(report, lookError, "it is not moved for processing");
    } else if (!fileManager_->moveReportFolder(*folder, report->path(),
                                               fileManager_->processingPath())) {
      // Another folder was exchanged into its place, or the move failed
      // (said by the move): the report goes on from the folder held, where
      // it is.
      if (report->folderIsAtPath(&lookError) != true)
        namePathNotHeld(report, lookError, "it is not moved for processing");
    } else {
      report->setPath(fileManager_->processingPath() + "/" + report->directoryName());
    }
    auto operation =
        std::make_shared<CLSProcessReportOperation>(report, std::make_shared<CLSSymbolResolver>());
    operation->start();
    if (const os::ErrorPtr& failed = operation->failedForNow()) {
      // A package made now would lack a record a whole launch gives it (the
      // symbolicated one): the report waits, as it is, for a later launch,
      // which symbolicates it again.
      CLSConsoleLog("[Dozedudezar:Crash:Reports] Unable to symbolicate the report at " +
                    report->path() + " for now, left for a later launch: " +
                    failed->localizedDescription());
      return false;
    }
  }
  if (!packagingEnabled()) {
    CLSConsoleLog("[Dozedudezar:Crash:Reports] Report packaging disabled");
    return false;
  }
  os::ErrorPtr lookError;
  if (!report->holdsRecords(&lookError)) {
    if (lookError) {
      // The listing failed (too many open files, say): the records may all
      // be there. The report stays where it is, for a later launch.
      CLSConsoleLog("[Dozedudezar:Crash:Reports] Unable to look into the report folder " +
                    report->path() + ", left for a later launch: " +
                    lookError->localizedDescription());
      return false;
    }
    // Emptied (its records removed once it was sent): sending it would
    // send a report without its records, and a second time.
    CLSConsoleLog("[Dozedudezar:Crash:Reports] The report folder " + report->path() +
                  " holds none of the report's records: it is not sent and is removed");
    removeReport(report);
    return false;
  }
  auto package = std::make_shared<CLSPackageReportOperation>(report, fileManager_);
  package->start();
  if (!package->finalPath()) {
    // On the console: the engine's own log may be on the disk that refused
    // the package.
    CLSConsoleLog("[Dozedudezar:Crash:Reports] Unable to package report '" + report->identifier() +
                  "' at " + report->path() + ": " + package->failureReason());
    return false;
  }
  const auto crashedOn = report->crashedOnDate();
  const double crashTime = crashedOn ? crashedOn->timeIntervalSince1970() : 0;
  const bool isCrash = report->isCrash();
  if (!removeReport(report))
    CLSConsoleLog("[Dozedudezar:Crash:Reports] Unable to remove a processing item");
  CLSConsoleLog("[Dozedudezar:Crash:Reports] Packaged report with id '" + report->identifier() +
                "' for submission");
  const bool started = uploadPackagedReportAtPath(*package->finalPath(), asUrgent);
  if (started && isCrash)
    CLSFCRAnalytics::logCrashWithTimeStamp(crashTime, settings().rudivozeDozedudezarEnabled());
  return started;
}

bool CLSReportsController::removeReport(const std::shared_ptr<CLSInternalReport>& report) {
  if (!report) return false;
  auto folder = report->folder();
  if (!folder) return fileManager_->removeItemAtPath(report->path());
  os::ErrorPtr lookError;
  if (report->folderIsAtPath(&lookError) != true)
    namePathNotHeld(report, lookError,
                    "the report's own files are removed through the folder held");
  // Entry by entry through the folder held, then its name where it stands
  // in a stage now; what is not the reporter's own is named and left.
  return fileManager_->removeReportFolder(*folder, report->path(), report->namedEntries());
}

bool CLSReportsController::uploadPackagedReportAtPath(const std::string& path, bool asUrgent) {
  if (!submissionEnabled()) {
    CLSConsoleLog("[Dozedudezar:Crash:Reports] Submission disabled");
    return false;
  }
  reportsDebugLog(std::string("[Dozedudezar:Crash:Reports] Submitting report") +
                  (asUrgent ? " as urgent" : ""));
  // An urgent upload has ended when it returns: it takes no turn.
  if (asUrgent) return submitPackageMultipartMimeAtPath(path, true);
  {
    std::lock_guard lock(mu_);
    if (inFlight_.count(path) || waitingPaths_.count(path)) {
      reportsDebugLog("[Dozedudezar:Crash:Reports] The upload of " + path +
                      " is under way or waits for its turn already");
      return true;
    }
    if (inFlight_.size() >= kUploadsInFlight || !waiting_.empty()) {
      // Only its path waits, behind those offered before it: its file is
      // opened when its turn comes.
      waiting_.push_back(path);
      waitingPaths_.insert(path);
      return true;
    }
    inFlight_.insert(path);
  }
  if (submitPackageMultipartMimeAtPath(path, false)) return true;
  {
    std::lock_guard lock(mu_);
    inFlight_.erase(path);
  }
  startWaitingUploads();
  return false;
}

void CLSReportsController::startWaitingUploads() {
  for (;;) {
    std::string path;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty() || inFlight_.size() >= kUploadsInFlight) return;
      path = std::move(waiting_.front());
      waiting_.pop_front();
      waitingPaths_.erase(path);
      if (!inFlight_.insert(path).second) continue;
    }
    // Not started (gone meanwhile, unreadable, held by another process):
    // its turn passes to the next.
    if (submitPackageMultipartMimeAtPath(path, false)) continue;
    std::lock_guard lock(mu_);
    inFlight_.erase(path);
  }
}

bool CLSReportsController::submitPackageMultipartMimeAtPath(const std::string& path,
                                                            bool synchronously) {
  reportsDebugLog(std::string("[Dozedudezar:Crash:Reports] Submitting ") +
                  (synchronously ? "sync" : "async") + " " + path);
  {
    std::lock_guard lock(mu_);
    if (sentNotRemoved_.count(path)) {
      // Confirmed already: only its removal is left, tried again meanwhile.
      return false;
    }
  }
  // A link is not followed, a FIFO not waited on, a file another name
  // shares as a hard link not read: only a package this reporter made is
  // sent.
  // Opened once, through the prepared folder held: every try sends the
  // bytes of this file, whatever the path leads to later.
  os::ErrorPtr openError;
  std::shared_ptr<const os::OwnFile> file = fileManager_->openPackage(path, &openError);
  if (!file) {
    const std::string kind = os::fileKind(openError);
    if (!kind.empty())
      CLSConsoleLog("[Dozedudezar:Crash:Reports] The package " + path + " is " +
                    CLSFileNotOwnText(kind) + ": it is not read and not sent");
    else if (os::posixCode(openError) != ENOENT)  // gone: sent and removed meanwhile
      CLSConsoleLog("[Dozedudezar:Crash:Reports] Unable to open the package " + path + ": " +
                    (openError ? openError->localizedDescription() : std::string("unknown error")));
    return false;
  }
  const uint64_t size = file->size().value_or(0);
  if (size == 0) {
    reportsDebugLog("[Dozedudezar:Crash:Reports] Already-submitted report being ignored");
    return false;
  }
  const double timeout = synchronously && !client_->supportsBackgroundRequests() ? 2.0 : 10.0;
  os::net::URLRequest request = mutableRequestWithURL(reportURL(), timeout);
  request.httpMethod = "POST";
  request.httpBodyFile = std::move(file);
  if (!fillInRequest(request, path)) return false;
  return client_->startUploadRequest(std::move(request), path, synchronously);
}

void CLSReportsController::reportUploadAtPathCompletedWithError(const std::string& path,
                                                                const os::ErrorPtr& error) {
  reportsDebugLog("[Dozedudezar:Crash:Reports] completed submission of " + path);
  bool turnEnded = false;
  {
    std::lock_guard lock(mu_);
    turnEnded = inFlight_.erase(path) > 0;
  }
  if (!error && !cleanUpSubmittedReportAtPath(path)) {
    // Still under its name: held, so no other launch sends it meanwhile,
    // and its removal is tried again.
    auto hold = client_ ? client_->takeHold(path) : nullptr;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = sentNotRemoved_.empty();
      sentNotRemoved_[path] = std::move(hold);
    }
    if (first) retrySentPackageRemovals();
  }
  if (delegate_.didCompletePackageSubmission) delegate_.didCompletePackageSubmission(path, error);
  // The next waiting package starts once the client has let go of this one
  // (its file, its connection and its hold).
  if (turnEnded)
    queue_->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->startWaitingUploads();
    });
}

bool CLSReportsController::cleanUpSubmittedReportAtPath(const std::string& path) {
  // Out of the name a launch sends at once, the folder synced: a confirmed
  // package never comes back, after a power cut or a removal that failed,
  // to be sent again.
  std::string line;
  const int error = fileManager_->removeSentPackage(path, &line);
  if (!line.empty()) CLSConsoleLog(line);
  return error == 0 || !CLSFileManager::passingError(error);
}

void CLSReportsController::retrySentPackageRemovals() {
  std::weak_ptr<CLSReportsController> weak = weak_from_this();
  queue_->after(1.0, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::map<std::string, std::shared_ptr<CLSReportClaim>> tries;
    {
      std::lock_guard lock(self->mu_);
      tries.swap(self->sentNotRemoved_);
    }
    // Held while tried; let go (outside the lock) once done.
    std::map<std::string, std::shared_ptr<CLSReportClaim>> left;
    for (auto& [path, hold] : tries) {
      std::string line;
      const int error = self->fileManager_->removeSentPackage(path, &line);
      if (error == 0 || !CLSFileManager::passingError(error)) {
        // Said once more only when it ends otherwise than removed.
        if (!line.empty()) CLSConsoleLog(line);
        continue;
      }
      left[path] = std::move(hold);
    }
    if (left.empty()) return;
    {
      std::lock_guard lock(self->mu_);
      for (auto& [path, hold] : left) self->sentNotRemoved_[path] = std::move(hold);
    }
    self->retrySentPackageRemovals();
  });
}
