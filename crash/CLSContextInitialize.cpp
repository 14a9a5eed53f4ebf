/*
 * Starts the crash engine: it fills the shared `_clsContext`, writes the launch's metadata record
 * and lets callers wait for the end of both. CLSContextInitialize first sets the paths and flags,
 * then queues the set-up tasks in one dispatch group, where they write to separate parts of the
 * context. The group's final block marks the context initialized and then write-protects the
 * read-only region, so whatever writes to `_clsContext.readonly` must belong to the group or run
 * before it. The end is announced through a semaphore that both CLSContextInitialize and
 * CLSContextWaitForInitialization wait on.
 */
#include "crash/CLSContextInitialize.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "crash/CLSApplication.h"
#include "crash/CLSBinaryImage.h"
#include "crash/CLSConsoleLog.h"
#include "crash/CLSException.h"
#include "crash/CLSMachException.h"
#include "crash/CLSProcess.h"
#include "crash/CLSSDKLog.h"
#include "crash/CLSSignal.h"
#include "crash/CLSUserLogging.h"
#include "kit/FABFunctions.h"
#include "kit/FABNetworkOperation.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"

namespace {

// Guards the pointer in gFinished(), not the semaphore it leads to. It is held just long enough to
// copy or replace the pointer, so a waiting thread cannot block a new start.
std::mutex gFinishedMutex;
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<os::dispatch::Semaphore>& gFinished() {
  static auto* p = new std::shared_ptr<os::dispatch::Semaphore>;
  return *p;
}

// Joins with one slash: "/r/1" and "sdk.log" give "/r/1/sdk.log". The joined string ends with this
// call, so callers get the duplicate, which the context can keep pointing to.
const char* pathIn(const char* directory, const char* name) {
  std::string path = std::string(directory) + "/" + name;
  return CLSDuplicateString(path.c_str());
}

// Hands a null value on as it is, for entries that may be missing from the start data. The result
// of the write is dropped; CLSContextRecordMetadata looks at the file's error once, after the
// close.
void writeStringOrNull(CLSFile* file, const char* key, const char* value) {
  CLSFileWriteHashEntryString(file, key, value);
}

void initializeUserLogging(const char* reportPath, const CLSContextInitData* initData) {
  CLSReadOnlyContext* ro = _clsContext.readonly;
  CLSWritableContext* rw = _clsContext.writable;
  CLSUserLoggingReadOnlyContext& logging = ro->logging;
  logging.errorStorage.aPath = pathIn(reportPath, "errors_a.clsrecord");
  logging.errorStorage.bPath = pathIn(reportPath, "errors_b.clsrecord");
  logging.errorStorage.restrictBySize = false;
  // Errors and custom exceptions share one limit from the start data but have counters of their
  // own. With maxCustomExceptions at 8, up to 8 errors are allowed while error reporting is on,
  // and the limit is 0 while it is off.
  logging.errorStorage.maxEntries =
      initData->errorReportingEnabled ? initData->maxCustomExceptions : 0;
  logging.errorStorage.entryCount = &rw->logging.errorsCount;
  logging.logStorage.aPath = pathIn(reportPath, "log_a.clsrecord");
  logging.logStorage.bPath = pathIn(reportPath, "log_b.clsrecord");
  logging.logStorage.restrictBySize = true;
  logging.logStorage.maxSize = initData->logBufferSize;
  // The log is limited by size, not by number of entries, so it has no counter.
  logging.logStorage.entryCount = nullptr;
  logging.customExceptionStorage.aPath = pathIn(reportPath, "custom_exception_a.clsrecord");
  logging.customExceptionStorage.bPath = pathIn(reportPath, "custom_exception_b.clsrecord");
  logging.customExceptionStorage.restrictBySize = false;
  logging.customExceptionStorage.maxEntries = initData->maxCustomExceptions;
  // The same counter is handed to CLSExceptionInitialize, so both paths see one count of
  // exceptions.
  logging.customExceptionStorage.entryCount = &rw->exceptionCount;
  logging.userKVStorage.incrementalPath = pathIn(reportPath, "user_incremental_kv.clsrecord");
  logging.userKVStorage.compactedPath = pathIn(reportPath, "user_compacted_kv.clsrecord");
  logging.userKVStorage.maxCount = initData->maxCustomKeys;
  logging.internalKVStorage.incrementalPath =
      pathIn(reportPath, "internal_incremental_kv.clsrecord");
  logging.internalKVStorage.compactedPath = pathIn(reportPath, "internal_compacted_kv.clsrecord");
  logging.internalKVStorage.maxCount = 32;
  // Comes last because it is given the storage descriptions filled in above.
  CLSUserLoggingInitializeStorage(&logging, &rw->logging);
}

}  // namespace

