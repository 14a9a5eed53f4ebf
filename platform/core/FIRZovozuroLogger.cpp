#include "platform/core/FIRZovozuroLogger.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/Strings.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "platform/core/CLRPBClientInfo.h"
#include "platform/core/CLRPBIosClientInfo.h"
#include "platform/core/FIRLogger.h"
#include "platform/core/ZovozuroFolders.h"
#include "platform/nano/NanoRuntime.h"

namespace {

constexpr const char* kBackgroundTaskName = "FIRZovozuroLogger.sendLogs";
constexpr int32_t kClientTypeIos = 3;

int64_t wallMillis() {
  return static_cast<int64_t>(os::dispatch::now() * 1000);
}

// Whether the account name can stand as one folder name: escaping leaves "/"
// and dots alone, so those would leave the log directory or merge accounts.
bool isFolderName(const std::string& account) {
  return !account.empty() && account != "." && account != ".." &&
         account.find('/') == std::string::npos;
}

std::optional<int32_t> decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// Says that the log folder or file at `path` cannot be read for now: what
// it holds stays for a later pass, and nothing is removed for it.
void sayUnread(const char* what, const std::string& path, const os::ErrorPtr& error) {
  FIRLogError(kFIRLoggerCore, "I-COR000023",
              "Cannot read the log %s %@ for now: %@; it is kept for a later send", what,
              path.c_str(), zovozuro::reasonOf(error).c_str());
}

// A name the writer gives its files: the milliseconds, in decimal.
bool isFileNumber(const std::string& name) {
  if (name.empty() || name.size() > 20) return false;
  size_t at = name[0] == '-' ? 1 : 0;
  if (at == name.size()) return false;
  for (; at < name.size(); ++at) {
    if (name[at] < '0' || name[at] > '9') return false;
  }
  return true;
}

}  // namespace

// ---- Creation ------------------------------------------------------------------------

FIRZovozuroLogger::FIRZovozuroLogger()
    : queue_(os::dispatch::Queue::serial("zovozuro")),
      serverURL_(defaultServerURL()),
      network_(std::make_shared<GULNetwork>()),
      logDirectory_(os::FileManager::join(os::Container::caches(), kFIRZovozuroLogDirectoryName)) {}

std::shared_ptr<FIRZovozuroLogger> FIRZovozuroLogger::create() {
  std::shared_ptr<FIRZovozuroLogger> logger(new FIRZovozuroLogger());
  std::weak_ptr<FIRZovozuroLogger> weak = logger;
  logger->backgroundObserver_ = os::NotificationCenter::defaultCenter().addObserver(
      os::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
      [weak](const os::Notification& notification) {
        if (auto self = weak.lock()) self->applicationDidEnterBackground(notification);
      });
  logger->scheduleNextSend();
  return logger;
}

std::shared_ptr<FIRZovozuroLogger> FIRZovozuroLogger::sharedInstance() {
  // Lives for the process and is never destroyed, so no exit-time teardown
  // races the application object or the network thread.
  static os::dispatch::OnceFlag once;
  static std::shared_ptr<FIRZovozuroLogger>* shared = nullptr;
  os::dispatch::once(once, [] { shared = new std::shared_ptr<FIRZovozuroLogger>(create()); });
  return *shared;
}

FIRZovozuroLogger::~FIRZovozuroLogger() {
  os::NotificationCenter::defaultCenter().removeObserver(backgroundObserver_);
  setBackgroundTaskId(os::kInvalidBackgroundTask);
}

std::string FIRZovozuroLogger::defaultServerURL() {
  os::Value url =
      os::Bundle::mainBundle()->objectForInfoDictionaryKey(kFIRZovozuroServerURLPlistKey);
  if (const std::string* s = url.getString(); s && !s->empty()) return *s;
  return kFIRZovozuroDefaultServerURL;
}

