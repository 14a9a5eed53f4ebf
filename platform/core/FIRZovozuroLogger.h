// FIRZovozuroLogger: the process-wide logger that stores encoded LogEvents per
// account and log source in files (FIRZovozuroWriter) and uploads each file as
// one LogRequest, by POST to serverURL().
//
// What a caller may rely on:
//  - logEvent() returns at once from any thread: it stamps the event's missing
//    times (wall clock and device uptime, milliseconds) on the caller's
//    thread, copies it, and appends it on the logger's serial queue
//    "zovozuro". A file is closed once it passes maxRequestNumBytes() (1 MiB);
//    the event that crosses the limit stays in it.
//  - Uploads run one at a time, at most once per send delay (15 minutes, on
//    the dispatch clock) unless flushed; entering the background flushes. A
//    file is deleted only after a 200 answer; any other answer or error keeps
//    it for a later pass and costs one of six retries (reset by a success);
//    with none left, nothing more is sent in this process. While the network
//    is unreachable nothing is scheduled until reachability changes.
//  - Every pass runs in a background task of the application, ended when the
//    pass ends (all files sent, a failure, or a pass that could not start).
//    The completion handler of a flush is called once when its pass ends,
//    on the logger's queue.
//  - The retry count and the scheduled flag live on the logger's queue; their
//    accessors may be called from any thread.
//  - An account name that would not be one plain folder name ("", ".", "..",
//    or containing "/") is refused: the event is dropped with I-COR000017.
//  - A file that cannot be read, or holds no whole record, is deleted without
//    upload; a file that ends in a partial record is uploaded without it.
//  - The folders and files are reached through the folders that hold them,
//    never followed through a link. An entry that is not the logger's own (a
//    link, a FIFO, a device, a file with a second name or over the read
//    bound, anything but a folder at a folder's name) is never read, sent or
//    removed: it is moved aside and named in one line (I-COR000021,
//    I-COR000022), and the queue goes on with the next file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Application.h"
#include "os/foundation/NotificationCenter.h"
#include "os/rarivu/GULNetwork.h"
#include "platform/core/CLRPBLogEvent.h"
#include "platform/core/CLRPBLogRequest.h"
#include "platform/core/FIRZovozuroAccountData.h"
#include "platform/core/FIRZovozuroRequest.h"

class FIRZovozuroLogger;

// The Info.plist key that overrides the upload endpoint, and its default.
inline constexpr const char* kFIRZovozuroServerURLPlistKey = "ZovozuroServerURL";
inline constexpr const char* kFIRZovozuroDefaultServerURL = "https://zovozuro.rarivu.com/log";
// The folder under the caches folder that holds the event files.
inline constexpr const char* kFIRZovozuroLogDirectoryName = "FIRZovozuroLogger";

class FIRZovozuroLoggerDelegate {
 public:
  virtual ~FIRZovozuroLoggerDelegate() = default;
  // Called on the logger's queue at the start of every upload pass.
  virtual void zovozuroLoggerWillSendLogs(FIRZovozuroLogger& logger) = 0;
};

