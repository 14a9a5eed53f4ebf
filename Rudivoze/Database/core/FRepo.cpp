/*
 * Keeps the local state of one database in step with its server: user writes, listeners,
 * on-disconnect writes and transactions enter here, and server pushes come back through the
 * connection's delegate calls. A write gets an id, is stored if there is a disk cache, is applied
 * to serverSyncTree_ for an immediate local view, and is sent; the reply then acknowledges or
 * reverts it by that id. The sync trees turn changes into events, which raise() hands to
 * eventRaiser_. Data under ".info" lives in a separate tree fed by updateInfo. deferredInit must
 * run on the worker queue before other work, because it creates both trees.
 */
#include "Rudivoze/Database/core/FRepo.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/core/FSparseSnapshotTree.h"
#include "Rudivoze/Database/core/FTree.h"
#include "Rudivoze/Database/core/FLateCache.h"
#include "Rudivoze/Database/persistence/FCachePolicy.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FServerValues.h"
#include "Rudivoze/Database/snapshot/FSnapshotHolder.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "Rudivoze/Database/sync/FEventRaiser.h"
#include "Rudivoze/Database/sync/FSyncTree.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Application.h"
#include "os/foundation/JSON.h"

namespace {

// Compared with a transaction's retryCount, which goes up by one at each send. A transaction is
// therefore sent at most 25 times: when the 25th reply is stale, the rerun finds 25 >= 25 and
// aborts it with "maxretry".
constexpr int kTransactionMaxRetries = 25;

// Both listen and unlisten build their key here, so the connection gets the same path, parameters
// and index definition for a query when it stops as when it started.
FListenQuery repoListenSpec(const FQuerySpecPtr& query) {
  return FListenQuery{query->path(), query->params()->wireProtocolParams(),
                      query->index()->queryDefinition()};
}

// Looks at the first piece of the path only: ".info/connected" is an info path, "a/.info" is not.
// The root has no first piece, so getFront gives null and the answer is false.
bool repoIsInfoPath(const FPath& path) {
  const std::string* front = path.getFront();
  return front && *front == ".info";
}

// Server data with what cannot be stored taken out: entries with bad keys,
// non-finite numbers, and containers left empty by that. Nullopt when the
// value itself cannot be stored.
std::optional<os::Value> repoSanitizedServerValue(const os::Value& value, bool* dropped) {
  // Integers are finite by nature, so the test is needed for floating-point values only; NaN and
  // both infinities are refused.
  if (value.isNumber() && !value.isInteger() && !std::isfinite(value.asDouble())) {
    *dropped = true;
    return std::nullopt;
  }
  if (value.isDictionary()) {
    os::Dictionary out;
    for (const auto& [key, child] : *value.getDictionary()) {
      // The three names let through start with a dot and carry meaning in the data format, so the
      // test for ordinary keys must not be applied to them.
      if (key != ".priority" && key != ".value" && key != ".sv" &&
          !FValueValidation::isValidKey(key)) {
        *dropped = true;
        continue;
      }
      std::optional<os::Value> clean = repoSanitizedServerValue(child, dropped);
      if (clean) out[key] = std::move(*clean);
    }
    // A dictionary that lost its entries comes back as an empty dictionary, not as nullopt. Only a
    // number that is not finite yields nullopt, and the container above then leaves it out.
    return os::Value(std::move(out));
  }
  if (value.isArray()) {
    os::Array out;
    for (const os::Value& child : *value.getArray()) {
      std::optional<os::Value> clean = repoSanitizedServerValue(child, dropped);
      // A refused element becomes a null value instead of being removed, because the position in
      // an array is its key. [1, NaN, 3] turns into [1, null, 3], so 3 stays at index 2.
      out.push_back(clean ? std::move(*clean) : os::Value());
    }
    return os::Value(std::move(out));
  }
  return value;
}

}  // namespace

// --- construction ------------------------------------------------------------------------

std::shared_ptr<FRepo> FRepo::create(std::shared_ptr<FRepoInfo> repoInfo,
                                     std::shared_ptr<FIRDatabaseConfig> config,
                                     std::weak_ptr<FRepoOwner> database) {
  std::shared_ptr<FRepo> repo(
      new FRepo(std::move(repoInfo), std::move(config), std::move(database)));
  // The queued job holds a weak pointer, so a repo released before its turn is not kept alive, and
  // its initialization is skipped.
  std::weak_ptr<FRepo> weak = repo;
  FRepoManager::workerQueue()->async([weak] {
    if (auto self = weak.lock()) self->deferredInit();
  });
  return repo;
}

// Runs on the caller's thread and before a shared_ptr owns the object, so weak_from_this is of no
// use yet. Whatever needs it, or reads from disk, waits for deferredInit. The clock starts with
// offset 0.0 and is replaced once the server reports a difference.
FRepo::FRepo(std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<FIRDatabaseConfig> config,
             std::weak_ptr<FRepoOwner> database)
    : repoInfo_(std::move(repoInfo)),
      config_(std::move(config)),
      database_(std::move(database)),
      serverClock_(std::make_shared<FOffsetClock>(FSystemClock::clock(), 0.0)) {
  connection_ = FPersistentConnection::create(repoInfo_, FRepoManager::workerQueue(), config_);
  os::dispatch::QueuePtr callbackQueue = config_->callbackQueue();
  // Events and completion callbacks go to the main queue unless the configuration names another
  // one; the repo's own work stays on the worker queue.
  if (!callbackQueue) callbackQueue = os::dispatch::Queue::main();
  eventRaiser_ = std::make_shared<FEventRaiser>(callbackQueue);
  infoData_ = std::make_unique<FSnapshotHolder>();
  onDisconnect_ = std::make_unique<FSparseSnapshotTree>();
  transactionQueueTree_ = std::make_unique<FTree<TransactionQueue>>();
}

FRepo::~FRepo() {
  // The observer is registered in deferredInit, so it is still unset in a repo destroyed before
  // that ran.
  if (backgroundObserver_)
    os::NotificationCenter::defaultCenter().removeObserver(backgroundObserver_);
}

void FRepo::setupNotifications() {
  FFDebug("I-RDB038015", "Registering for background notification.");
  std::weak_ptr<FRepo> weak = weak_from_this();
  backgroundObserver_ = os::NotificationCenter::defaultCenter().addObserver(
      os::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
      [weak](const os::Notification&) {
        if (auto self = weak.lock()) self->didEnterBackground();
      });
}

// Asks the system for extra time, then queues a job on the worker queue whose turn marks the end
// of the work queued before it. Without persistence there is nothing to get onto the disk, so no
// background task is begun.
void FRepo::didEnterBackground() {
  if (!config_->persistenceEnabled()) return;
  FFDebug("I-RDB038017", "Entering background.  Starting background task to finish work.");
  auto application = os::Application::sharedApplication();
  // Shared by the expiration handler and the worker job. Whichever comes first takes the
  // identifier with exchange and leaves the invalid one, so the identifier is handed out only once
  // and the task is not ended twice under it.
  auto task =
      std::make_shared<std::atomic<os::BackgroundTaskIdentifier>>(os::kInvalidBackgroundTask);
  std::weak_ptr<os::Application> weakApplication = application;
  task->store(application->beginBackgroundTask("RudivozeWorker", [weakApplication, task] {
    if (auto app = weakApplication.lock())
      app->endBackgroundTask(task->exchange(os::kInvalidBackgroundTask));
  }));
  const double start = os::dispatch::uptime();
  FRepoManager::workerQueue()->async([weakApplication, task, start] {
    FFDebug("I-RDB038018", "Background task completed.  Queue time: %f",
            os::dispatch::uptime() - start);
    const auto id = task->exchange(os::kInvalidBackgroundTask);
    if (auto app = weakApplication.lock(); app && id != os::kInvalidBackgroundTask)
      app->endBackgroundTask(id);
  });
}

