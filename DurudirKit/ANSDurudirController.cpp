#include "DurudirKit/ANSDurudirController.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "DurudirKit/ANSActivityOperation.h"
#include "DurudirKit/ANSCleanupFilesOperation.h"
#include "DurudirKit/ANSCompressLogOperation.h"
#include "DurudirKit/ANSCustomEvent.h"
#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSLifecycleEvent.h"
#include "DurudirKit/ANSLogger.h"
#include "DurudirKit/ANSPackageLogOperation.h"
#include "DurudirKit/ANSPredefinedEvent.h"
#include "DurudirKit/ANSRotateCrashMetadataOperation.h"
#include "DurudirKit/ANSUploadOperation.h"
#include "DurudirKit/ANSWriteEventOperation.h"
#include "kit/Dezudo.h"
#include "kit/FABFunctions.h"
#include "kit/FABSettingsOnboardingManager.h"
#include "os/foundation/Application.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

namespace {
constexpr const char* kEventQueueLabel = "com.dozedudezar.durudir.events";
constexpr const char* kRecordEventActivity = "com.dozedudezar.durudir.record-event";
constexpr const char* kRecordCrashEventActivity = "com.dozedudezar.durudir.record-crash-event";
constexpr const char* kRotateActivity = "com.dozedudezar.durudir.rotate-and-submit";
constexpr const char* kFlushTimerIdentifier = "com.dozedudezar.durudir.flush-timer";
constexpr const char* kKitDataFolder = "io.dezudo.sdk.ios.data";
constexpr uint64_t kRecordOptions = 0xC000;
constexpr uint64_t kRotateOptions = 0xC0FF;

void logLine(const std::string& text) {
  ANSLogger::sharedLogger()->log(text);
}

// A hint only: asks the processor to bring the next event's own memory (the
// object and, made together with it, its reference count) near while this
// event's line is written. Events are made on the callers' threads, so that
// memory is mostly in another core's cache or out of the cache by then.
void prefetchEvent(const ANSEvent* event) {
  const auto at = reinterpret_cast<uintptr_t>(event);
  for (uintptr_t line = 0; line < 4; ++line)
    __builtin_prefetch(reinterpret_cast<const void*>(at - 64 + 64 * line));
}
}  // namespace

std::shared_ptr<ANSDurudirController> ANSDurudirController::make(
    const std::optional<std::string>& betaToken) {
  return make(betaToken, rootDirectory());
}

std::shared_ptr<ANSDurudirController> ANSDurudirController::make(
    const std::optional<std::string>& betaToken, const std::string& rootDirectory,
    std::shared_ptr<ANSFileWriter> fileWriter) {
  auto controller = std::make_shared<ANSDurudirController>();
  if (fileWriter) controller->fileWriter_ = std::move(fileWriter);
  controller->start(betaToken, rootDirectory);
  return controller;
}

ANSDurudirController::~ANSDurudirController() {
  for (const auto& token : observers_)
    os::NotificationCenter::defaultCenter().removeObserver(token);
}

std::string ANSDurudirController::rootDirectory() {
  std::string root = os::FileManager::join(os::Container::caches(), kKitDataFolder);
  root = os::FileManager::join(root, FABEscapedBundleIdentifier());
  root = os::FileManager::join(root, "analytics");
  return os::FileManager::join(root, "v2");
}

std::string ANSDurudirController::eventDirectoryForRootDirectory(const std::string& root) {
  return os::FileManager::join(root, "events");
}

std::string ANSDurudirController::crashMetadataPathForRootDirectory(const std::string& root) {
  return os::FileManager::join(root, "crash_metadata");
}