int64_t FIRZovozuroLogger::deviceUptimeMillis() {
  int64_t boot = os::ProcessInfo::kernelBootTime();
  if (boot == 0) return 0;
  double now = os::dispatch::now();
  double seconds = std::floor(now);
  int64_t micros = static_cast<int64_t>((now - seconds) * 1e6);
  // Boot time has whole seconds: its microseconds are 0.
  return (static_cast<int64_t>(seconds) - boot) * 1000 + micros / 1000;
}

// ---- Logging ---------------------------------------------------------------------------

void FIRZovozuroLogger::applicationDidEnterBackground(const os::Notification&) {
  flushWithCompletionHandler(nullptr);
}

void FIRZovozuroLogger::flushWithCompletionHandler(Completion completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->sendLogsWithCompletionHandler(std::move(completion));
  });
}

void FIRZovozuroLogger::logEvent(const std::shared_ptr<CLRPBLogEvent>& event, int32_t logSource,
                                 const std::string& account) {
  if (!event) return;
  if (!NanoHasField(event.get(), CLRPBLogEvent::kEventTimeMs)) {
    NanoSetInt64(event.get(), CLRPBLogEvent::kEventTimeMs, wallMillis());
  }
  if (!NanoHasField(event.get(), CLRPBLogEvent::kEventUptimeMs)) {
    NanoSetInt64(event.get(), CLRPBLogEvent::kEventUptimeMs, deviceUptimeMillis());
  }
  // The queue works on a copy, so the caller may go on using its event.
  auto copy = CLRPBLogEvent::initWithMessageInfo(event->messageInfo());
  if (!copy) return;
  queue_->async([self = shared_from_this(), copy, logSource, account] {
    self->appendEvent(copy, logSource, account);
  });
}

void FIRZovozuroLogger::appendEvent(const std::shared_ptr<CLRPBLogEvent>& event, int32_t logSource,
                                    const std::string& account) {
  if (!isFolderName(account)) {
    FIRLogError(kFIRLoggerCore, "I-COR000017",
                "Failure to write data for account %@, logSource %d. Discarding.", account.c_str(),
                logSource);
    return;
  }
  auto data = accountDataForAccount(account);
  auto writer = data->writerForLogSource(logSource);
  if (!writer->writeLogEvent(*event)) {
    FIRLogError(kFIRLoggerCore, "I-COR000017",
                "Failure to write data for account %@, logSource %d. Discarding.", account.c_str(),
                logSource);
    data->removeWriterForLogSource(logSource);
    return;
  }
  if (writer->numBytes() > maxRequestNumBytes()) {
    writer->close();
    data->removeWriterForLogSource(logSource);
  }
}

std::shared_ptr<FIRZovozuroAccountData> FIRZovozuroLogger::accountDataForAccount(
    const std::string& account) {
  auto found = accounts_.find(account);
  if (found != accounts_.end()) return found->second;
  auto data = std::make_shared<FIRZovozuroAccountData>(os::FileManager::join(
      logDirectory(), os::Strings::percentEncode(account, os::URLCharacters::Path)));
  accounts_[account] = data;
  return data;
}

void FIRZovozuroLogger::flushWriters() {
  for (auto& [account, data] : accounts_) data->flushWriters();
}

// ---- Requests --------------------------------------------------------------------------