// The order of the steps matters. The cache is opened first because serverSyncTree_ receives
// persistenceManager_ when it is built; restoreWrites needs that tree; and updateInfo raises
// events only if infoSyncTree_ exists. The lambdas stored in the connection, the token provider
// and the trees hold the repo weakly, since the repo owns or outlives its use of them and a strong
// pointer would form a cycle.
void FRepo::deferredInit() {
  std::weak_ptr<FRepo> weak = weak_from_this();
  if (config_->authTokenProvider()) {
    config_->authTokenProvider()->listenForTokenChanges(
        [weak](const std::optional<std::string>& token) {
          if (auto self = weak.lock()) self->connection_->refreshAuthToken(token);
        });
  }
  // Set before open, so that the connection has somewhere to report its first state change.
  connection_->setDelegate(weak);
  connection_->open();
  dataUpdateCount_ = 0;
  rangeMergeUpdateCount_ = 0;

  // The writes the cache holds, read with its open: a cache whose writes
  // cannot all be read is not used (none of them is sent out of order).
  std::vector<FWriteRecordPtr> restored;
  if (config_->persistenceEnabled()) {
    // A cache that cannot be opened (a full disk, a lock held elsewhere, a
    // folder that cannot be made) leaves this process without one; what it
    // holds stays for a later start.
    const std::shared_ptr<FStorageEngine> forced = config_->forceStorageEngine();
    const std::string session = config_->sessionIdentifier();
    const std::string host = repoInfo_->host();
    const std::string ns = repoInfo_->getNamespace();
    // Captures plain copies instead of the repo, because FLateCache may keep this function and
    // call it again long after deferredInit has returned. An engine forced by the configuration is
    // handed out as it is, with no folder and no migration.
    FLateCache::Open openEngine = [forced, session, host, ns]() -> std::shared_ptr<FStorageEngine> {
      if (forced) return forced;
      // A folder per session holding a folder per database location; the
      // pending writes of the old single-file cache move into it once.
      auto made = FLevelDBStorageEngine::engineForSession(session, host + "_" + ns);
      if (made) made->runLegacyMigration(host, ns);
      return made;
    };
    // Declared outside the try block so that the handler can still close an engine that opened but
    // whose writes could not be read. If opening gives null without an exception,
    // persistenceManager_ stays null and the repo runs without a disk cache.
    std::shared_ptr<FStorageEngine> engine;
    try {
      engine = openEngine();
      if (engine) {
        persistenceManager_ = std::make_shared<FPersistenceManager>(
            engine, std::make_shared<FLRUCachePolicy>(config_->persistenceCacheSizeBytes()));
        restored = persistenceManager_->userWrites();
      }
    } catch (const std::exception& e) {
      // Leaves no half-open state: the manager goes, the engine is closed unless it was supplied
      // by the configuration, and the partly read writes are forgotten. Only the "closed for now"
      // failure leads to a later attempt through lateCache_; other failures leave this launch
      // without a cache.
      persistenceManager_.reset();
      if (engine && !forced) engine->close();
      restored.clear();
      const auto* failure = dynamic_cast<const os::Exception*>(&e);
      if (!forced && failure && failure->name() == kCacheClosedForNowException) {
        // Nothing in it was touched: it is opened later, and this launch's
        // writes are stored there then.
        FFWarn("I-RDB038029",
               "Could not open the disk cache for now (%s): running without it until it opens, "
               "tried again at each write and every second while writes wait; until then the "
               "writes of this launch live in memory only, and are lost if the app ends first",
               failure->reason().c_str());
        lateCache_ = std::make_shared<FLateCache>(openEngine, FRepoManager::workerQueue());
      } else {
        FFLog("I-RDB038027", "Could not open the disk cache, running without it: %s", e.what());
      }
    }
  }

  FListenProvider infoProvider;
  // Info data is local, so a listen is answered at once from infoData_ and not from the network.
  // If nothing is known yet at that path, no event and no completion is produced; a later
  // updateInfo applies the value to the same tree.
  infoProvider.startListening = [weak](const FQuerySpecPtr& query, std::optional<int64_t>,
                                       const std::shared_ptr<FSyncTreeHash>&,
                                       const FListenCompletion& onComplete) {
    std::vector<FEventPtr> events;
    auto self = weak.lock();
    if (!self) return events;
    FNodePtr node = self->infoData_->getNode(*query->path());
    if (node->isEmpty()) return events;
    events = self->infoSyncTree_->applyServerOverwriteAtPath(query->path(), node);
    // The completion is a sync-tree call: it runs on the worker queue, after
    // the events above.
    FRepoManager::workerQueue()->async([weak, onComplete] {
      if (auto repo = weak.lock()) repo->raise(onComplete("ok"));
    });
    return events;
  };
  infoProvider.stopListening = [](const FQuerySpecPtr&, std::optional<int64_t>) {};
  infoSyncTree_ = std::make_shared<FSyncTree>(std::move(infoProvider));

  FListenProvider serverProvider;
  // Returns no events of its own: the data arrives later through onDataUpdate or onRangeMerge, and
  // the completion's events are raised when the connection reports a status. The tag, when
  // present, is what later pushes carry to name this query.
  serverProvider.startListening = [weak](const FQuerySpecPtr& query, std::optional<int64_t> tag,
                                         const std::shared_ptr<FSyncTreeHash>& hash,
                                         const FListenCompletion& onComplete) {
    auto self = weak.lock();
    if (!self) return std::vector<FEventPtr>{};
    self->connection_->listen(repoListenSpec(query), tag, hash,
                              [weak, onComplete](const std::string& status) {
                                auto repo = weak.lock();
                                if (!repo) return;
                                repo->raise(onComplete(status));
                              });
    return std::vector<FEventPtr>{};
  };
  serverProvider.stopListening = [weak](const FQuerySpecPtr& query, std::optional<int64_t> tag) {
    if (auto self = weak.lock()) self->connection_->unlisten(repoListenSpec(query), tag);
  };
  serverSyncTree_ = std::make_shared<FSyncTree>(persistenceManager_, std::move(serverProvider));

  restoreWrites(restored);
  updateInfo("connected", false);
  setupNotifications();
}