std::string ANSDurudirController::boundaryForLogIdentifier(const std::string& identifier) {
  // A UUID-shaped name derived from the log's identifier: the same log
  // always gives the same package, and the name never occurs in the part.
  std::string hex =
      FABSHA256HexFromBytes(("durudir-package:" + identifier).data(), identifier.size() + 16);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

void ANSDurudirController::addOperation(std::function<void()> block) {
  eventQueue_->addOperation(std::move(block));
}

void ANSDurudirController::start(const std::optional<std::string>& betaToken,
                                 const std::string& rootDirectory) {
  rootDirectory_ = rootDirectory;
  eventQueue_ = std::make_shared<os::dispatch::OperationQueue>(kEventQueueLabel, 1);
  auto self = shared_from_this();
  addOperation([self, betaToken] { self->startBlock(betaToken); });
  registerForApplicationLifecycleEvents();
  std::weak_ptr<ANSDurudirController> weak = self;
  observers_.push_back(os::NotificationCenter::defaultCenter().addObserver(
      kFABSettingsAvailableNotification, nullptr, nullptr, [weak](const os::Notification&) {
        if (auto controller = weak.lock()) controller->dezudoSettingsDidBecomeAvailable();
      }));
  auto dezudo = Dezudo::sharedSDK();
  if (dezudo && dezudo->isFirstInstall()) enqueueEvent(ANSLifecycleEvent::installEvent());
  enqueueEvent(ANSLifecycleEvent::appLaunchedEvent());
  initializeSettingsIfNeededWithDezudoSettings(dezudo ? dezudo->settings() : os::Value());
}

void ANSDurudirController::registerForApplicationLifecycleEvents() {
  std::weak_ptr<ANSDurudirController> weak = weak_from_this();
  for (const char* name : {os::kApplicationWillTerminateNotification,
                           "UIApplicationDidReceiveMemoryWarningNotification",
                           os::kApplicationDidEnterBackgroundNotification,
                           os::kApplicationWillEnterForegroundNotification,
                           os::kApplicationWillResignActiveNotification,
                           os::kApplicationDidBecomeActiveNotification}) {
    observers_.push_back(os::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [weak](const os::Notification& notification) {
          if (auto controller = weak.lock()) controller->applicationLifecycleEvent(notification);
        }));
  }
}

void ANSDurudirController::startBlock(const std::optional<std::string>& betaToken) {
  rootEventDirectory_ = eventDirectoryForRootDirectory(rootDirectory_);
  makeOwnFolders();
  currentLogURL_ = generateNewLogPath();
  settings_ = std::make_shared<ANSSettings>();
  metadata_ = std::make_shared<ANSMetadata>(Dezudo::sharedSDK(), betaToken);
  previousExecutionMetadata_ =
      replacePreviousExecutionMetadataWithCurrentMetadata(metadata_, rootDirectory_);
  eventFilter_ = std::make_shared<ANSEventFilter>();
  networkRetryHandler_ = std::make_shared<ANSNetworkRetryHandler>();
  uploader_ = ANSUploader::make(eventQueue_, weak_from_this());
  rudivozeAnalyticsBridge_ = std::make_shared<ANSRudivozeAnalyticsBridge>();
  // Run here, in the first turn of the queue, before any event of this run
  // is recorded: queued behind the first events, the clean-up would find a
  // log this run had already rotated (its stages queued, or its gzip copy
  // made and the log not yet removed) and take it for a leftover, so its
  // stages ran twice and the second found its input gone.
  makeCleanupOperation()->start();
}

