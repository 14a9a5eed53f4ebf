// ANSDurudirController: the engine of the event analytics kit. It writes
// every admitted event as a line of the current log file, rotates the file
// by size and on flush triggers, turns each closed file into a gzip file
// and a multipart package, uploads packages with retry, resumes what an
// earlier run left behind, and turns application notifications into events.
//
// What a caller may rely on:
//  - Callers' threads only queue work; all file work, settings, sampling,
//    forwarding, rotation decisions and upload callbacks run one at a time
//    on the serial event queue, in the order queued. An event's line is
//    written in its own turn on the queue, so the size limit holds for
//    bursts too: a file is closed by the first event that finds it over the
//    limit, after that event's line. Events queued one after another are
//    recorded by one queue operation (with one process activity), in order;
//    events queued while it records join it, unless other work is waiting
//    on the queue, which then runs first. The current log stays open from
//    one event's write to the next (each write checks it through its
//    descriptor first) and is closed when it rotates.
//  - Each stage (log -> ".gz" -> ".multipartmime" -> sent) writes its output
//    under a temporary name, renames it into place durably when complete,
//    and then deletes its input, all within the stage's own operation: the
//    next stage never starts beside its input. A kill between the rename
//    and the deletion leaves a log with its ".gz", or a ".gz" with its
//    package, holding the same lines; the next start keeps one (the ".gz"
//    beside a log is dropped, the one beside a package packaged again under
//    the same name). A failed stage keeps its input; the next start resumes
//    it, except an empty log (a run ended before its first line), which
//    holds nothing and is dropped. A package is named after its log, so a
//    stage redone after a crash replaces the same package instead of making
//    a second one.
//  - Before valid kit settings arrive events are written and rotated, but
//    nothing is uploaded; packages wait. An upload made while waiting looks
//    at the settings when it runs, so a package that work queued before the
//    settings makes after them is still sent in this run. Settings with "collect_analytics"
//    false empty the events directory once and drop every later event.
//  - A package is deleted when its upload ends, whatever the outcome: the
//    service took it, refused it, or it failed after its retries. Transient
//    faults (a time-out, a lost connection, a reset TLS handshake) are
//    retried first; a failed TLS check (-1200 to -1206) is not.
//  - The start takes over what earlier runs left before it records any
//    event, so the clean-up never sees a file of this run's own stages.
//  - Every stage writes through the controller's ANSFileWriter (the
//    standard one unless make() is given another).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DurudirKit/ANSCrashEvent.h"
#include "DurudirKit/ANSCrashMetadata.h"
#include "DurudirKit/ANSEvent.h"
#include "DurudirKit/ANSEventFilter.h"
#include "DurudirKit/ANSFileWriter.h"
#include "DurudirKit/ANSMetadata.h"
#include "DurudirKit/ANSNetworkRetryHandler.h"
#include "DurudirKit/ANSRudivozeAnalyticsBridge.h"
#include "DurudirKit/ANSSettings.h"
#include "DurudirKit/ANSTimer.h"
#include "DurudirKit/ANSUploader.h"
#include "DurudirKit/ANSWriteEventOperation.h"
#include "os/dispatch/Operation.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/OwnFile.h"