// Replays the stored writes into the tree and onto the connection, without saving them again. The
// ids must rise strictly: with 4, 7, 7, 9 the second 7 is skipped and the counter ends at 10. If
// the cache reports 12 as its lowest unused id, the final max lifts the counter to 12, so no new
// write shares an id with one still on disk.
void FRepo::restoreWrites(const std::vector<FWriteRecordPtr>& writes) {
  if (!persistenceManager_) return;
  // Generated once for the whole batch, so that deferred values such as timestamps resolve alike
  // in each restored write.
  os::Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  int64_t lastWriteId = INT64_MIN;
  std::weak_ptr<FRepo> weak = weak_from_this();
  for (const FWriteRecordPtr& write : writes) {
    const int64_t writeId = write->writeId();
    if (writeId <= lastWriteId) {
      // Two writes under one id cannot both be acknowledged; the cache
      // answers each id once, so only another storage engine gets here.
      FFLog("I-RDB038028", "Restored writes were not in order! Skipping write %ld",
            static_cast<long>(writeId));
      continue;
    }
    lastWriteId = writeId;
    // Moved on before the write is tried, because a write that is refused below stays on disk and
    // its id must not be given out again.
    writeIdCounter_ = writeId + 1;
    const FPathPtr path = write->path();
    FStatusCallback callback = [weak, writeId, path](const std::string& status,
                                                     const std::optional<std::string>&) {
      auto self = weak.lock();
      if (!self) return;
      self->warnIfWriteFailed(path, status, "Persisted write");
      self->ackWrite(writeId, path, status);
    };
    // Applied before it is sent: a write from the disk that the sync
    // engine refuses is not sent (it stays on disk, and in the log).
    try {
      if (write->isOverwrite()) {
        FFDebug("I-RDB038001", "Restoring overwrite with id %ld", static_cast<long>(writeId));
        // The resolved form goes into the local tree, while the write is sent in its unresolved
        // form so that the server fills in its own values.
        FNodePtr resolved =
            FServerValues::resolveDeferredValueSnapshot(write->overwrite(), serverValues);
        // The returned events are not raised: addEventRegistration accepts nothing until
        // serverSyncTree_ exists, so there are no listeners at this moment.
        serverSyncTree_->applyUserOverwriteAtPath(path, resolved, writeId, true);
        connection_->putData(write->overwrite()->valForExport(true), path->toString(), std::nullopt,
                             callback);
      } else {
        FFDebug("I-RDB038002", "Restoring merge with id %ld", static_cast<long>(writeId));
        FCompoundWritePtr resolved =
            FServerValues::resolveDeferredValueCompoundWrite(write->merge(), serverValues);
        serverSyncTree_->applyUserMergeAtPath(path, resolved, writeId);
        connection_->mergeData(os::Value(write->merge()->valForExport(true)), path->toString(),
                               callback);
      }
    } catch (const std::exception& e) {
      FFLog("I-RDB038028", "Skipping restored write %ld that cannot be applied: %s",
            static_cast<long>(writeId), e.what());
      // Takes back whatever part of the write may have reached the tree before the exception. The
      // third argument is false here and true in ackWrite, which is how the stored copy is left
      // alone. If the tree does not know the id, the second exception is swallowed and the loop
      // goes on with the next write.
      try {
        serverSyncTree_->ackUserWriteWithWriteId(writeId, true, false, *serverClock());
      } catch (const std::exception&) {
      }
    }
  }
  // Acknowledged writes the cache could not remove yet keep their ids.
  writeIdCounter_ = std::max(writeIdCounter_, persistenceManager_->lowestUnusedWriteId());
}

std::string FRepo::name() const {
  return repoInfo_->getNamespace();
}
std::string FRepo::description() const {
  return repoInfo_->description();
}

// Returns a copy of the pointer made under the lock, so a caller goes on using its clock while
// updateInfo puts another one in place. Clocks are replaced, not changed.
std::shared_ptr<const FClock> FRepo::serverClock() const {
  std::lock_guard<std::mutex> lock(clockMutex_);
  return serverClock_;
}

double FRepo::serverTime() const {
  return serverClock()->currentTime();
}

void FRepo::raise(const std::vector<FEventPtr>& events) const {
  if (!events.empty()) eventRaiser_->raiseEvents(events);
}

// --- user writes -------------------------------------------------------------------------

void FRepo::set(const FPathPtr& path, const FNodePtr& node, FRepoWriteCallback onComplete) {
  // The exported value still contains deferred server values. It is this raw form that is stored
  // and sent, while `resolved` is an estimate used for the local view only.
  os::Value value = node->valForExport(true);
  if (FFIsLoggingEnabled(1))
    FFDebug("I-RDB038003", "Setting: %s with %s pri: %s", path->toString().c_str(),
            os::JSON::write(value).c_str(), os::JSON::write(node->getPriority()->val()).c_str());
  os::Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  FNodePtr resolved = FServerValues::resolveDeferredValueSnapshot(node, serverValues);
  // One id links the stored copy, the entry in the sync tree and the reply. The write is stored
  // and applied before it is sent, so that ackWrite finds it when the answer comes.
  const int64_t writeId = nextWriteId();
  if (persistenceManager_)
    noteWriteStored(persistenceManager_->saveUserOverwrite(node, *path, writeId), writeId, path);
  else if (lateCache_)
    lateCache_->saveOverwrite(node, path, writeId);
  raise(serverSyncTree_->applyUserOverwriteAtPath(path, resolved, writeId, true));
  std::weak_ptr<FRepo> weak = weak_from_this();
  connection_->putData(value, path->toString(), std::nullopt,
                       [weak, path, writeId, onComplete](const std::string& status,
                                                         const std::optional<std::string>& reason) {
                         auto self = weak.lock();
                         if (!self) return;
                         // The order inside the reply is deliberate: acknowledging first raises
                         // the events for the corrected data, and the user's callback is queued
                         // after them.
                         self->warnIfWriteFailed(path, status, "setValue: or removeValue:");
                         self->ackWrite(writeId, path, status);
                         self->callOnComplete(onComplete, status, reason, path);
                       });
  // A plain set overrides transactions at, above or below the path, so they are aborted. The abort
  // returns the topmost queue's path as it was before, and the rerun starts there to recompute the
  // transactions that are left.
  FPathPtr affected = abortTransactionsAtPath(path, "set");
  rerunTransactionsForPath(affected);
}

void FRepo::update(const FPathPtr& path, const FCompoundWritePtr& nodes,
                   FRepoWriteCallback onComplete) {
  os::Dictionary values = nodes->valForExport(true);
  if (FFIsLoggingEnabled(1))
    FFDebug("I-RDB038004", "Updating: %s with %s", path->toString().c_str(),
            os::JSON::write(os::Value(values)).c_str());
  os::Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  FCompoundWritePtr resolved =
      FServerValues::resolveDeferredValueCompoundWrite(nodes, serverValues);
  // Tested before an id is taken or anything is stored, so an empty update leaves no trace. Its
  // callback still reports success, through the event raiser and not from inside this call.
  if (resolved->isEmpty()) {
    FFDebug("I-RDB038006", "update called with empty data. Doing nothing");
    callOnComplete(onComplete, "ok", std::nullopt, path);
    return;
  }
  const int64_t writeId = nextWriteId();
  if (persistenceManager_)
    noteWriteStored(persistenceManager_->saveUserMerge(*nodes, *path, writeId), writeId, path);
  else if (lateCache_)
    lateCache_->saveMerge(nodes, path, writeId);
  raise(serverSyncTree_->applyUserMergeAtPath(path, resolved, writeId));
  std::weak_ptr<FRepo> weak = weak_from_this();
  connection_->mergeData(os::Value(values), path->toString(),
                         [weak, path, writeId, onComplete](
                             const std::string& status, const std::optional<std::string>& reason) {
                           auto self = weak.lock();
                           if (!self) return;
                           self->warnIfWriteFailed(path, status, "updateChildValues:");
                           self->ackWrite(writeId, path, status);
                           self->callOnComplete(onComplete, status, reason, path);
                         });
  // Aborts per written child and not at the common path. An update at "/a" that writes "b" and
  // "c/d" aborts transactions touching "/a/b" and "/a/c/d"; one at "/a/e" goes on, while one at
  // "/a" itself covers the children and is aborted.
  nodes->enumerateWrites([&](const FPathPtr& childPath, const FNodePtr&, bool*) {
    FPathPtr pathToAbort = path->child(*childPath);
    FFDebug("I-RDB038005", "Cancelling transactions at path: %s", pathToAbort->toString().c_str());
    rerunTransactionsForPath(abortTransactionsAtPath(pathToAbort, "set"));
  });
}