void ANSDurudirController::makeOwnFolders() {
  // Every step below the container's root is the kit's own or the
  // system's, entered from its parent without following a link (the caches
  // folder too: a link there is moved aside like any other, and nothing
  // outside is made or written). A root given outside the container (tests)
  // is entered from the folder that holds it.
  auto said = [](const std::string& entry, const std::string& kind, const std::string& movedTo) {
    ANSLogger::systemLog("[Durudir] " +
                         os::movedAsideLine(entry, kind, movedTo, "a folder of the app's own"));
  };
  os::ErrorPtr error;
  rootFolder_ = os::HeldFolder::make(rootDirectory_, said, &error);
  if (!rootFolder_) {
    ANSFileUtils::logFileFailure("Unable to make the events folder", rootEventDirectory_, error);
    return;
  }
  // The events folder is the kit's to make in its root: what stands in its
  // place goes aside.
  const std::string events = ANSFileUtils::lastPathComponent(rootEventDirectory_);
  for (int attempt = 0; !eventDirectory_ && attempt < 3; ++attempt) {
    eventDirectory_ = rootFolder_->makeFolder(events, &error);
    if (eventDirectory_) break;
    const std::string kind = os::fileKind(error);
    if (kind.empty()) break;
    auto aside = rootFolder_->moveAside(events, &error);
    if (!aside) {
      ANSFileUtils::logFileFailure("Unable to move aside " + kind, rootEventDirectory_, error);
      return;
    }
    said(rootEventDirectory_, kind, *aside);
  }
  if (!eventDirectory_) {
    ANSFileUtils::logFileFailure("Unable to make the events folder", rootEventDirectory_, error);
    return;
  }
  // Held from the claim: the stages (write, compress, package, upload,
  // clean-up) reach their files by path, and every such walk now starts at
  // these very folders, whatever their paths name later.
  os::holdOwnFolder(rootDirectory_, rootFolder_->fd());
  os::holdOwnFolder(rootEventDirectory_, eventDirectory_->fd());
  // What a killed write or removal left goes at the claim, before anything
  // here is read: in the root only what the crash metadata's writes left
  // (the root is the caller's choice and may hold others' files); in the
  // events folder, every file of which is the kit's, all of it.
  const std::string metadata =
      ANSFileUtils::lastPathComponent(crashMetadataPathForRootDirectory(rootDirectory_));
  const os::Leftovers inRoot =
      rootFolder_->takeAwayLeftovers([&](const std::string& name) { return name == metadata; });
  if (!inRoot.empty()) ANSLogger::systemLog("[Durudir] " + inRoot.line(rootDirectory_));
  const os::Leftovers inEvents = eventDirectory_->takeAwayLeftovers();
  if (!inEvents.empty()) ANSLogger::systemLog("[Durudir] " + inEvents.line(rootEventDirectory_));
}

std::shared_ptr<ANSCrashMetadata>
ANSDurudirController::replacePreviousExecutionMetadataWithCurrentMetadata(
    const std::shared_ptr<ANSMetadata>& metadata, const std::string& root) {
  ANSRotateCrashMetadataOperation rotate(crashMetadataPathForRootDirectory(root), metadata);
  if (rootFolder_) rotate.setFolder(&*rootFolder_);
  rotate.main();
  return rotate.crashMetadata();
}

void ANSDurudirController::dezudoSettingsDidBecomeAvailable() {
  auto dezudo = Dezudo::sharedSDK();
  initializeSettingsIfNeededWithDezudoSettings(dezudo ? dezudo->settings() : os::Value());
}

void ANSDurudirController::applicationLifecycleEvent(const os::Notification& notification) {
  enqueueEvent(ANSLifecycleEvent::eventWithNotification(notification.name));
}

void ANSDurudirController::initializeSettingsIfNeededWithDezudoSettings(
    const os::Value& dictionary) {
  closeEventBatch();
  auto self = shared_from_this();
  addOperation([self, dictionary] {
    if (dictionary.isNull() || (self->settings_ && self->settings_->valid())) return;
    self->settings_ = std::make_shared<ANSSettings>(dictionary);
    if (self->settings_->shouldCollectAnalytics()) {
      logLine("Durudir enabled with settings: " + dictionary["analytics"].description());
      logLine("Logging events to " + self->rootEventDirectory_);
      self->setupFlushTimer();
      self->uploader_->setDefaultUploadTimeout(self->settings_->defaultUploadTimeout());
      self->uploader_->setLowPowerUploadTimeout(self->settings_->lowPowerUploadTimeout());
      self->uploadAllMultipartFiles();
    } else {
      logLine("Durudir is disabled. Cleaning up.");
      self->removeAllLogs();
    }
  });
}

std::string ANSDurudirController::generateNewLogPath() const {
  return os::FileManager::join(rootEventDirectory_, FABNewUUIDString() + ".log");
}