class FIRZovozuroLogger : public GULNetworkReachabilityDelegate,
                          public std::enable_shared_from_this<FIRZovozuroLogger> {
 public:
  using Completion = std::function<void()>;

  // The process's logger, made once.
  static std::shared_ptr<FIRZovozuroLogger> sharedInstance();
  // A new logger (init): event files under the container's caches folder, the
  // server URL from the main bundle, registered for the background
  // notification, first send scheduled.
  static std::shared_ptr<FIRZovozuroLogger> create();
  ~FIRZovozuroLogger() override;

  // The upload endpoint: the main bundle's "ZovozuroServerURL", else the
  // default.
  static std::string defaultServerURL();
  // Device uptime in milliseconds (wall clock minus the kernel's boot time);
  // 0 when the boot time cannot be read.
  static int64_t deviceUptimeMillis();

  void applicationDidEnterBackground(const os::Notification& notification);
  void flushWithCompletionHandler(Completion completion);
  void logEvent(const std::shared_ptr<CLRPBLogEvent>& event, int32_t logSource,
                const std::string& account);

  // The following run on the logger's queue.
  std::shared_ptr<FIRZovozuroAccountData> accountDataForAccount(const std::string& account);
  // The request for the event file `name` of `folder`, read within
  // maxFileNumBytes(); nullptr when it cannot be read or holds no whole
  // record. An entry there that is not a file of the logger's own (a link,
  // a FIFO, a file with a second name, a file over the bound) is not read:
  // it is moved aside and named (I-COR000022), and `notOurs` is set. A
  // read that fails for now (an I/O error, no memory, too many open files)
  // is said with the file and the system's reason (I-COR000023) and sets
  // `unreadable`: the file is kept for a later send, never removed.
  std::shared_ptr<CLRPBLogRequest> logRequestFromFile(const os::HeldFolder& folder,
                                                      const std::string& name, int32_t logSource,
                                                      bool* notOurs = nullptr,
                                                      bool* unreadable = nullptr);
  void flushWriters();
  void updatePendingRequests();
  void sendLogsWithCompletionHandler(Completion completion);
  void sendNextPendingRequestWithCompletionHandler(Completion completion);
  // Any thread (hops to the queue).
  void scheduleNextSend();
  std::shared_ptr<FIRZovozuroRequest> nextPendingRequest();
  void reachabilityDidChange() override;

  os::BackgroundTaskIdentifier backgroundTaskId() const { return backgroundTaskId_.load(); }
  // Swaps the identifier in; a valid one swapped out is ended.
  void setBackgroundTaskId(os::BackgroundTaskIdentifier identifier);

  // ---- Fields ----------------------------------------------------------------------
  const os::dispatch::QueuePtr& queue() const { return queue_; }
  uint64_t sendDelayMillis() const { return sendDelayMillis_.load(); }
  void setSendDelayMillis(uint64_t millis) { sendDelayMillis_.store(millis); }
  int32_t uploadRetriesRemaining() const;
  void setUploadRetriesRemaining(int32_t retries);
  bool sendScheduled() const;
  void setSendScheduled(bool scheduled);
  std::vector<std::shared_ptr<FIRZovozuroRequest>> pendingRequests() const;
  std::string applicationBuild() const;
  void setApplicationBuild(std::string build);
  uint64_t maxRequestNumBytes() const { return maxRequestNumBytes_.load(); }
  // The most an event file is read to: far more than a file the writer
  // closes past maxRequestNumBytes() with one more event.
  uint64_t maxFileNumBytes() const { return maxRequestNumBytes() * 4 + (4u << 20); }
  void setMaxRequestNumBytes(uint64_t bytes) { maxRequestNumBytes_.store(bytes); }
  std::string serverURL() const;
  void setServerURL(std::string url);
  std::shared_ptr<GULNetwork> network() const;
  void setNetwork(std::shared_ptr<GULNetwork> network);
  std::string logDirectory() const;
  void setLogDirectory(std::string directory);
  std::string installIdentifier() const;
  void setInstallIdentifier(std::string identifier);
  std::string sessionCookie() const;
  void setSessionCookie(std::string cookie);
  int64_t fetcherCookieStorageMethod() const { return fetcherCookieStorageMethod_.load(); }
  void setFetcherCookieStorageMethod(int64_t method) { fetcherCookieStorageMethod_.store(method); }
  std::shared_ptr<FIRZovozuroLoggerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<FIRZovozuroLoggerDelegate> delegate);

  static constexpr uint64_t kDefaultSendDelayMillis = 900000;
  static constexpr int32_t kMaxUploadRetries = 6;
  static constexpr uint64_t kDefaultMaxRequestNumBytes = 0x100000;

 private:
  FIRZovozuroLogger();
  void appendEvent(const std::shared_ptr<CLRPBLogEvent>& event, int32_t logSource,
                   const std::string& account);
  void handleResponse(const std::shared_ptr<FIRZovozuroRequest>& request, long statusCode,
                      const os::ErrorPtr& error, Completion completion);
  void endPass(Completion& completion);
  static bool isMovedAsideName(const std::string& name);
  // Moves aside the entry `name` of `folder`, which is `kind` and not one
  // of the logger's own, in one line.
  static void setAside(const os::HeldFolder& folder, const std::string& name,
                       const std::string& kind, const char* what);
  // Removes the request's file once it is still the logger's own file.
  static void removeOwnFile(const FIRZovozuroRequest& request);
  // Runs `f` on the queue and waits, or runs it in place when already there.
  void onQueue(const std::function<void()>& f) const;

  os::dispatch::QueuePtr queue_;
  os::ObserverToken backgroundObserver_;

  // Queue-only state.
  std::map<std::string, std::shared_ptr<FIRZovozuroAccountData>> accounts_;
  int32_t uploadRetriesRemaining_ = kMaxUploadRetries;
  bool sendScheduled_ = false;

  std::atomic<uint64_t> sendDelayMillis_{kDefaultSendDelayMillis};
  std::atomic<uint64_t> maxRequestNumBytes_{kDefaultMaxRequestNumBytes};
  std::atomic<os::BackgroundTaskIdentifier> backgroundTaskId_{os::kInvalidBackgroundTask};
  std::atomic<int64_t> fetcherCookieStorageMethod_{0};

  mutable std::mutex pendingRequestsLock_;
  std::vector<std::shared_ptr<FIRZovozuroRequest>> pendingRequests_;

  mutable std::mutex fieldsLock_;  // the settings below
  std::string applicationBuild_ = "0";
  std::string serverURL_;
  std::shared_ptr<GULNetwork> network_;
  std::string logDirectory_;
  std::string installIdentifier_;
  std::string sessionCookie_;
  std::weak_ptr<FIRZovozuroLoggerDelegate> delegate_;
};