// Ends a write in the late cache and the sync tree. Any status but "ok" makes the tree revert it,
// so the local view falls back to what lies beneath. "write_canceled" returns at once, because
// purgeOutstandingWrites has already emptied both places.
void FRepo::ackWrite(int64_t writeId, const FPathPtr& path, const std::string& status) {
  if (status == "write_canceled") return;
  // The sync tree removes it from the cache it was made with; one opened
  // since holds it apart.
  if (lateCache_) lateCache_->removeWrite(writeId);
  auto events =
      serverSyncTree_->ackUserWriteWithWriteId(writeId, status != "ok", true, *serverClock());
  // Events mean that visible data changed, so transactions that read it are recomputed first and
  // the events of this acknowledgement are raised after that. Without events the inputs are the
  // same and no rerun is needed.
  if (!events.empty()) rerunTransactionsForPath(path);
  raise(events);
}

// Reports a run of failed saves in two lines at most. If writes 12, 13 and 14 fail and 15 is
// stored, the first line appears at 12 and the summary "3 writes (ids 12 to 14)" at 15.
// Transactions draw ids from the same counter without being saved, so the range can span more ids
// than the count says.
void FRepo::noteWriteStored(bool stored, int64_t writeId, const FPathPtr& path) {
  if (stored) {
    endUnstoredWrites(false);
    return;
  }
  if (unstoredWrites_++ == 0) {
    firstUnstored_ = writeId;
    FFWarn("I-RDB038026",
           "Write %ld at %s could not be stored on disk yet: it is kept in memory and sent, and "
           "lost if the app ends before the server or the disk takes it; the writes that follow "
           "it and cannot be stored either are counted in one line",
           static_cast<long>(writeId), path->toString().c_str());
  }
  lastUnstored_ = writeId;
}

void FRepo::endUnstoredWrites(bool closing) {
  // A single failure was already logged in full when it happened; a summary is written from two
  // on. The count is reset in either case, so the next failure starts a new run.
  if (unstoredWrites_ > 1) {
    FFWarn("I-RDB038026",
           "%lu writes (ids %ld to %ld) could not be stored on disk when they were made: each is "
           "kept in memory and sent, and stored once the disk takes writes again; one that "
           "neither the server nor the disk took is lost if the app ends first%s",
           unstoredWrites_, static_cast<long>(firstUnstored_), static_cast<long>(lastUnstored_),
           closing ? "; the disk cache closes now" : "; the disk takes writes again now");
  }
  unstoredWrites_ = 0;
}

void FRepo::warnIfWriteFailed(const FPathPtr& path, const std::string& status,
                              const std::string& message) const {
  // A canceled write was withdrawn on this side and is not a refusal by the server, so it is not
  // logged as a failure.
  if (status != "ok" && status != "write_canceled")
    FFWarn("I-RDB038012", "%s at %s failed: %s", message.c_str(), path->toString().c_str(),
           status.c_str());
}

void FRepo::callOnComplete(const FRepoWriteCallback& onComplete, const std::string& status,
                           const std::optional<std::string>& reason, const FPathPtr& path) const {
  if (!onComplete) return;
  // The error is built now, and the callback runs through the event raiser, on the callback queue
  // and not on the worker queue. A null error stands for success.
  os::ErrorPtr error = status == "ok" ? nullptr : FUtilities::errorForStatus(status, reason);
  eventRaiser_->raiseCallback([onComplete, error, path] { onComplete(error, path); });
}

// --- on-disconnect -------------------------------------------------------------------------

void FRepo::onDisconnectSet(const FPathPtr& path, const FNodePtr& node,
                            FRepoWriteCallback onComplete) {
  // The node is remembered only after the server accepted it, so onDisconnect_ mirrors what the
  // server will carry out. It is kept unresolved, because its deferred values must be worked out
  // at the moment of the disconnect and not now.
  std::weak_ptr<FRepo> weak = weak_from_this();
  connection_->onDisconnectPutData(
      node->valForExport(true), path,
      [weak, path, node, onComplete](const std::string& status,
                                     const std::optional<std::string>& reason) {
        auto self = weak.lock();
        if (!self) return;
        if (status == "ok")
          self->onDisconnect_->rememberData(node, *path);
        else
          FFWarn("I-RDB038008",
                 "onDisconnectSetValue: or onDisconnectRemoveValue: at %s failed: %s",
                 path->toString().c_str(), status.c_str());
        self->callOnComplete(onComplete, status, reason, path);
      });
}

void FRepo::onDisconnectUpdate(const FPathPtr& path, const FCompoundWritePtr& nodes,
                               FRepoWriteCallback onComplete) {
  if (nodes->isEmpty()) {
    callOnComplete(onComplete, "ok", std::nullopt, path);
    return;
  }
  std::weak_ptr<FRepo> weak = weak_from_this();
  connection_->onDisconnectMergeData(
      os::Value(nodes->valForExport(true)), path,
      [weak, path, nodes, onComplete](const std::string& status,
                                      const std::optional<std::string>& reason) {
        auto self = weak.lock();
        if (!self) return;
        if (status == "ok") {
          // Each child write is remembered under its own full path, so a later set or cancel can
          // replace or forget one of them without touching its siblings.
          nodes->enumerateWrites([&](const FPathPtr& childPath, const FNodePtr& node, bool*) {
            self->onDisconnect_->rememberData(node, *path->child(*childPath));
          });
        } else {
          FFWarn("I-RDB038009", "onDisconnectUpdateChildValues: at %s failed %s",
                 path->toString().c_str(), status.c_str());
        }
        self->callOnComplete(onComplete, status, reason, path);
      });
}

void FRepo::onDisconnectCancel(const FPathPtr& path, FRepoWriteCallback onComplete) {
  std::weak_ptr<FRepo> weak = weak_from_this();
  connection_->onDisconnectCancelPath(
      path, [weak, path, onComplete](const std::string& status,
                                     const std::optional<std::string>& reason) {
        auto self = weak.lock();
        if (!self) return;
        // Forgotten only when the server confirms. After a failed cancel the server still holds
        // the operation, and the local copy has to go on matching it.
        if (status == "ok")
          self->onDisconnect_->forgetPath(*path);
        else
          FFDebug("I-RDB038007", "cancelDisconnectOperations: at %s failed: %s",
                  path->toString().c_str(), status.c_str());
        self->callOnComplete(onComplete, status, reason, path);
      });
}

// Imitates locally what the server does once it sees the connection drop. The values enter as
// server data and not as user writes, since the server performs them: there is no write id, and no
// acknowledgement is awaited.
void FRepo::runOnDisconnectEvents() {
  FFDebug("I-RDB038019", "Running onDisconnectEvents");
  os::Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  std::unique_ptr<FSparseSnapshotTree> resolved = onDisconnect_->resolved(serverValues);
  std::vector<FEventPtr> events;
  resolved->forEachTreeAtPath(FPath::empty(), [&](const FPathPtr& path, const FNodePtr& node) {
    auto more = serverSyncTree_->applyServerOverwriteAtPath(path, node);
    events.insert(events.end(), more.begin(), more.end());
    // These values count as sets by somebody else, so transactions they touch are aborted exactly
    // as in set().
    rerunTransactionsForPath(abortTransactionsAtPath(path, "set"));
  });
  // On-disconnect operations fire once. The store is replaced before the collected events go out,
  // so a second disconnect does not apply the same values again.
  onDisconnect_ = std::make_unique<FSparseSnapshotTree>();
  raise(events);
}

// --- listeners ---------------------------------------------------------------------------------

void FRepo::addEventRegistration(const FEventRegistrationPtr& registration,
                                 const FQuerySpecPtr& query) {
  // Before deferredInit has built the trees, the registration is ignored. After that the path
  // alone picks the tree, and removeEventRegistration applies the same test, so a registration is
  // looked for where it was added.
  if (!serverSyncTree_) return;
  FSyncTree& tree = repoIsInfoPath(*query->path()) ? *infoSyncTree_ : *serverSyncTree_;
  raise(tree.addEventRegistration(registration, query));
}