void FIRZovozuroLogger::updatePendingRequests() {
  // Entered from the folder that holds it, so that a pass before the first
  // event makes nothing.
  const std::string directory = logDirectory();
  const size_t slash = directory.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  os::ErrorPtr error;
  auto above = zovozuro::holdFolder(directory.substr(0, slash), &error);
  if (!above) return;
  const std::string rootName = directory.substr(slash + 1);
  auto root = above->openFolder(rootName);
  if (!root.isHere()) {
    if (root.isNotOurs()) setAside(*above, rootName, root.kind(), "folder");
    if (root.hasFailed()) sayUnread("folder", above->pathOf(rootName), root.error());
    return;
  }
  // A listing that failed lists nothing of that folder for this pass: every
  // file in it stays, for a later one.
  auto accounts = root->list();
  if (!accounts.isHere()) {
    if (!accounts.isAbsent()) sayUnread("folder", root->path(), accounts.error());
    return;
  }
  for (const auto& accountEntry : *accounts) {
    const std::string& accountName = accountEntry.name;
    if (!accountEntry.isFolder()) {
      if (!isMovedAsideName(accountName)) setAside(*root, accountName, accountEntry.kind, "folder");
      continue;
    }
    auto accountFolder = root->openFolder(accountName);
    if (!accountFolder.isHere()) {
      if (accountFolder.isNotOurs()) setAside(*root, accountName, accountFolder.kind(), "folder");
      if (accountFolder.hasFailed())
        sayUnread("folder", root->pathOf(accountName), accountFolder.error());
      continue;
    }
    std::string account = os::Strings::percentDecode(accountName).value_or(accountName);
    auto sources = accountFolder->list();
    if (!sources.isHere()) {
      if (!sources.isAbsent()) sayUnread("folder", accountFolder->path(), sources.error());
      continue;
    }
    for (const auto& sourceEntry : *sources) {
      std::optional<int32_t> source = decimal(sourceEntry.name);
      if (!source) continue;
      if (!sourceEntry.isFolder()) {
        setAside(*accountFolder, sourceEntry.name, sourceEntry.kind, "folder");
        continue;
      }
      auto entered = accountFolder->openFolder(sourceEntry.name);
      if (!entered.isHere()) {
        if (entered.isNotOurs()) {
          setAside(*accountFolder, sourceEntry.name, entered.kind(), "folder");
        }
        if (entered.hasFailed())
          sayUnread("folder", accountFolder->pathOf(sourceEntry.name), entered.error());
        continue;
      }
      auto sourceFolder = std::make_shared<const os::HeldFolder>(std::move(entered).value());
      auto files = sourceFolder->list();
      if (!files.isHere()) {
        if (!files.isAbsent()) sayUnread("folder", sourceFolder->path(), files.error());
        continue;
      }
      for (const auto& file : *files) {
        // The writer names its files by number only; anything else here is
        // not the logger's and is left to be.
        if (!isFileNumber(file.name) || file.isFolder()) continue;
        if (!file.isOwnFile()) {
          setAside(*sourceFolder, file.name, file.kind, "file");
          continue;
        }
        std::lock_guard<std::mutex> lock(pendingRequestsLock_);
        pendingRequests_.push_back(
            std::make_shared<FIRZovozuroRequest>(*source, account, sourceFolder, file.name));
      }
    }
  }
}

bool FIRZovozuroLogger::isMovedAsideName(const std::string& name) {
  return name.find(".moved-aside") != std::string::npos;
}

void FIRZovozuroLogger::setAside(const os::HeldFolder& folder, const std::string& name,
                                 const std::string& entryKind, const char* what) {
  const std::string path = folder.pathOf(name);
  const std::string kind = entryKind.empty() ? "a file" : entryKind;
  os::ErrorPtr error;
  auto movedTo = os::moveAsideAt(folder.fd(), name, path, &error);
  if (!movedTo) {
    if (os::posixCode(error) == ENOENT) return;  // gone meanwhile
    FIRLogError(kFIRLoggerCore, "I-COR000022",
                "The log %s %@ is %@, not one of the logger's own; it is left as it is and not "
                "read: it cannot be moved aside: %@",
                what, path.c_str(), kind.c_str(), zovozuro::reasonOf(error).c_str());
    return;
  }
  FIRLogError(kFIRLoggerCore, "I-COR000022",
              "The log %s %@ is %@, not one of the logger's own; it is not read, and is moved "
              "aside, as it is, to %@",
              what, path.c_str(), kind.c_str(), movedTo->c_str());
}

std::shared_ptr<FIRZovozuroRequest> FIRZovozuroLogger::nextPendingRequest() {
  std::lock_guard<std::mutex> lock(pendingRequestsLock_);
  if (pendingRequests_.empty()) return nullptr;
  auto last = pendingRequests_.back();
  pendingRequests_.pop_back();
  return last;
}