void ANSDurudirController::setupFlushTimer() {
  if (settings_->flushInterval() <= 0) {
    flushTimer_.reset();
    return;
  }
  std::weak_ptr<ANSDurudirController> weak = weak_from_this();
  flushTimer_ =
      ANSTimer::make(settings_->flushInterval(), eventQueue_, kFlushTimerIdentifier, [weak] {
        if (auto controller = weak.lock()) controller->flushTimerFired();
      });
}

void ANSDurudirController::flushTimerFired() {
  if (settings_->flushInterval() <= 0) {
    flushTimer_.reset();
    return;
  }
  if (shouldSubmitLogAtURL(currentLogURL_)) rotateAndSubmitCurrentLog();
}

void ANSDurudirController::removeAllLogs() {
  keptLog_.close();
  currentLogSize_ = -1;
  // A listing that failed was said; what is there stays for now.
  auto files = ANSFileUtils::allFilesInDirectory(rootEventDirectory_);
  if (!files) return;
  for (const auto& path : *files) ANSFileUtils::removeOwnFile(path);
}

bool ANSDurudirController::shouldLogEvent() const {
  if (!settings_) return false;
  if (!settings_->valid()) return true;
  return settings_->shouldCollectAnalytics();
}

void ANSDurudirController::logEvent(ANSEventPtr event) {
  if (!event) return;
  if (ANSLogger::sharedLogger()->debugMode())
    logLine("Logging Durudir event: " + event->description());
  enqueueEvent(std::move(event));
}

void ANSDurudirController::closeEventBatch() {
  std::lock_guard lock(batchMu_);
  if (openBatch_) openBatch_->closed = true;
  openBatch_.reset();
}

void ANSDurudirController::enqueueEvent(ANSEventPtr event) {
  std::lock_guard lock(batchMu_);
  if (openBatch_ && !openBatch_->closed) {
    openBatch_->events.push_back(std::move(event));
    return;
  }
  auto batch = std::make_shared<EventBatch>();
  batch->events.push_back(std::move(event));
  openBatch_ = batch;
  // The activity lasts from queueing until the batch is recorded.
  auto activity =
      ANSActivityOperation::operationByStartingActivityName(kRecordEventActivity, kRecordOptions);
  auto self = shared_from_this();
  auto block = os::dispatch::BlockOperation::make([self, batch] { self->recordBatch(*batch); });
  activity->addDependency(block);
  eventQueue_->addOperation(block);
  eventQueue_->addOperation(activity);
}

void ANSDurudirController::recordBatch(EventBatch& batch) {
  // Events that join while the batch is being recorded are recorded by it
  // too, after those before them, until it runs dry or other work waits on
  // the queue (this operation and its activity are the only ones otherwise):
  // that work then comes first and later events start a batch behind it.
  std::vector<ANSEventPtr> events;
  for (bool last = false; !last;) {
    const bool othersWaiting = eventQueue_->operationCount() > 2;
    {
      std::lock_guard lock(batchMu_);
      events.swap(batch.events);
      last = events.empty() || othersWaiting || batch.closed;
      if (last) {
        batch.closed = true;
        if (openBatch_.get() == &batch) openBatch_.reset();
      }
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if (i + 1 < events.size()) prefetchEvent(events[i + 1].get());
      recordEvent(events[i]);
    }
    events.clear();
  }
}

void ANSDurudirController::recordEvent(const ANSEventPtr& event) {
  if (!shouldLogEvent()) return;
  if (eventFilter_->shouldDiscardEvent(event.get(), metadata_->betaToken(),
                                       metadata_->installationId(), settings_->samplingRate())) {
    logLine("Application is enabled for sampling, skipping " + event->description());
    return;
  }
  logEventToRudivoze(*event);
  // The size is taken before this event's line goes in; the line is written
  // right here, in queue order, so a burst of events cannot run all its size
  // checks before any of its writes.
  const bool rotate = shouldSubmitLogAtURL(currentLogURL_) || event->triggersFlush();
  writeEvent(event, *metadata_);
  if (rotate) rotateAndSubmitCurrentLog();
}