void FRepo::removeEventRegistration(const FEventRegistrationPtr& registration,
                                    const FQuerySpecPtr& query) {
  if (!serverSyncTree_) return;
  FFDebug("I-RDB038011", "Removing event registration with hande: %lu",
          static_cast<unsigned long>(registration ? registration->handle() : 0));
  FSyncTree& tree = repoIsInfoPath(*query->path()) ? *infoSyncTree_ : *serverSyncTree_;
  raise(tree.removeEventRegistration(registration, query, nullptr));
}

void FRepo::keepQuerySynced(const FQuerySpecPtr& query, bool synced) {
  if (serverSyncTree_) serverSyncTree_->keepQuerySynced(query, synced);
}

// --- connection control ------------------------------------------------------------------------

void FRepo::interrupt() {
  connection_->interruptForReason(FPersistentConnection::kInterruptReasonRepoInterrupt);
}

void FRepo::resume() {
  connection_->resumeForReason(FPersistentConnection::kInterruptReasonRepoInterrupt);
}

// The connection is interrupted first, so that no more traffic is started, and the summary of
// unstored writes is logged while the caches are still open. The caches are closed last.
void FRepo::dispose() {
  interrupt();
  endUnstoredWrites(true);
  if (persistenceManager_) persistenceManager_->close();
  if (lateCache_) lateCache_->close();
  disposed_ = true;
}

// The writes leave the tree before the transactions are aborted. The reason "write_canceled" tells
// the abort code not to revert ids that are already gone; with "set" it would acknowledge each of
// them a second time. The connection then drops what it still had to send.
void FRepo::purgeOutstandingWrites() {
  FFDebug("I-RDB038010", "Purging outstanding writes");
  raise(serverSyncTree_->removeAllWrites());
  if (lateCache_) lateCache_->removeAllWrites();
  abortTransactionsAtPath(FPath::empty(), "write_canceled");
  connection_->purgeOutstandingWrites();
}

std::vector<FListenQuery> FRepo::dumpListens() const {
  return connection_->dumpListens();
}

// --- server pushes and ".info" -------------------------------------------------------------------

FNodePtr FRepo::nodeFromServerData(const os::Value& data, const std::string& pathString) const {
  std::vector<std::string_view> keys;
  return nodeFromServerData(data, pathString, keys);
}

FNodePtr FRepo::nodeFromServerData(const os::Value& data, const std::string& pathString,
                                   std::vector<std::string_view>& keys) const {
  // The depth counts from the pushed location; a conversion that raises
  // leaves its keys behind, so they are cut back.
  const size_t depth = keys.size();
  try {
    // The data is converted as it is first, so well-formed data pays for one pass. Only when that
    // raises is a cleaned copy made and converted. Null is returned if the value cannot be stored
    // even then, and the callers leave their present data unchanged.
    return FSnapshotUtilities::nodeFrom(data, os::Value(), "nodeFrom:priority:", int(depth), keys);
  } catch (const os::Exception& e) {
    keys.resize(depth);
    bool dropped = false;
    std::optional<os::Value> clean = repoSanitizedServerValue(data, &dropped);
    FFWarn("I-RDB038024", "Dropping server data at %s that cannot be stored: %s",
           pathString.c_str(), e.reason().c_str());
    if (!clean) return nullptr;
    try {
      return FSnapshotUtilities::nodeFrom(*clean, os::Value(), "nodeFrom:priority:", int(depth),
                                          keys);
    } catch (const os::Exception&) {
      keys.resize(depth);
      return nullptr;
    }
  }
}

// Converts a large push while giving its memory back piece by piece, so the message and the
// finished tree are not both held in full. `keys` has the keys from the pushed location down to
// here, and its size is the depth: levels 0 to 3 are taken apart, and from level 4 on the value is
// converted whole.
FNodePtr FRepo::nodeFromServerData(os::Value&& data, const std::string& pathString,
                                   std::vector<std::string_view>& keys) const {
  // Only plain objects are taken apart, and only near the top, where a large
  // push is wide; priorities, ".value" and deeper levels convert whole.
  constexpr size_t kTakenApartLevels = 4;
  os::Dictionary* members = data.getDictionary();
  // An object with an empty key or a key starting with a dot is not plain: its priority or value
  // applies to the node as a whole and cannot be split off child by child.
  bool plain = members && !members->empty() && keys.size() < kTakenApartLevels;
  for (auto it = members ? members->begin() : os::Dictionary::iterator();
       plain && it != members->end(); ++it)
    plain = !it->first.empty() && it->first[0] != '.';
  // The cast selects the overload that only reads. Without it the call could end up in this same
  // function again and not come to an end.
  if (!plain) return nodeFromServerData(static_cast<const os::Value&>(data), pathString, keys);
  std::vector<std::pair<std::string, FNodePtr>> children;
  children.reserve(members->size());
  while (!members->empty()) {
    // Each member leaves the message before its node is built, and its
    // value is freed right after.
    auto member = members->extract(members->begin());
    const std::string childPath = pathString + "/" + member.key();
    if (!FValueValidation::isValidKey(member.key())) {
      FFWarn("I-RDB038024", "Dropping server data at %s that cannot be stored: %s",
             childPath.c_str(), "the key is not valid");
      continue;
    }
    // `keys` stores a view of the member's key and not a copy, so the entry must be popped before
    // the key is moved into `children` below; otherwise the view would point at a moved-from
    // string.
    keys.push_back(member.key());
    FNodePtr node = nodeFromServerData(std::move(member.mapped()), childPath, keys);
    keys.pop_back();
    // A null node was dropped as not storable, and an empty one stands for no data. Neither
    // becomes a child, so {"a": null} ends as the empty node and not as a node with an empty
    // child.
    if (node && !node->isEmpty()) children.emplace_back(std::move(member.key()), std::move(node));
  }
  data = os::Value();
  if (children.empty()) return FEmptyNode::emptyNode();
  return std::make_shared<const FChildrenNode>(
      FEmptyNode::emptyNode(), FChildrenMap::fromDictionary(std::move(children), FKeyCompare{}));
}

// Checks the entries one by one, so a bad path or value costs only its own entry. Data that is not
// a dictionary leaves `children` empty. Null is returned only if the remaining entries do not form
// a valid merge together, and the push is then ignored as a whole.
FCompoundWritePtr FRepo::mergeFromServerData(const os::Value& data,
                                             const std::string& pathString) const {
  os::Dictionary children;
  if (data.isDictionary()) {
    for (const auto& [key, value] : *data.getDictionary()) {
      // Each entry is a path below the merge's: valid keys, and ".priority"
      // only last with a value a priority may hold.
      try {
        if (!FValueValidation::isWithinServerPathLimits(pathString + "/" + key))
          os::raise("InvalidPathValidation", "the path is too long");
        FValueValidation::validateFromValidUpdateDictionaryKey("updateChildValues:", key, value);
      } catch (const os::Exception& e) {
        FFWarn("I-RDB038024", "Dropping server data at %s that cannot be stored: %s",
               (pathString + "/" + key).c_str(), e.reason().c_str());
        continue;
      }
      FNodePtr node = nodeFromServerData(value, pathString + "/" + key);
      // Only a null node is skipped. An empty node is kept on purpose, unlike when a whole object
      // is converted, because in a merge it says that the data at this path is to be removed.
      if (node) children[key] = node->valForExport(true);
    }
  }
  try {
    return FCompoundWrite::compoundWriteWithValueDictionary(children);
  } catch (const os::Exception& e) {
    FFWarn("I-RDB038024", "Dropping server data at %s that cannot be stored: %s",
           pathString.c_str(), e.reason().c_str());
    return nullptr;
  }
}