std::shared_ptr<CLRPBLogRequest> FIRZovozuroLogger::logRequestFromFile(const os::HeldFolder& folder,
                                                                       const std::string& name,
                                                                       int32_t logSource,
                                                                       bool* notOurs,
                                                                       bool* unreadable) {
  if (notOurs) *notOurs = false;
  if (unreadable) *unreadable = false;
  os::ErrorPtr error;
  std::optional<os::Data> bytes;
  if (auto file = folder.openFile(name, os::OwnFile::Access::Read); file.isHere()) {
    bytes = file->readAll(maxFileNumBytes(), &error);
  } else {
    error = file.error();
  }
  if (!bytes) {
    const std::string kind = os::fileKind(error);
    if (!kind.empty()) {
      // Put there since it was listed, or grown past anything the writer
      // makes: not the logger's, so neither read nor removed.
      if (notOurs) *notOurs = true;
      setAside(folder, name, kind, "file");
    } else if (const int code = os::posixCode(error); code != ENOENT && code != ENOTDIR) {
      if (unreadable) *unreadable = true;
      FIRLogError(
          kFIRLoggerCore, "I-COR000023",
          "Cannot read the log file %@ for now: %@; it is kept for a later send",
          folder.pathOf(name).c_str(),
          code != 0 ? std::strerror(code) : (error ? error->localizedDescription().c_str() : ""));
    }
    return nullptr;
  }
  // A record cut short (the process died between the two writes) is not
  // sent as if it were whole.
  os::Data whole = FIRZovozuroWriter::wholeRecords(*bytes);
  if (whole.empty()) return nullptr;

  auto request = std::make_shared<CLRPBLogRequest>();
  NanoSetInt32(request.get(), CLRPBLogRequest::kLogSource, logSource);
  NanoSetRepeated(request.get(), CLRPBLogRequest::kSerializedLogEvents, {std::move(whole)});

  CLRPBIosClientInfo ios;
  NanoSetString(&ios, CLRPBIosClientInfo::kApplicationBuild, applicationBuild());
  NanoSetString(&ios, CLRPBIosClientInfo::kOsVersion, GULAppEnvironmentUtil::systemVersion());
  std::string install = installIdentifier();
  if (!install.empty()) NanoSetString(&ios, CLRPBIosClientInfo::kInstallIdentifier, install);
  CLRPBClientInfo client;
  NanoSetInt32(&client, CLRPBClientInfo::kClientType, kClientTypeIos);
  NanoSetMessage(&client, CLRPBClientInfo::kIosClientInfo, &ios);
  NanoSetMessage(request.get(), CLRPBLogRequest::kClientInfo, &client);
  std::string cookie = sessionCookie();
  if (!cookie.empty()) NanoSetString(request.get(), CLRPBLogRequest::kSessionCookie, cookie);
  return request;
}

// ---- Sending ---------------------------------------------------------------------------

void FIRZovozuroLogger::scheduleNextSend() {
  if (!queue_->isCurrent()) {
    queue_->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->scheduleNextSend();
    });
    return;
  }
  if (sendScheduled_) return;
  auto net = network();
  if (!net->isNetworkConnected()) {
    net->setReachabilityDelegate(weak_from_this());
    return;
  }
  net->setReachabilityDelegate({});
  sendScheduled_ = true;
  queue_->after(static_cast<double>(sendDelayMillis()) / 1000.0, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->sendScheduled_ = false;
      self->sendLogsWithCompletionHandler(nullptr);
    }
  });
}

void FIRZovozuroLogger::reachabilityDidChange() {
  scheduleNextSend();
}