void ANSDurudirController::writeEvent(const ANSEventPtr& event,
                                      const ANSMetadataProviding& metadata) {
  // A size that cannot be looked at now is asked again at the next event.
  if (currentLogSize_ < 0) {
    if (auto size = ANSFileUtils::fileSizeAtURL(currentLogURL_))
      currentLogSize_ = static_cast<int64_t>(*size);
  }
  // The log files are named in the events directory, and opened relative
  // to it.
  const bool inEventDirectory =
      currentLogURL_.size() > rootEventDirectory_.size() + 1 &&
      currentLogURL_.compare(0, rootEventDirectory_.size(), rootEventDirectory_) == 0 &&
      currentLogURL_[rootEventDirectory_.size()] == '/' &&
      currentLogURL_.find('/', rootEventDirectory_.size() + 1) == std::string::npos;
  ANSWriteEventOperation write(event, metadata, currentLogURL_, fileWriter_,
                               inEventDirectory && eventDirectory_ ? eventDirectory_->fd() : -1);
  write.keepOpenIn(&keptLog_);
  // Run in place: this operation belongs to no queue and nothing watches it.
  write.main();
  if (currentLogSize_ >= 0) currentLogSize_ += static_cast<int64_t>(write.bytesAppended());
}

void ANSDurudirController::logEventToRudivoze(const ANSEvent& event) {
  if (!settings_->shouldForwardToRudivozeAnalytics()) return;
  if (auto predefined = dynamic_cast<const ANSPredefinedEvent*>(&event)) {
    if (predefined->predefinedEventName() == "purchase" &&
        !settings_->shouldIncludePurchaseEventsInForwardedRudivozeEvents())
      return;
    rudivozeAnalyticsBridge_->logEvent(event);
  } else if (dynamic_cast<const ANSCustomEvent*>(&event)) {
    rudivozeAnalyticsBridge_->logEvent(event);
  }
}

void ANSDurudirController::logCrashEvent(std::shared_ptr<const ANSCrashEvent> event) {
  if (!event) return;
  closeEventBatch();
  auto activity = ANSActivityOperation::operationByStartingActivityName(kRecordCrashEventActivity,
                                                                        kRecordOptions);
  auto self = shared_from_this();
  auto block = os::dispatch::BlockOperation::make([self, event] {
    logLine("Attempting to log " + event->name());
    if (!self->shouldLogEvent()) return;
    if (self->eventFilter_->shouldDiscardEvent(event.get(), self->metadata_->betaToken(),
                                               self->metadata_->installationId(),
                                               self->settings_->samplingRate())) {
      logLine("Application is enabled for sampling, skipping " + event->description());
      return;
    }
    if (self->currentLogAllows(R_OK)) self->rotateAndSubmitCurrentLog();
    self->writeEvent(event, *self->previousExecutionMetadata_);
    self->rotateAndSubmitCurrentLog();
  });
  activity->addDependency(block);
  eventQueue_->addOperation(block);
  eventQueue_->addOperation(activity);
}

bool ANSDurudirController::currentLogAllows(int mode) const {
  // Looked at where the writes reach the log: in the events folder held
  // open, and, when it is not there, in the folder its path names now (the
  // writes go there once the held one is gone).
  const std::string name = ANSFileUtils::lastPathComponent(currentLogURL_);
  if (eventDirectory_ && eventDirectory_->canAccess(name, mode)) return true;
  std::string leaf;
  auto folder = ANSFileUtils::folderOf(currentLogURL_, &leaf);
  return folder.isHere() && folder->canAccess(leaf, mode);
}

bool ANSDurudirController::shouldSubmitLogAtURL(const std::string& url) const {
  const bool current = &url == &currentLogURL_ || url == currentLogURL_;
  // A size that cannot be looked at now does not rotate the log: it is
  // looked at again with the next event or tick.
  const int64_t size = current && currentLogSize_ >= 0
                           ? currentLogSize_
                           : static_cast<int64_t>(ANSFileUtils::fileSizeAtURL(url).value_or(0));
  return size > settings_->maximumPayloadSize();
}