void FRepo::onDataUpdate(FPersistentConnection&, const std::string& pathString, os::Value&& message,
                         bool isMerge, std::optional<int64_t> tagId) {
  // The message may be large: it is written out only when debug lines are on.
  if (FFIsLoggingEnabled(1))
    FFDebug("I-RDB038013", "onDataUpdateForPath: %s withMessage: %s", pathString.c_str(),
            os::JSON::write(message).c_str());
  // Counted before the data is checked, so a push that is later dropped is included too.
  ++dataUpdateCount_;
  FPathPtr path = FPath::pathWithString(pathString);
  os::Value intercepted;
  if (intercept_) intercepted = intercept_(pathString, message);
  // With a hook installed, the hook's result replaces the message. `data` refers to one of the two
  // without copying, so it must not be read once `message` has been moved from.
  const os::Value& data = intercept_ ? intercepted : message;
  std::vector<FEventPtr> events;
  if (isMerge) {
    FCompoundWritePtr merge = mergeFromServerData(data, pathString);
    if (!merge) return;
    // A tag names one filtered query, and the data then applies to that query's view only. Without
    // a tag it is taken as data for the location itself.
    events = tagId ? serverSyncTree_->applyTaggedQueryMergeAtPath(path, merge, *tagId)
                   : serverSyncTree_->applyServerMergeAtPath(path, merge);
  } else {
    // The message is taken apart as it converts, unless a test hook still
    // holds it as the data.
    std::vector<std::string_view> keys;
    FNodePtr node = intercept_ ? nodeFromServerData(data, pathString)
                               : nodeFromServerData(std::move(message), pathString, keys);
    if (!node) return;
    events = tagId ? serverSyncTree_->applyTaggedQueryOverwriteAtPath(path, node, *tagId)
                   : serverSyncTree_->applyServerOverwriteAtPath(path, node);
  }
  if (!events.empty()) rerunTransactionsForPath(path);
  raise(events);
}

// The function passed to the sync tree holds its own copy of the ranges, so it does not depend on
// the caller's vector. The tree calls it with the node it has cached and takes the result as the
// new server data.
void FRepo::onRangeMerge(FPersistentConnection&, const std::vector<FRangeMerge>& ranges,
                         const std::string& pathString, std::optional<int64_t> tagId) {
  if (FFIsLoggingEnabled(1)) {
    std::string description;
    for (const FRangeMerge& range : ranges) description += range.description() + " ";
    FFDebug("I-RDB038014", "onRangeMerge: %s => %s", pathString.c_str(), description.c_str());
  }
  ++rangeMergeUpdateCount_;
  FPathPtr path = FPath::pathWithString(pathString);
  // All ranges as one update, so that a priority survives a node emptied
  // between two of them.
  std::vector<FSyncTree::FNodeUpdate> updates{
      [ranges](const FNodePtr& node) { return FRangeMerge::applyRangesToNode(ranges, node); }};
  auto events = tagId ? serverSyncTree_->applyTaggedServerRangeMergeAtPath(path, updates, *tagId)
                      : serverSyncTree_->applyServerRangeMergeAtPath(path, updates);
  if (!events.empty()) rerunTransactionsForPath(path);
  raise(events);
}

void FRepo::onConnect(FPersistentConnection&) {
  updateInfo("connected", true);
}

void FRepo::onDisconnect(FPersistentConnection&) {
  // The connection state changes first, so listeners on ".info/connected" are told before the
  // on-disconnect values are applied.
  updateInfo("connected", false);
  runOnDisconnectEvents();
}

void FRepo::onServerInfoUpdate(FPersistentConnection&, const os::Dictionary& updates) {
  for (const auto& [key, value] : updates) updateInfo(key, value);
}

// Stores a value under ".info" and tells its listeners. A time offset also replaces the clock: it
// comes in milliseconds and the clock counts in seconds, so 1500 becomes 1.5, and an offset that
// is not finite becomes 0.0. The node keeps the number as it was received.
void FRepo::updateInfo(const std::string& key, const os::Value& value) {
  if (key == "serverTimeOffset") {
    const double offset = value.asDouble() / 1000.0;
    auto clock =
        std::make_shared<FOffsetClock>(FSystemClock::clock(), std::isfinite(offset) ? offset : 0.0);
    std::lock_guard<std::mutex> lock(clockMutex_);
    serverClock_ = std::move(clock);
  }
  FPathPtr path = FPath::pathWithString(".info/" + key);
  FNodePtr node = nodeFromServerData(value, path->toString());
  if (!node) return;
  // Kept in infoData_ even when nobody listens, because a later listen is answered from there. The
  // tree is updated as well, for the listeners that exist already.
  infoData_->updateSnapshot(*path, node);
  if (infoSyncTree_) raise(infoSyncTree_->applyServerOverwriteAtPath(path, node));
}

// --- transactions ----------------------------------------------------------------------------
// Per-path queues, sending a queue with the hash of the value it was computed
// from, rerunning on a stale hash, aborting, the retry limit and the
// completion callbacks.

FNodePtr FRepo::latestStateAtPath(const FPathPtr& path,
                                  const std::vector<int64_t>& excludeWriteIds) {
  // The excluded ids are left out of the view, so that a transaction does not build on its own
  // pending result: an increment of 5 that wrote 6 must start from 5 again and not give 7. If the
  // complete value is unknown, the empty node is used; the hash sent later then fails to match and
  // leads to a rerun.
  FNodePtr node = serverSyncTree_->calcCompleteEventCacheAtPath(path, &excludeWriteIds);
  return node ? node : FEmptyNode::emptyNode();
}

// Gives an empty function if the user passed no completion, which the callers test for. The
// returned function holds the repo strongly, so the repo lives until the callback has run. A null
// node is reported as an empty snapshot.
std::function<void()> FRepo::transactionCallback(const TransactionPtr& transaction,
                                                 const os::ErrorPtr& error, bool committed,
                                                 const FNodePtr& node) const {
  if (!transaction->onComplete) return nullptr;
  auto onComplete = transaction->onComplete;
  auto repo = std::const_pointer_cast<FRepo>(shared_from_this());
  FEventSnapshot snapshot{transaction->path,
                          FIndexedNode::indexedNodeWithNode(node ? node : FEmptyNode::emptyNode())};
  return [onComplete, error, committed, repo, snapshot] {
    onComplete(error, committed, repo, snapshot);
  };
}