bool CLSContextWaitForInitialization(double seconds) {
  std::shared_ptr<os::dispatch::Semaphore> finished;
  {
    std::lock_guard<std::mutex> hold(gFinishedMutex);
    finished = gFinished();
  }
  // No start has got as far as publishing its semaphore, so there is nothing to wait on and the
  // present state is the answer.
  if (!finished) return CLSContextIsInitialized();
  if (!finished->wait(seconds)) return false;
  // A wait takes the single count away. Giving it back keeps the semaphore open for later waiters,
  // however many there are.
  finished->signal();  // others may wait too
  return true;
}

void CLSHostInitialize() {
  CLSReadOnlyContext* ro = _clsContext.readonly;
  if (!ro) return;
  std::string documents = os::Container::documents();
  // Expands a leading tilde: "~/Documents" with HOME at "/var/a" becomes "/var/a/Documents".
  // Without HOME the path stays as it was.
  if (!documents.empty() && documents[0] == '~') {
    const char* home = getenv("HOME");
    if (home) documents = std::string(home) + documents.substr(1);
  }
  // The handler asks the folder's file system for its room: the folder is
  // held now, entered from the container's root, so the handler names no
  // path of the container.
  // A descriptor of its own, kept for the process's life; none where the
  // folder could not be claimed (the record then holds no room).
  const os::Found<os::HeldFolder> held = os::Container::openFolder("Documents");
  const int fd = held.isHere() ? ::fcntl(held->fd(), F_DUPFD_CLOEXEC, 0) : -1;
  ro->host.documentsFd = fd;
  // A path is kept only beside an open descriptor, so a reader that finds a path may count on
  // documentsFd being 0 or more.
  ro->host.documentsPath =
      documents.empty() || fd < 0 ? nullptr : CLSDuplicateString(documents.c_str());
  ro->host.pageSize = CLSHostGetPageSize();
}

bool CLSHostRecordHost(CLSFile* file) {
  const std::string model = FABDeviceModel().value_or("");
  const std::string machine = FABSysctlString("hw.model").value_or("(failed)");
  const std::string build = FABOSBuildVersion().value_or("");
  const std::string display = FABOSDisplayVersion();
  const std::string locale = FABNetworkOperation::localeIdentifier();
  bool ok = CLSFileWriteSectionStart(file, "host");
  // The call stands left of `&& ok` so that it runs even after an earlier failure. The section is
  // still closed, and one failed write is enough to make the result false.
  ok = CLSFileWriteHashStart(file) && ok;
  ok = CLSFileWriteHashEntryString(file, "model", model.c_str()) && ok;
  ok = CLSFileWriteHashEntryString(file, "machine", machine.c_str()) && ok;
  ok = CLSFileWriteHashEntryString(file, "os_build_version", build.c_str()) && ok;
  ok = CLSFileWriteHashEntryString(file, "os_display_version", display.c_str()) && ok;
  ok = CLSFileWriteHashEntryString(file, "platform", "ios") && ok;
  ok = CLSFileWriteHashEntryString(file, "locale", locale.c_str()) && ok;
  ok = CLSFileWriteHashEnd(file) && ok;
  return CLSFileWriteSectionEnd(file) && ok;
}