void FIRZovozuroLogger::sendLogsWithCompletionHandler(Completion completion) {
  if (backgroundTaskId() == os::kInvalidBackgroundTask) {
    std::weak_ptr<FIRZovozuroLogger> weak = weak_from_this();
    auto identifier =
        os::Application::sharedApplication()->beginBackgroundTask(kBackgroundTaskName, [weak] {
          if (auto self = weak.lock()) self->setBackgroundTaskId(os::kInvalidBackgroundTask);
        });
    setBackgroundTaskId(identifier);
  }
  if (auto listener = delegate()) listener->zovozuroLoggerWillSendLogs(*this);
  flushWriters();
  updatePendingRequests();
  sendNextPendingRequestWithCompletionHandler(std::move(completion));
}

void FIRZovozuroLogger::endPass(Completion& completion) {
  setBackgroundTaskId(os::kInvalidBackgroundTask);
  if (completion) completion();
}

void FIRZovozuroLogger::sendNextPendingRequestWithCompletionHandler(Completion completion) {
  auto net = network();
  if (net->hasUploadInProgress() || uploadRetriesRemaining_ < 1) {
    // This pass cannot start. Its caller still hears that it ended; the
    // background task is ended too, unless an upload in flight (which ends it
    // when it is done) still needs it.
    if (net->hasUploadInProgress()) {
      if (completion) completion();
    } else {
      endPass(completion);
    }
    return;
  }
  auto request = nextPendingRequest();
  if (!request) {
    scheduleNextSend();
    endPass(completion);
    return;
  }
  bool notOurs = false;
  bool unreadable = false;
  auto logRequest = logRequestFromFile(*request->folder(), request->name(), request->logSource(),
                                       &notOurs, &unreadable);
  if (!logRequest) {
    // Only a file read whole and found to hold no whole record goes; one
    // that could not be read waits for a later start.
    if (!notOurs && !unreadable) removeOwnFile(*request);
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
      self->sendNextPendingRequestWithCompletionHandler(std::move(completion));
    });
    return;
  }
  NanoSetInt64(logRequest.get(), CLRPBLogRequest::kRequestTimeMs, wallMillis());
  NanoSetInt64(logRequest.get(), CLRPBLogRequest::kRequestUptimeMs, deviceUptimeMillis());
  std::optional<os::Data> body = logRequest->protoBuffer();
  if (!body) {
    handleResponse(
        request, 0,
        os::makeError(kGULNetworkErrorDomain, kGULNetworkErrorCodeUnknown,
                      {{os::kLocalizedDescriptionKey, "The log request could not be encoded."}}),
        std::move(completion));
    return;
  }
  // The completion is shared with the no-session path below; only one of the
  // two ever runs it.
  auto shared = std::make_shared<Completion>(std::move(completion));
  std::string session = net->postURL(
      serverURL(), std::move(*body), os::dispatch::Queue::global(), false,
      [self = shared_from_this(), request, shared](
          std::shared_ptr<const GULNetworkResponse> response, os::Data,
          os::ErrorPtr error) mutable {
        long status = response ? response->statusCode : 0;
        // The answer arrives on a global queue; the retry count and the
        // schedule are only touched on the logger's queue.
        self->queue_->async([self, request, status, error = std::move(error), shared]() mutable {
          self->handleResponse(request, status, error, std::move(*shared));
        });
      },
      {{"Content-Type", "application/x-protobuf"}});
  if (session.empty()) {
    // No session (a URL the network client cannot use): it never answers, so
    // the attempt fails here.
    handleResponse(request, 0,
                   os::makeError(kGULNetworkErrorDomain, kGULNetworkErrorCodeInvalidURL,
                                 {{os::kLocalizedDescriptionKey,
                                   "Unable to create a network session for the upload."}}),
                   std::move(*shared));
  }
}

void FIRZovozuroLogger::handleResponse(const std::shared_ptr<FIRZovozuroRequest>& request,
                                       long statusCode, const os::ErrorPtr& error,
                                       Completion completion) {
  if (!error && statusCode == 200) {
    removeOwnFile(*request);
    uploadRetriesRemaining_ = kMaxUploadRetries;
    sendNextPendingRequestWithCompletionHandler(std::move(completion));
    return;
  }
  std::string description = error ? error->localizedDescription() : "(null)";
  FIRLogError(kFIRLoggerCore, "I-COR000020", "Error posting to Zovozuro: %@, with Status Code: %ld",
              description.c_str(), statusCode);
  --uploadRetriesRemaining_;
  scheduleNextSend();
  endPass(completion);
}

