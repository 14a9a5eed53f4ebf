// CLSNetworkClient: uploads report packages. This host has no transfers
// that outlive the process, so an upload either runs on a
// default-configuration session of the kit framework's network client, or,
// when it is urgent, is sent synchronously on the calling thread. Both are
// pinned to the kit's roots (unless the kit's debug flag is set, when the
// default trust check still verifies chain and host name).
//
// What a caller may rely on:
//  - Each upload is known by its task description, the package path
//    relative to the crash reporter's root; offering a package whose upload
//    is still under way starts nothing new (logged with debug).
//  - An upload holds its package (CLSReportClaim) from its start until its
//    end has been reported (so past the removal of a confirmed package): a
//    package another process holds is not sent here (logged with debug),
//    and one this process sends is not sent by another meanwhile.
//  - Asynchronous uploads: a retryable answer (5xx, 429, a dropped
//    connection) is tried again at most kMaxRetries times with the kit
//    framework's back-off, the first wait at least the server's
//    "Retry-After"; then the failure is reported. Each ends with exactly one
//    call of the owner's UploadFinished on the work queue: no error on
//    success; "CLSNetworkError" -2 for a package that cannot be read or is
//    not a file of the reporter's own (a link, a FIFO, a file another name
//    shares), reached through its folder held open and never followed.
//  - Urgent uploads (immediately): sent once, no retry, holding the calling
//    thread at most the request's timeout (the whole exchange, connection
//    included). The answer is judged as an asynchronous one's and reported
//    with UploadFinished on the calling thread before
//    startUploadRequest returns; a package that cannot be read (or is not
//    the reporter's own) is logged (with the path and the system's reason,
//    or what stands there) and reported to nobody.
//  - A request without a body file of its own is sent from the package
//    opened here, not from its path.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/net/URLSession.h"

class CLSFileManager;
class CLSReportClaim;
class FABCertificatePinner;
class FABNetworkClient;

class CLSNetworkClient : public std::enable_shared_from_this<CLSNetworkClient> {
 public:
  static constexpr uint64_t kMaxRetries = 10;
  // Told of each upload's end: the package's path, and the error (none on
  // success).
  using UploadFinished = std::function<void(const std::string& path, const os::ErrorPtr& error)>;

  CLSNetworkClient(os::dispatch::QueuePtr queue, std::shared_ptr<CLSFileManager> fileManager,
                   UploadFinished uploadFinished);
  ~CLSNetworkClient();

  // No transfers outlive the process here: always false.
  bool supportsBackgroundRequests() const { return false; }
  // Without background support the block runs at once.
  void attemptToReconnectBackgroundSessionWithCompletionBlock(const os::dispatch::Block& block);
  // Answers whether an asynchronous upload was started (its end is then
  // told once, through UploadFinished): false when the package's upload is
  // under way already, or another process holds the package. An urgent one
  // has ended when this returns; the answer is true.
  bool startUploadRequest(os::net::URLRequest request, const std::string& filePath,
                          bool immediately);

  std::string rootPath() const;
  std::optional<std::string> relativeTaskPathForAbsolutePath(const std::string& path) const;
  std::string absolutePathForRelativeTaskPath(const std::string& path) const;
  bool hasTaskMatchingDescription(const std::string& description) const;

  // The hold on the package at `path` of an upload whose end is being
  // told (from UploadFinished), handed to the caller: the upload's end no
  // longer lets go of it. Null when none is held.
  std::shared_ptr<CLSReportClaim> takeHold(const std::string& path);

  const std::shared_ptr<FABNetworkClient>& client();
  // The kit's pinned roots, read at first use.
  std::shared_ptr<FABCertificatePinner> certPinner();
  const os::dispatch::QueuePtr& operationQueue() const { return queue_; }

 private:
  bool startNewUploadRequest(os::net::URLRequest request, const std::string& filePath);
  void startImmediateUploadRequest(os::net::URLRequest request, const std::string& filePath);
  // One exchange, waited for; answers the verdict (none: confirmed).
  os::ErrorPtr sendSynchronousRequest(const os::net::URLRequest& request);
  // The request's body: its file when it has one, else the package at
  // `filePath`, opened through the reporter's folder held open (false and
  // `error` when it is not a file of the reporter's own or cannot be read).
  bool openBody(os::net::URLRequest& request, const std::string& filePath,
                os::ErrorPtr* error = nullptr);
  void finish(const std::string& path, const os::ErrorPtr& error);
  // Marks the upload of `description` under way and holds the package at
  // `path`; false (logged with debug) when it already is, or when another
  // process holds the package. None (a path outside the root) is never
  // marked, but its package is held all the same.
  bool claimTask(const std::optional<std::string>& description, const std::string& path);
  void releaseTask(const std::optional<std::string>& description, const std::string& path);

  os::dispatch::QueuePtr queue_;
  std::shared_ptr<CLSFileManager> fileManager_;
  UploadFinished uploadFinished_;
  std::shared_ptr<FABNetworkClient> client_;
  std::shared_ptr<FABCertificatePinner> certPinner_;
  mutable std::mutex mu_;
  std::set<std::string> tasks_;
  // The held packages, by path.
  std::map<std::string, std::shared_ptr<CLSReportClaim>> holds_;
};