void CLSContextRecordMetadata(const char* reportPath, const CLSContextInitData* initData) {
  if (!reportPath || !initData) return;
  const std::string path = std::string(reportPath) + "/metadata.clsrecord";
  // Failures go to the console as well as the SDK log: the log sits in the
  // same folder, on the disk that refused the record.
  if (!CLSUnlinkIfExists(CLSContextLaunchFolder(), path.c_str())) {
    // errno is saved at once, since the logging calls below may change it. A failed removal does
    // not end the work: opening the file is still tried.
    const int error = errno;
    CLS_LOG_WARN("Unable to unlink existing metadata file %s\n", strerror(error));
    CLSFileLogFailure("remove the earlier record", path.c_str(), error);
  }
  CLSFile file;
  if (!CLSFileInitWithPathMode(&file, CLSContextLaunchFolder(), path.c_str(), true, false)) {
    const int error = errno;
    CLS_LOG_WARN("Unable to open metadata file %s\n", strerror(error));
    CLS_LOG_WARN("Unable to record context metadata\n");
    CLSFileLogFailure("open the record", path.c_str(), error);
    return;
  }
  CLSFileWriteSectionStart(&file, "identity");
  CLSFileWriteHashStart(&file);
  CLSFileWriteHashEntryString(&file, "generator", kCLSGeneratorName);
  CLSFileWriteHashEntryString(&file, "build_version", kCLSBuildVersion);
  CLSFileWriteHashEntryString(&file, "display_version", kCLSDisplayVersion);
  writeStringOrNull(&file, "api_key", initData->apiKey);
  // Whole seconds, so two launches within one second get the same value;
  // CLSCrashReportingController::lastLaunchReportPath then goes by when their folders last
  // changed.
  CLSFileWriteHashEntryUint64(&file, "started_at", static_cast<uint64_t>(time(nullptr)));
  writeStringOrNull(&file, "session_id", initData->sessionId);
  writeStringOrNull(&file, "install_id", initData->installId);
  writeStringOrNull(&file, "beta_token", initData->betaToken);
  CLSFileWriteHashEntryBoolean(&file, "absolute_log_timestamps", true);
  CLSFileWriteHashEnd(&file);
  CLSFileWriteSectionEnd(&file);
  if (!CLSHostRecordHost(&file)) CLS_LOG_WARN("Unable to write out host metadata\n");
  auto bundle = os::Bundle::mainBundle();
  std::string bundleId = FABEscapedBundleIdentifier();
  const std::string build = FABBundleBuildVersion().value_or("");
  const std::string display = FABBundleDisplayVersion().value_or("");
  const auto extension = CLSApplicationExtensionPointIdentifier();
  CLSFileWriteSectionStart(&file, "application");
  CLSFileWriteHashStart(&file);
  CLSFileWriteHashEntryString(&file, "bundle_id", bundleId.c_str());
  writeStringOrNull(&file, "custom_bundle_id", initData->customBundleId);
  CLSFileWriteHashEntryString(&file, "build_version", build.c_str());
  CLSFileWriteHashEntryString(&file, "display_version", display.c_str());
  writeStringOrNull(&file, "extension_id", extension ? extension->c_str() : nullptr);
  CLSFileWriteHashEnd(&file);
  CLSFileWriteSectionEnd(&file);
  if (!CLSBinaryImageRecordMainExecutable(&file)) {
    CLS_LOG_WARN("Unable to write out executable metadata\n");
  }
  // file.error is read after the close. An error stored there is reported by the test below, and
  // errno is used only when a failed close left none, so one failure is not named twice.
  if (!CLSFileClose(&file) && file.error == 0) {
    CLSFileLogFailure("close the record", path.c_str(), errno);
  }
  if (file.error != 0) CLSFileLogFailure("write the record", path.c_str(), file.error);
}