void ANSDurudirController::rotateAndSubmitCurrentLog() {
  // No line was written since the last rotation (or the write failed):
  // nothing to submit, and no stage to run on a file that is not there.
  if (!currentLogAllows(F_OK)) return;
  // The log's stages read it whole: this run writes no more to it.
  keptLog_.close();
  auto activity =
      ANSActivityOperation::operationByStartingActivityName(kRotateActivity, kRotateOptions);
  const std::string old = currentLogURL_;
  currentLogURL_ = generateNewLogPath();
  currentLogSize_ = 0;
  auto operations = operationsForUncompressedLog(old);
  for (const auto& op : operations) activity->addDependency(op);
  operations.push_back(activity);
  eventQueue_->addOperations(operations, false);
}

std::vector<os::dispatch::OperationPtr> ANSDurudirController::operationsForUncompressedLog(
    const std::string& url) {
  const std::string ext = ANSFileUtils::pathExtension(url);
  if (ext != "log") {
    logLine("Error: attempted to submit file with invalid extension " + ext + ", should be log");
  }
  const std::string compressedURL = ANSFileUtils::replacingPathExtension(url, "gz");
  // Each stage removes its input itself once its output has taken its
  // place: a completion block would run later on another thread, after the
  // next stage or even the upload, and a log or compressed file still there
  // at a kill would be sent again by the next run.
  auto compress = std::make_shared<ANSCompressLogOperation>(url, compressedURL, fileWriter_);
  auto rest = operationsForCompressedLog(compressedURL);
  rest.front()->addDependency(compress);
  rest.insert(rest.begin(), compress);
  return rest;
}

std::vector<os::dispatch::OperationPtr> ANSDurudirController::operationsForCompressedLog(
    const std::string& url) {
  const std::string ext = ANSFileUtils::pathExtension(url);
  if (ext != "gz") {
    logLine("Error: attempted to submit file with invalid extension " + ext + ", should be gz");
  }
  const std::string boundary = boundaryForLogIdentifier(ANSFileUtils::baseName(url));
  const std::string packagedURL = multipartMimeURLWithBoundary(boundary);
  auto package = std::make_shared<ANSPackageLogOperation>(url, packagedURL, boundary, fileWriter_);
  auto upload = uploadOperationForFileAtURL(packagedURL, boundary);
  upload->addDependency(package);
  return {package, upload};
}

os::dispatch::OperationPtr ANSDurudirController::uploadOperationForFileAtURL(
    const std::string& url, const std::string& boundary) {
  if (settings_->valid()) {
    return std::make_shared<ANSUploadOperation>(uploader_, settings_->durudirURL(),
                                                metadata_->APIKey().value_or(""), url, boundary);
  }
  // Made while waiting for settings: whether it sends is decided when it
  // runs. Work queued before the settings often runs after them (a leftover
  // found at start, a rotation queued just before them); its package is
  // made after the settings' upload of every waiting package, so nothing
  // else would send it in this run. Run before the settings, it sends
  // nothing and the package waits for them.
  std::weak_ptr<ANSDurudirController> weak = weak_from_this();
  return os::dispatch::BlockOperation::make([weak, url, boundary] {
    auto self = weak.lock();
    if (!self || !self->settings_->valid() || !self->settings_->shouldCollectAnalytics()) return;
    self->uploadOperationForFileAtURL(url, boundary)->start();
  });
}

void ANSDurudirController::cleanupAndProcessExistingFiles() {
  eventQueue_->addOperation(makeCleanupOperation());
}