// Runs the update function once at once, queues its result at the path, shows it locally if asked,
// and sends what is ready. The transaction then stays in the tree until a reply, an abort or the
// retry limit ends it.
void FRepo::startTransactionOnPath(const FPathPtr& path, FRepoTransactionUpdate update,
                                   FRepoTransactionCompletion onComplete, bool applyLocally) {
  if (config_->persistenceEnabled() && !loggedTransactionPersistenceWarning_) {
    loggedTransactionPersistenceWarning_ = true;
    FFLog("I-RDB038020",
          "runTransactionBlock: usage detected while persistence is enabled. Please be aware "
          "that transactions *will not* be persisted across app restarts. See the database "
          "client's documentation on transactions while offline.");
  }
  // Keep the path synchronized while the transaction lives.
  const uint64_t handle = FUtilities::LUIDGenerator();
  FQuerySpecPtr query = FQuerySpec::defaultQueryAtPath(path);
  auto watcher = std::make_shared<FValueEventRegistration>(
      handle, [](const FEventSnapshot&) {}, nullptr);
  addEventRegistration(watcher, query);
  std::weak_ptr<FRepo> weak = weak_from_this();

  auto transaction = std::make_shared<FTupleTransaction>();
  transaction->path = path;
  transaction->update = std::move(update);
  transaction->onComplete = std::move(onComplete);
  transaction->order = FUtilities::LUIDGenerator();
  transaction->applyLocally = applyLocally;
  transaction->unwatcher = [weak, handle, query] {
    // The removal is queued and not done in place, because the unwatcher is called from loops that
    // are still going through queues and collecting events. The temporary registration carries
    // only the watcher's handle, which is enough to name it.
    FRepoManager::workerQueue()->async([weak, handle, query] {
      auto self = weak.lock();
      if (!self) return;
      self->removeEventRegistration(
          std::make_shared<FValueEventRegistration>(handle, nullptr, nullptr), query);
    });
  };

  // No write is excluded here, unlike in a rerun. With 5 on the server and a first increment
  // pending locally as 6, a second one gets 6 as its input and writes 7.
  FNodePtr currentState = latestStateAtPath(path, {});
  transaction->currentInputSnapshot = currentState;
  std::optional<FNodePtr> result = transaction->update(currentState);
  // The update function declined. The transaction was not queued and has no write id, so there is
  // nothing to revert: the watcher is removed and the completion reports no error, not committed.
  if (!result) {
    transaction->unwatcher();
    if (auto callback = transactionCallback(transaction, nullptr, false, currentState))
      eventRaiser_->raiseCallback(callback);
    return;
  }
  transaction->status = FTransactionRun;
  TransactionNode& node = transactionQueueTree_->subTree(*path);
  // A node made by subTree has no queue yet, and one must be set before value() is used.
  if (!node.hasValue()) node.setValue({});
  node.value().push_back(transaction);
  os::Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  // The raw result goes to the server, where deferred values are filled in. The resolved one is
  // for the local view and for the snapshot given to the completion.
  transaction->currentOutputSnapshotRaw = *result;
  transaction->currentOutputSnapshotResolved =
      FServerValues::resolveDeferredValueSnapshot(*result, serverValues);
  transaction->currentWriteId = nextWriteId();
  raise(serverSyncTree_->applyUserOverwriteAtPath(path, transaction->currentOutputSnapshotResolved,
                                                  transaction->currentWriteId,
                                                  transaction->applyLocally));
  sendAllReadyTransactions();
}

void FRepo::sendAllReadyTransactions() {
  // Completed transactions are pruned first. One left in a queue would fail the test that each
  // entry is ready to run, and would hold back the others.
  pruneCompletedTransactionsBelowNode(*transactionQueueTree_);
  sendReadyTransactionsForTree(*transactionQueueTree_);
}

// The first node on the way down that has a queue takes the queues below it along, and one put
// covers them: queues at "/a" and "/a/b" go out together as a put at "/a". If any of them is in
// flight or waits for its abort, the whole group waits.
void FRepo::sendReadyTransactionsForTree(TransactionNode& node) {
  if (node.hasValue()) {
    TransactionQueue queue = buildTransactionQueueAtNode(node);
    const bool allRun = std::all_of(queue.begin(), queue.end(), [](const TransactionPtr& t) {
      return t->status == FTransactionRun;
    });
    if (!queue.empty() && allRun) sendTransactionQueue(queue, node.path());
  } else if (node.hasChildren()) {
    node.forEachChild([this](TransactionNode& child) { sendReadyTransactionsForTree(child); });
  }
}

void FRepo::sendTransactionQueue(const TransactionQueue& queue, const FPathPtr& path) {
  std::vector<int64_t> writeIds;
  for (const auto& t : queue) writeIds.push_back(t->currentWriteId);
  FNodePtr latest = latestStateAtPath(path, writeIds);
  // Taken before the loop changes `latest`: it describes the data without this queue's own writes.
  // If the server holds something else, it answers "datastale".
  const std::string hash = hijackHash_ ? std::string("badhash") : std::string(latest->dataHash());
  for (const auto& t : queue) {
    FFDebug("I-RDB038021", "Transaction at %s set to SENT", t->path->toString().c_str());
    t->status = FTransactionSent;
    t->retryCount++;
    FPathPtr relative = FPath::relativePathFrom(path, t->path);
    // The outputs are laid over one another in start order. From {x: 1}, one transaction setting x
    // to 2 and another setting y to 3 give a single put of {x: 2, y: 3}, sent with the hash of {x:
    // 1}.
    latest = latest->updateChild(*relative, t->currentOutputSnapshotRaw);
  }
  std::weak_ptr<FRepo> weak = weak_from_this();
  // The reply works on its own copy of the queue, but its entries are shared pointers, so status
  // changes made meanwhile are seen here, and those made here are seen in the tree.
  connection_->putData(
      latest->valForExport(true), path->toString(), hash,
      [weak, queue, path](const std::string& status, const std::optional<std::string>& reason) {
        auto self = weak.lock();
        if (!self) return;
        FFDebug("I-RDB038022", "Transaction put response: %s : %s", path->toString().c_str(),
                status.c_str());
        std::vector<FEventPtr> events;
        if (status == "ok") {
          std::vector<std::function<void()>> callbacks;
          for (const auto& t : queue) {
            // A transaction marked for abort while it was in flight is reported as committed too,
            // since the server has taken its value. The write is acknowledged without a revert and
            // without touching the disk, where transactions are not stored.
            t->status = FTransactionCompleted;
            auto more = self->serverSyncTree_->ackUserWriteWithWriteId(t->currentWriteId, false,
                                                                       false, *self->serverClock());
            events.insert(events.end(), more.begin(), more.end());
            if (auto cb =
                    self->transactionCallback(t, nullptr, true, t->currentOutputSnapshotResolved))
              callbacks.push_back(cb);
            if (t->unwatcher) t->unwatcher();
          }
          // The finished entries are removed before the next send, which may release transactions
          // that were waiting for this put. The data events go out before the completions.
          self->pruneCompletedTransactionsBelowNode(self->transactionQueueTree_->subTree(*path));
          self->sendAllReadyTransactions();
          self->raise(events);
          self->eventRaiser_->raiseCallbacks(callbacks);
          // Cleared because the code after the branches raises `events` again for all outcomes.
          events.clear();
        } else if (status == "datastale") {
          // The transactions that are still wanted go back to the run state, and the rerun below
          // computes them from newer data and sends them again. Those marked meanwhile keep the
          // abort reason they were given.
          for (const auto& t : queue)
            t->status =
                t->status == FTransactionSentNeedsAbort ? FTransactionNeedsAbort : FTransactionRun;
        } else {
          FFWarn("I-RDB038023", "runTransactionBlock: at %s failed: %s", path->toString().c_str(),
                 status.c_str());
          for (const auto& t : queue) {
            // Any other answer ends the whole queue, since its entries went out as one put. The
            // rerun below does the actual reverting and queues the completions.
            t->status = FTransactionNeedsAbort;
            t->setAbortStatus(status, reason);
          }
        }
        self->rerunTransactionsForPath(path);
        self->raise(events);
      });
}

// Recomputes the group that the path belongs to and returns where that group starts. If the tree
// is empty or the path leads out of it, there is nothing to recompute and the path comes back
// unchanged.
FPathPtr FRepo::rerunTransactionsForPath(const FPathPtr& changedPath) {
  if (transactionQueueTree_->isEmpty()) return changedPath;
  TransactionNode* root = getAncestorTransactionNodeForPath(changedPath);
  if (!root) return changedPath;
  FPathPtr path = root->path();
  rerunTransactionQueue(buildTransactionQueueAtNode(*root), path);
  return path;
}

