// CLSReportsController: carries one report from its directory to the
// server: into processing, symbolicated, packaged into prepared, its
// directory removed, and the package uploaded; it builds the upload request
// (reports URL of the app, client headers, multipart content headers).
//
// What a caller may rely on:
//  - The report directory is removed only once its package exists whole in
//    prepared; the package is removed only after an upload that succeeded.
//  - With data collection disabled nothing is moved or removed (answer
//    true); with packaging disabled the report stays in processing.
//  - An empty or missing package is not uploaded (answer false).
//  - At most kUploadsInFlight asynchronous uploads are under way at once;
//    a package offered beyond them waits its turn, kept by its path alone
//    (no descriptor, no request), and is started as one of them ends, in
//    the order offered. Such a package counts as started. A package waiting
//    or under way that is offered again is not sent a second time.
//  - An urgent upload has ended when submitPackageMultipartMimeAtPath
//    returns: a confirmed package is removed by then, and the removal
//    synced; a failed one is kept, as an asynchronous failure keeps it.
//  - A report that cannot be packaged is named on the console with its
//    folder and the reason (the file and the system's text).
//  - A report whose folder cannot be listed now, or one of whose own files
//    cannot be read now (too many open files, no memory, an I/O error), is
//    neither sent nor removed: it is named in one console line with the
//    reason and waits, its files as they are, for a later launch. Only a
//    folder listed whole without a record of the report's own is taken for
//    one emptied once it was sent.
//  - A package the service confirmed is never left under a name a later
//    launch sends: it leaves that name for its removal name before it is
//    removed (CLSFileManager::removeSentPackage), and waits under it for a
//    later start when its removal fails. One whose rename fails for now is
//    kept held and not sent again, and its removal is tried again once a
//    second while the launch lasts. Each line names the package and the
//    system's reason.
//  - The crash event goes to the measurement engine only for crash reports
//    whose upload started.
//  - A report is worked on through its folder held open (its claim): when
//    the report's path no longer names that folder (swapped for a link,
//    say), what stands there is named in one console line, never moved,
//    entered or removed; the report is still symbolicated, packaged and
//    sent from the folder held, whose own files are then removed through
//    it.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "crash/CLSSettings.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/net/URLSession.h"

class CLSFileManager;
class CLSInternalReport;
class CLSNetworkClient;
class CLSReportClaim;

// What the controller asks of its owner, and tells it. An empty answer is
// the default: empty settings, no API key, no bundle identifier.
struct CLSReportsControllerDelegate {
  std::function<CLSSettings()> settings;
  std::function<std::optional<std::string>()> APIKey;
  std::function<std::string()> bundleIdentifier;
  // A package's upload ended: no error when it was confirmed (and removed).
  std::function<void(const std::string& path, const os::ErrorPtr& error)>
      didCompletePackageSubmission;
};

class CLSReportsController : public std::enable_shared_from_this<CLSReportsController> {
 public:
  // Asynchronous uploads under way at once.
  static constexpr size_t kUploadsInFlight = 4;

  CLSReportsController(os::dispatch::QueuePtr queue, CLSReportsControllerDelegate delegate,
                       std::shared_ptr<CLSNetworkClient> client,
                       std::shared_ptr<CLSFileManager> fileManager);

  CLSSettings settings() const;
  std::optional<std::string> APIKey() const;
  std::string appBundleIdentifier() const;
  std::string reportEndpoint() const { return settings().reportsEndpoint(); }
  std::string reportURL() const;
  bool submissionEnabled() const { return settings().shouldSubmitReports(); }
  bool packagingEnabled() const { return settings().shouldPackageReports(); }
  static std::string localeIdentifier();

  os::net::URLRequest mutableRequestWithURL(const std::string& url, double timeout) const;
  // A request to the report service's host with the headers every request
  // of the crash reporter carries (the beta check's too).
  static os::net::URLRequest requestWithKitHeaders(const std::string& url, double timeout,
                                                   const std::string& apiKey);
  bool fillInRequest(os::net::URLRequest& request, const std::string& path) const;

  bool prepareAndSubmitReport(const std::shared_ptr<CLSInternalReport>& report, bool asUrgent,
                              bool withProcessing);
  bool uploadPackagedReportAtPath(const std::string& path, bool asUrgent);
  bool submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously);
  void reportUploadAtPathCompletedWithError(const std::string& path, const os::ErrorPtr& error);
  bool cleanUpSubmittedReportAtPath(const std::string& path);
  // Removes the report's folder: as the file manager removes an item while
  // its path names the folder held, else only the report's own files,
  // through the folder held (what stands at the path is named and left).
  bool removeReport(const std::shared_ptr<CLSInternalReport>& report);

  const os::dispatch::QueuePtr& operationQueue() const { return queue_; }
  const std::shared_ptr<CLSNetworkClient>& networkClient() const { return client_; }

 private:
  bool prepareAndSubmitReportInActivity(const std::shared_ptr<CLSInternalReport>& report,
                                        bool asUrgent, bool withProcessing);
  // Starts the waiting packages' uploads while fewer than kUploadsInFlight
  // are under way.
  void startWaitingUploads();
  // Tries again, in a second, the removal of the confirmed packages that
  // still have their names.
  void retrySentPackageRemovals();

  os::dispatch::QueuePtr queue_;
  CLSReportsControllerDelegate delegate_;
  std::shared_ptr<CLSNetworkClient> client_;
  std::shared_ptr<CLSFileManager> fileManager_;
  std::mutex mu_;
  // The packages whose asynchronous uploads are under way, and those that
  // wait for their turn (in the order offered), by path.
  std::set<std::string> inFlight_;
  std::deque<std::string> waiting_;
  std::set<std::string> waitingPaths_;
  // Confirmed packages still under their names, each held (its upload's
  // hold) until its removal is done; never sent again.
  std::map<std::string, std::shared_ptr<CLSReportClaim>> sentNotRemoved_;
};