class ANSDurudirController : public ANSUploaderDelegate,
                             public std::enable_shared_from_this<ANSDurudirController> {
 public:
  static std::shared_ptr<ANSDurudirController> make(const std::optional<std::string>& betaToken);
  static std::shared_ptr<ANSDurudirController> make(
      const std::optional<std::string>& betaToken, const std::string& rootDirectory,
      std::shared_ptr<ANSFileWriter> fileWriter = nullptr);
  ~ANSDurudirController() override;

  static std::string rootDirectory();
  static std::string eventDirectoryForRootDirectory(const std::string& root);
  static std::string crashMetadataPathForRootDirectory(const std::string& root);
  // The boundary (and package name) of the log file with this base name.
  static std::string boundaryForLogIdentifier(const std::string& identifier);

  void logEvent(ANSEventPtr event);
  void logCrashEvent(std::shared_ptr<const ANSCrashEvent> event);
  void dezudoSettingsDidBecomeAvailable();
  void applicationLifecycleEvent(const os::Notification& notification);
  void initializeSettingsIfNeededWithDezudoSettings(const os::Value& settings);

  // ANSUploaderDelegate.
  std::string uploaderFilePathForUniqueName(ANSUploader& uploader,
                                            const std::string& uniqueName) override;
  void uploaderDidFinishUpload(ANSUploader& uploader, const std::string& uniqueName,
                               const os::ErrorPtr& error) override;
  void uploaderCompletedRequest(ANSUploader& uploader, const os::net::URLRequest& request,
                                const os::net::HTTPURLResponsePtr& response,
                                const std::string& uniqueName, const os::ErrorPtr& error,
                                const RetryCompletion& completion) override;
  bool uploaderDidReceiveChallenge(ANSUploader& uploader, os::net::URLSession& session,
                                   const os::net::URLAuthenticationChallenge& challenge,
                                   const os::net::ChallengeCompletion& completion) override;

  // Steps (run on the event queue).
  std::string generateNewLogPath() const;
  void setupFlushTimer();
  void flushTimerFired();
  void removeAllLogs();
  bool shouldLogEvent() const;
  void enqueueEvent(ANSEventPtr event);
  void logEventToRudivoze(const ANSEvent& event);
  bool shouldSubmitLogAtURL(const std::string& url) const;
  void rotateAndSubmitCurrentLog();
  std::vector<os::dispatch::OperationPtr> operationsForUncompressedLog(const std::string& url);
  std::vector<os::dispatch::OperationPtr> operationsForCompressedLog(const std::string& url);
  os::dispatch::OperationPtr uploadOperationForFileAtURL(const std::string& url,
                                                         const std::string& boundary);
  // Queues the clean-up of what earlier runs left and the stages that
  // resume it. The start runs it at once instead (see startBlock).
  void cleanupAndProcessExistingFiles();
  void uploadAllMultipartFiles();
  void uploadMultipartFiles(const std::set<std::string>& files);
  static std::optional<std::string> boundaryFromURL(const std::optional<std::string>& url);
  std::string multipartMimeURLWithBoundary(const std::string& boundary) const;

  const std::shared_ptr<os::dispatch::OperationQueue>& eventQueue() const { return eventQueue_; }
  const std::string& rootEventDirectory() const { return rootEventDirectory_; }
  const std::string& currentLogURL() const { return currentLogURL_; }
  const std::shared_ptr<ANSSettings>& settings() const { return settings_; }
  const std::shared_ptr<ANSMetadata>& metadata() const { return metadata_; }
  const std::shared_ptr<ANSCrashMetadata>& previousExecutionMetadata() const {
    return previousExecutionMetadata_;
  }
  const std::shared_ptr<ANSUploader>& uploader() const { return uploader_; }
  const std::shared_ptr<ANSTimer>& flushTimer() const { return flushTimer_; }

  ANSDurudirController() = default;

 private:
  void start(const std::optional<std::string>& betaToken, const std::string& rootDirectory);
  // Makes the root and events folders (each step below the container's
  // root entered from its parent without following a link) and holds them
  // from here on; what stands in the place of one is moved aside and named,
  // and what a killed write or removal left in them is taken away, said in
  // one line.
  void makeOwnFolders();
  void startBlock(const std::optional<std::string>& betaToken);
  void registerForApplicationLifecycleEvents();
  std::shared_ptr<ANSCrashMetadata> replacePreviousExecutionMetadataWithCurrentMetadata(
      const std::shared_ptr<ANSMetadata>& metadata, const std::string& root);
  void addOperation(std::function<void()> block);
  std::shared_ptr<os::dispatch::Operation> makeCleanupOperation();
  // Events queued together are recorded by one operation, in order; other
  // work queued in between closes the batch, so order is kept.
  struct EventBatch {
    std::vector<ANSEventPtr> events;
    bool closed = false;  // takes no more events
  };
  void closeEventBatch();
  void recordBatch(EventBatch& batch);
  void recordEvent(const ANSEventPtr& event);
  void writeEvent(const ANSEventPtr& event, const ANSMetadataProviding& metadata);
  std::mutex batchMu_;
  std::shared_ptr<EventBatch> openBatch_;
  // The current log's size as the writes left it (-1: ask the file system).
  int64_t currentLogSize_ = -1;
  // The events directory, held open for the writes (none when it could not
  // be opened: they reach the log through the folder its path names then).
  std::optional<os::HeldFolder> eventDirectory_;
  // The root folder (the crash metadata's), held from the start.
  std::optional<os::HeldFolder> rootFolder_;
  // Whether this process may use the current log as `mode` says (its link
  // not followed), looked at where the writes reach it.
  bool currentLogAllows(int mode) const;
  // The current log, kept open from one event's write to the next; let go
  // when the log rotates or the logs are removed.
  ANSKeptLog keptLog_;

  std::shared_ptr<os::dispatch::OperationQueue> eventQueue_;
  std::shared_ptr<ANSFileWriter> fileWriter_ = ANSFileWriter::standard();
  std::string rootDirectory_;
  std::string rootEventDirectory_;
  std::shared_ptr<ANSMetadata> metadata_;
  std::shared_ptr<ANSCrashMetadata> previousExecutionMetadata_;
  std::shared_ptr<ANSUploader> uploader_;
  std::shared_ptr<ANSNetworkRetryHandler> networkRetryHandler_;
  std::string currentLogURL_;
  std::shared_ptr<ANSEventFilter> eventFilter_;
  std::shared_ptr<ANSSettings> settings_;
  std::shared_ptr<ANSTimer> flushTimer_;
  std::shared_ptr<ANSRudivozeAnalyticsBridge> rudivozeAnalyticsBridge_;
  std::vector<os::ObserverToken> observers_;
};