// With 10 on the server and two increments under ids 21 and 22, both ids are excluded at first.
// The first yields 11 under id 23 and 21 leaves the list; the second then sees 11 and yields 12
// under id 24. An entry that is in flight matches neither branch and waits for its reply.
void FRepo::rerunTransactionQueue(const TransactionQueue& queue, const FPathPtr& path) {
  if (queue.empty()) return;
  std::vector<std::function<void()>> callbacks;
  std::vector<int64_t> writeIdsToExclude;
  for (const auto& t : queue) writeIdsToExclude.push_back(t->currentWriteId);
  for (const auto& t : queue) {
    std::vector<FEventPtr> events;
    bool abort = false;
    auto revert = [&](int64_t writeId) {
      auto more = serverSyncTree_->ackUserWriteWithWriteId(writeId, true, false, *serverClock());
      events.insert(events.end(), more.begin(), more.end());
    };
    if (t->status == FTransactionNeedsAbort) {
      abort = true;
      // After a purge the tree no longer has this write, so there is nothing to revert.
      if (t->abortStatus != std::optional<std::string>("write_canceled")) revert(t->currentWriteId);
    } else if (t->status == FTransactionRun) {
      if (t->retryCount >= kTransactionMaxRetries) {
        abort = true;
        t->setAbortStatus("maxretry", std::nullopt);
        revert(t->currentWriteId);
      } else {
        FNodePtr current = latestStateAtPath(t->path, writeIdsToExclude);
        t->currentInputSnapshot = current;
        std::optional<FNodePtr> result = t->update(current);
        if (result) {
          const int64_t oldWriteId = t->currentWriteId;
          os::Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
          t->currentOutputSnapshotRaw = *result;
          t->currentOutputSnapshotResolved =
              FServerValues::resolveDeferredValueSnapshot(*result, serverValues);
          t->currentWriteId = nextWriteId();
          // Only the old id leaves the list. The new one is not added, so that the transactions
          // after this one build on its fresh result.
          writeIdsToExclude.erase(
              std::remove(writeIdsToExclude.begin(), writeIdsToExclude.end(), oldWriteId),
              writeIdsToExclude.end());
          auto more = serverSyncTree_->applyUserOverwriteAtPath(
              t->path, t->currentOutputSnapshotResolved, t->currentWriteId, t->applyLocally);
          events.insert(events.end(), more.begin(), more.end());
          // The old write is removed only after the new one is in place, so there is no moment at
          // which the tree shows the location without either.
          revert(oldWriteId);
        } else {
          // The update function declined on the new data. The abort is recorded without a status,
          // because the user's own code ended it and not a failure.
          abort = true;
          t->setAbortStatus(std::nullopt, std::nullopt);
          revert(t->currentWriteId);
        }
      }
    }
    raise(events);
    if (abort) {
      t->status = FTransactionCompleted;
      if (t->unwatcher) t->unwatcher();
      // The completion gets the input of the latest run, that is, the data as last seen without
      // this transaction's result.
      if (auto cb = transactionCallback(t, t->abortError(), false, t->currentInputSnapshot))
        callbacks.push_back(cb);
    }
  }
  // Pruned before anything is sent, so the entries just completed do not block the rest of their
  // group.
  pruneCompletedTransactionsBelowNode(*transactionQueueTree_);
  eventRaiser_->raiseCallbacks(callbacks);
  sendAllReadyTransactions();
}

FRepo::TransactionNode* FRepo::getAncestorTransactionNodeForPath(const FPathPtr& path) {
  // The first node on the path holding a queue; nullptr when the path leads
  // out of the tree before one.
  TransactionNode* node = transactionQueueTree_.get();
  // With a queue at "/a", the path "/a/b/c" stops at "/a". If no node on the way has a queue, the
  // node at the path itself is returned without one, and buildTransactionQueueAtNode still finds
  // the queues below it.
  for (size_t i = 0; i < path->length() && !node->hasValue(); ++i) {
    node = node->child(path->pieceAt(i));
    if (!node) return nullptr;
  }
  return node;
}

FRepo::TransactionQueue FRepo::buildTransactionQueueAtNode(TransactionNode& node) {
  TransactionQueue queue;
  if (node.hasValue()) queue = node.value();
  node.forEachDescendant([&](TransactionNode& child) {
    if (child.hasValue()) queue.insert(queue.end(), child.value().begin(), child.value().end());
  });
  // Gathering node by node mixes up the start order, which is restored here by the number each
  // transaction drew when it started. Later ones build on the results of earlier ones, so the
  // order decides the outcome.
  std::stable_sort(
      queue.begin(), queue.end(),
      [](const TransactionPtr& a, const TransactionPtr& b) { return a->order < b->order; });
  return queue;
}

void FRepo::pruneCompletedTransactionsBelowNode(TransactionNode& node) {
  auto pruneQueue = [](TransactionNode& n) {
    if (!n.hasValue()) return;
    auto& queue = n.value();
    queue.erase(
        std::remove_if(queue.begin(), queue.end(),
                       [](const TransactionPtr& t) { return t->status == FTransactionCompleted; }),
        queue.end());
    // An emptied queue is cleared, not kept, because hasValue is what the searches through the
    // tree take as a sign of waiting transactions.
    if (queue.empty()) n.clearValue();
  };
  pruneQueue(node);
  node.forEachDescendant(pruneQueue);
  node.prune();
}

// Aborts along the whole line: queues above the path, because their value includes it, the one at
// the path, and those below it. A transaction in a sibling branch is not touched.
FPathPtr FRepo::abortTransactionsAtPath(const FPathPtr& path, const std::string& reason) {
  if (transactionQueueTree_->isEmpty()) return path;
  TransactionNode* top = getAncestorTransactionNodeForPath(path);
  // Worked out before the aborts, because they can clear the very queue that marks the topmost
  // node. The caller needs that place to rerun what is left.
  FPathPtr affected = top ? top->path() : path;
  TransactionNode& node = transactionQueueTree_->subTree(*path);
  // The ancestors are collected first, so the walk upwards is finished before an abort changes any
  // node.
  std::vector<TransactionNode*> ancestors;
  for (TransactionNode* p = node.parent(); p; p = p->parent()) ancestors.push_back(p);
  for (TransactionNode* ancestor : ancestors) abortTransactionsAtNode(*ancestor, reason);
  abortTransactionsAtNode(node, reason);
  node.forEachDescendant([&](TransactionNode& child) { abortTransactionsAtNode(child, reason); });
  // Also removes the nodes that subTree had to create to reach a path without transactions.
  transactionQueueTree_->prune();
  return affected;
}

void FRepo::abortTransactionsAtNode(TransactionNode& node, const std::string& reason) {
  if (!node.hasValue()) return;
  std::vector<FEventPtr> events;
  std::vector<std::function<void()>> callbacks;
  TransactionQueue& queue = node.value();
  int lastSent = -1;
  for (const auto& t : queue) {
    if (t->status == FTransactionSentNeedsAbort) {
      // Already marked: aborted when its reply comes.
    } else if (t->status == FTransactionSent) {
      lastSent++;
      // A put that is on its way cannot be called back. The mark lets its reply decide: "ok" still
      // commits it, and "datastale" turns it into an abort in place of a retry.
      t->status = FTransactionSentNeedsAbort;
      t->setAbortStatus(reason, std::nullopt);
    } else {
      if (t->unwatcher) t->unwatcher();
      // Only a "set" leaves the transaction's write in the tree, to be reverted here. With
      // "write_canceled" the purge has removed it already.
      if (reason == "set") {
        auto more = serverSyncTree_->ackUserWriteWithWriteId(t->currentWriteId, true, false,
                                                             *serverClock());
        events.insert(events.end(), more.begin(), more.end());
      }
      if (auto cb = transactionCallback(t, FUtilities::errorForStatus(reason), false, nullptr))
        callbacks.push_back(cb);
    }
  }
  if (lastSent == -1)
    node.clearValue();
  else
    queue.resize(static_cast<size_t>(lastSent + 1));
  // The events for the reverted data are raised before the completions that explain them.
  raise(events);
  eventRaiser_->raiseCallbacks(callbacks);
}