bool CLSContextInitialize(const CLSContextInitData* initData) {
  // Refuses null and also small addresses, such as a member's offset taken from a null pointer: 24
  // is refused, 4096 passes.
  if (reinterpret_cast<uintptr_t>(initData) < 4096) return false;
  CLSContextBaseInit();
  auto group = std::make_shared<os::dispatch::Group>();
  auto global = os::dispatch::Queue::global();
  const auto tasks = initData->taskQueue ? initData->taskQueue : global;
  const char* reportPath = initData->reportPath;
  if (reinterpret_cast<uintptr_t>(reportPath) < 4096) return false;
  CLSReadOnlyContext* ro = _clsContext.readonly;
  ro->sdkLogPath = pathIn(reportPath, "sdk.log");
  // A failure goes to the console because the SDK log is the very file concerned. The start goes
  // on.
  if (!CLSUnlinkIfExists(CLSContextLaunchFolder(), ro->sdkLogPath)) {
    const int error = errno;
    CLSConsoleLog(std::string("[Dozedudezar:Crash] Unable to write initialize SDK write paths ") +
                  ro->sdkLogPath + ": " + strerror(error));
  }
  ro->debuggerAttached = CLSProcessDebuggerAttached();
  ro->submissionTarget = initData->submissionTarget;
  ro->crashCallback = initData->crashCallback;
  // The start data is the caller's; the tasks may outlive this call.
  auto data = std::make_shared<CLSContextInitData>(*initData);
  // The path gets its own string, but the copied start data still points to the caller's other
  // texts. They must stay valid until the last task ends, even after a timeout; startCrashReporter
  // keeps them in members for this.
  auto path = std::make_shared<std::string>(reportPath);
  auto finished = std::make_shared<os::dispatch::Semaphore>(0);
  {
    std::lock_guard<std::mutex> hold(gFinishedMutex);
    // Published before any task is queued, so a waiter arriving now waits for this start. Those
    // already waiting on an earlier start hold their own reference to its semaphore.
    gFinished() = finished;
  }
  const bool handlers = !ro->debuggerAttached;
  if (handlers) {
    // On the starting thread: its alternate signal stack is the arena's.
    ro->signal.path = pathIn(reportPath, "signal.clsrecord");
    CLSSignalInitialize(&ro->signal);
  }

  group->async(tasks, [] { CLSHostInitialize(); });
  group->async(tasks, [data, path] { initializeUserLogging(path->c_str(), data.get()); });
  group->async(tasks, [path] {
    _clsContext.readonly->binaryImagesPath = pathIn(path->c_str(), "binary_images.clsrecord");
    CLSBinaryImageInit();
  });
  group->async(tasks, [data, path, handlers] {
    CLSReadOnlyContext* context = _clsContext.readonly;
    if (!handlers) {
      CLS_LOG_WARN("Debugger present - not installing handlers\n");
      return;
    }
    CLSProcessCaptureInit();
    context->mach.path = pathIn(path->c_str(), "mach_exception.clsrecord");
    // The exclusions come from the controller's machExceptionMask(), which collects the masks of
    // signals its delegate wants delivered as Unix signals.
    CLSMachExceptionInit(&context->mach, data->machExceptionMaskExclusions);
    context->exception.path = pathIn(path->c_str(), "exception.clsrecord");
    CLSExceptionInitialize(&context->exception, &_clsContext.writable->exceptionCount);
  });
  group->async(tasks, [data, path] { CLSContextRecordMetadata(path->c_str(), data.get()); });
  group->notify(global, [finished] {
    // The binary-images list must be complete before the engine counts as
    // started.
    CLSBinaryImageWaitForRecords();
    // The flag lies in the region protected just below, so it must be stored first; a write after
    // the protection would fault. If protecting fails, the engine still counts as initialized.
    _clsContext.readonly->initialized.store(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!CLSAllocatorProtect(_clsContext.allocator)) {
      CLS_LOG_WARN("Error: Memory protection failed\n");
    }
    finished->signal();
  });
  // The five seconds cover the final step too: waiting for the group alone
  // would return before the context counts as initialized, and writes made
  // right after the start (keys, the user's identity, an earlier report's
  // keys) would be dropped.
  if (finished->wait(5.0)) {
    finished->signal();  // CLSContextWaitForInitialization may wait on it too
  } else {
    // Nothing is cancelled here. If the tasks need seven seconds, this call returns at five, the
    // final step still runs at seven, and CLSContextWaitForInitialization(10) called in between
    // returns true then.
    CLS_LOG_WARN("Error: Delayed initialization\n");
  }
  return true;
}