void FIRZovozuroLogger::removeOwnFile(const FIRZovozuroRequest& request) {
  const os::HeldFolder& folder = *request.folder();
  auto kind = folder.kindOf(request.name());
  if (kind.isAbsent()) return;  // gone already
  if (!kind.isHere()) {
    // What stands there cannot be told now: nothing is removed.
    sayUnread("file", folder.pathOf(request.name()), kind.error());
    return;
  }
  if (!kind->empty()) {
    // Not the file that was read: whatever stands there now stays the
    // outside's, moved aside.
    setAside(folder, request.name(), *kind, "file");
    return;
  }
  folder.removeEntry(request.name());
}

void FIRZovozuroLogger::setBackgroundTaskId(os::BackgroundTaskIdentifier identifier) {
  os::BackgroundTaskIdentifier old = backgroundTaskId_.exchange(identifier);
  if (old != os::kInvalidBackgroundTask) {
    os::Application::sharedApplication()->endBackgroundTask(old);
  }
}

// ---- Fields ----------------------------------------------------------------------------

void FIRZovozuroLogger::onQueue(const std::function<void()>& f) const {
  if (queue_->isCurrent()) {
    f();
  } else {
    queue_->sync(f);
  }
}

int32_t FIRZovozuroLogger::uploadRetriesRemaining() const {
  int32_t value = 0;
  onQueue([&] { value = uploadRetriesRemaining_; });
  return value;
}

void FIRZovozuroLogger::setUploadRetriesRemaining(int32_t retries) {
  onQueue([&] { uploadRetriesRemaining_ = retries; });
}

bool FIRZovozuroLogger::sendScheduled() const {
  bool value = false;
  onQueue([&] { value = sendScheduled_; });
  return value;
}

void FIRZovozuroLogger::setSendScheduled(bool scheduled) {
  onQueue([&] { sendScheduled_ = scheduled; });
}

std::vector<std::shared_ptr<FIRZovozuroRequest>> FIRZovozuroLogger::pendingRequests() const {
  std::lock_guard<std::mutex> lock(pendingRequestsLock_);
  return pendingRequests_;
}

#define FIR_ZOVOZURO_FIELD(Type, getter, setter, member) \
  Type FIRZovozuroLogger::getter() const {               \
    std::lock_guard<std::mutex> lock(fieldsLock_);       \
    return member;                                       \
  }                                                      \
  void FIRZovozuroLogger::setter(Type value) {           \
    std::lock_guard<std::mutex> lock(fieldsLock_);       \
    member = std::move(value);                           \
  }

FIR_ZOVOZURO_FIELD(std::string, applicationBuild, setApplicationBuild, applicationBuild_)
FIR_ZOVOZURO_FIELD(std::string, serverURL, setServerURL, serverURL_)
FIR_ZOVOZURO_FIELD(std::shared_ptr<GULNetwork>, network, setNetwork, network_)
FIR_ZOVOZURO_FIELD(std::string, logDirectory, setLogDirectory, logDirectory_)
FIR_ZOVOZURO_FIELD(std::string, installIdentifier, setInstallIdentifier, installIdentifier_)
FIR_ZOVOZURO_FIELD(std::string, sessionCookie, setSessionCookie, sessionCookie_)

#undef FIR_ZOVOZURO_FIELD

std::shared_ptr<FIRZovozuroLoggerDelegate> FIRZovozuroLogger::delegate() const {
  std::lock_guard<std::mutex> lock(fieldsLock_);
  return delegate_.lock();
}

void FIRZovozuroLogger::setDelegate(std::weak_ptr<FIRZovozuroLoggerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(fieldsLock_);
  delegate_ = std::move(delegate);
}