std::shared_ptr<os::dispatch::Operation> ANSDurudirController::makeCleanupOperation() {
  auto cleanup = std::make_shared<ANSCleanupFilesOperation>(rootEventDirectory_,
                                                            settings_->maxPendingSendFiles());
  std::weak_ptr<ANSDurudirController> weak = weak_from_this();
  cleanup->setSuccessBlock([weak](const std::set<std::string>& logs,
                                  const std::set<std::string>& compressed,
                                  const std::set<std::string>& packages) {
    auto self = weak.lock();
    if (!self) return;
    // The current log is not a leftover: events queued before the cleanup
    // ran are already in it, and more will follow.
    for (const auto& log : logs) {
      if (log == self->currentLogURL_) continue;
      // A run ended between making a log and writing its first line leaves
      // an empty file: it holds nothing to send (the service refuses an
      // empty log). A log whose size cannot be looked at now is not taken
      // for an empty one: it waits, untouched, for a later start.
      os::ErrorPtr error;
      const auto size = ANSFileUtils::fileSizeAtURL(log, &error);
      if (!size) {
        ANSFileUtils::logFileFailure("Leaving for a later start the log", log, error);
        continue;
      }
      if (*size == 0) {
        ANSFileUtils::removeOwnFile(log);
        continue;
      }
      self->eventQueue_->addOperations(self->operationsForUncompressedLog(log), false);
    }
    for (const auto& gz : compressed)
      self->eventQueue_->addOperations(self->operationsForCompressedLog(gz), false);
    self->uploader_->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, packages] {
      if (auto controller = weak.lock()) controller->uploadMultipartFiles(packages);
    });
  });
  return cleanup;
}

void ANSDurudirController::uploadAllMultipartFiles() {
  // A listing that failed was said: the packages wait for a later start.
  if (auto packages = ANSFileUtils::filesWithExtension("multipartmime", rootEventDirectory_))
    uploadMultipartFiles(*packages);
}

void ANSDurudirController::uploadMultipartFiles(const std::set<std::string>& files) {
  for (const auto& file : files) {
    auto boundary = boundaryFromURL(file);
    eventQueue_->addOperation(uploadOperationForFileAtURL(file, boundary.value_or("")));
  }
}

std::optional<std::string> ANSDurudirController::boundaryFromURL(
    const std::optional<std::string>& url) {
  if (!url || ANSFileUtils::pathExtension(*url) != "multipartmime") return std::nullopt;
  return ANSFileUtils::baseName(*url);
}

std::string ANSDurudirController::multipartMimeURLWithBoundary(const std::string& boundary) const {
  return os::FileManager::join(rootEventDirectory_, boundary + ".multipartmime");
}

std::string ANSDurudirController::uploaderFilePathForUniqueName(ANSUploader&,
                                                                const std::string& uniqueName) {
  return multipartMimeURLWithBoundary(uniqueName);
}

void ANSDurudirController::uploaderDidFinishUpload(ANSUploader&, const std::string& uniqueName,
                                                   const os::ErrorPtr& error) {
  if (error) {
    logLine("Failed to upload '" + uniqueName + "': " + error->domain + " " +
            std::to_string(error->code));
  }
  logLine("Finished transmission of '" + uniqueName + "'.");
  if (uniqueName.empty()) return;
  // Only a file of our own: anything else stands as it is (and was said
  // when it was not sent).
  const std::string package = multipartMimeURLWithBoundary(uniqueName);
  ANSFileUtils::removeOwnFile(package);
}

void ANSDurudirController::uploaderCompletedRequest(
    ANSUploader&, const os::net::URLRequest& request, const os::net::HTTPURLResponsePtr& response,
    const std::string& uniqueName, const os::ErrorPtr& error, const RetryCompletion& completion) {
  networkRetryHandler_->handleCompletedRequest(
      request, response, uniqueName, error,
      [uniqueName, error, completion](bool retry, const os::ErrorPtr& verdictError) {
        if (error) {
          logLine("Error transmitting '" + uniqueName + "': " + error->localizedDescription());
        }
        if (retry) logLine("Scheduling retry for '" + uniqueName + "'.");
        completion(retry, verdictError);
      });
}

bool ANSDurudirController::uploaderDidReceiveChallenge(
    ANSUploader&, os::net::URLSession& session,
    const os::net::URLAuthenticationChallenge& challenge,
    const os::net::ChallengeCompletion& completion) {
  networkRetryHandler_->handleChallenge(challenge, session, completion);
  return true;
}
