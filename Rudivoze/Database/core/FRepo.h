// FRepo: one database instance at work. It joins the local sync engine (a
// sync tree for server data and one for ".info"), the optional on-disk cache
// and the protocol client. User writes, listener changes and server pushes
// all pass through it and become sync-tree operations whose events it hands
// to the event raiser. Transactions and on-disconnect writes live here too.
//
// What a caller may rely on:
//  - Construction returns at once; everything else runs on the shared worker
//    queue (FRepoManager::workerQueue()), behind the deferred set-up.
//  - Every operation except serverTime() and the accessors must be called on
//    the worker queue. serverTime() is safe from any thread.
//  - User callbacks and events run on the configuration's callback queue,
//    in the order they were raised.
//  - Server data that cannot be stored (non-finite numbers, bad keys, merge
//    paths or priorities the client refuses) is logged and dropped value by
//    value; the rest is applied and the connection stays up.
//  - A disk cache that cannot be opened leaves the instance running without
//    one (logged). One that cannot be opened for now (a file of it could not
//    be read, looked at or opened: an I/O error, no memory, no descriptors)
//    is tried again at each write and every second while writes wait; one
//    line says that this run's writes live in memory only until it opens,
//    and once it does they are stored there (FLateCache). A write the cache could not store is logged, kept in
//    memory and sent (the cache stores it once the disk takes writes). Restored writes get their
//    ids back, and new writes ids above every restored one (old-cache writes included); a restored
//    write the sync engine refuses is logged and skipped, never sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Rudivoze/Database/core/FPersistentConnection.h"
#include "Rudivoze/Database/core/FTupleTransaction.h"
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/sync/FEvent.h"
#include "Rudivoze/Database/sync/FEventRegistration.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"
#include "Rudivoze/Database/utilities/FClock.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Error.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/Value.h"

class FIRDatabaseConfig;
class FRepoInfo;
class FSyncTree;
class FPersistenceManager;
class FLateCache;
class FEventRaiser;
class FSnapshotHolder;
class FSparseSnapshotTree;
template <class T>
class FTree;

// (error or nullptr, the path written).
using FRepoWriteCallback = std::function<void(const os::ErrorPtr& error, const FPathPtr& path)>;

// The public object a repo serves (the database of the layer above). The
// repo keeps a weak link back to it for the public objects that ask for
// their database; the repo registry may keep one alive.
class FRepoOwner {
 public:
  virtual ~FRepoOwner() = default;
};

class FRepo : public FPersistentConnectionDelegate, public std::enable_shared_from_this<FRepo> {
 public:
  static std::shared_ptr<FRepo> create(std::shared_ptr<FRepoInfo> repoInfo,
                                       std::shared_ptr<FIRDatabaseConfig> config,
                                       std::weak_ptr<FRepoOwner> database);
  ~FRepo() override;

  const std::shared_ptr<FRepoInfo>& repoInfo() const { return repoInfo_; }
  const std::shared_ptr<FIRDatabaseConfig>& config() const { return config_; }
  std::shared_ptr<FRepoOwner> database() const { return database_.lock(); }
  std::string name() const;
  std::string description() const;

  // Seconds since 1970 on the server-corrected clock; any thread.
  double serverTime() const;
  std::shared_ptr<const FClock> serverClock() const;

  // --- user writes ------------------------------------------------------------
  void set(const FPathPtr& path, const FNodePtr& node, FRepoWriteCallback onComplete);
  void update(const FPathPtr& path, const FCompoundWritePtr& nodes, FRepoWriteCallback onComplete);
  void onDisconnectSet(const FPathPtr& path, const FNodePtr& node, FRepoWriteCallback onComplete);
  void onDisconnectUpdate(const FPathPtr& path, const FCompoundWritePtr& nodes,
                          FRepoWriteCallback onComplete);
  void onDisconnectCancel(const FPathPtr& path, FRepoWriteCallback onComplete);
  void runOnDisconnectEvents();

  // --- listeners -----------------------------------------------------------------
  void addEventRegistration(const FEventRegistrationPtr& registration, const FQuerySpecPtr& query);
  void removeEventRegistration(const FEventRegistrationPtr& registration,
                               const FQuerySpecPtr& query);
  void keepQuerySynced(const FQuerySpecPtr& query, bool synced);

  // --- transactions --------------------------------------------------------------
  void startTransactionOnPath(const FPathPtr& path, FRepoTransactionUpdate update,
                              FRepoTransactionCompletion onComplete, bool applyLocally);

  // --- connection control --------------------------------------------------------
  void interrupt();
  void resume();
  void dispose();
  void purgeOutstandingWrites();
  std::vector<FListenQuery> dumpListens() const;
  const std::shared_ptr<FPersistentConnection>& connection() const { return connection_; }

  // --- server pushes (FPersistentConnectionDelegate) --------------------------------
  void onDataUpdate(FPersistentConnection& connection, const std::string& pathString,
                    os::Value&& data, bool isMerge, std::optional<int64_t> tagId) override;
  void onRangeMerge(FPersistentConnection& connection, const std::vector<FRangeMerge>& ranges,
                    const std::string& pathString, std::optional<int64_t> tagId) override;
  void onConnect(FPersistentConnection& connection) override;
  void onDisconnect(FPersistentConnection& connection) override;
  void onServerInfoUpdate(FPersistentConnection& connection,
                          const os::Dictionary& updates) override;
  void updateInfo(const std::string& key, const os::Value& value);

  // A hook every server data push passes through (tests); worker queue.
  using InterceptBlock = std::function<os::Value(const std::string& path, const os::Value& data)>;
  void setInterceptServerDataCallback(InterceptBlock block) { intercept_ = std::move(block); }
  // Sends transaction puts with a hash the server will not match (tests).
  void setHijackHash(bool hijack) { hijackHash_ = hijack; }
  uint64_t dataUpdateCount() const { return dataUpdateCount_; }
  uint64_t rangeMergeUpdateCount() const { return rangeMergeUpdateCount_; }
  const std::shared_ptr<FPersistenceManager>& persistenceManager() const {
    return persistenceManager_;
  }

 private:
  FRepo(std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<FIRDatabaseConfig> config,
        std::weak_ptr<FRepoOwner> database);
  void deferredInit();
  // With persistence on, going to the background starts a background task
  // that ends once the work queued so far has run.
  void setupNotifications();
  void didEnterBackground();
  // Replays the writes the cache held (read with its open).
  void restoreWrites(const std::vector<FWriteRecordPtr>& writes);
  int64_t nextWriteId() { return writeIdCounter_++; }
  void raise(const std::vector<FEventPtr>& events) const;
  void callOnComplete(const FRepoWriteCallback& onComplete, const std::string& status,
                      const std::optional<std::string>& reason, const FPathPtr& path) const;
  void ackWrite(int64_t writeId, const FPathPtr& path, const std::string& status);
  void warnIfWriteFailed(const FPathPtr& path, const std::string& status,
                         const std::string& message) const;
  // Whether the disk cache stored a write: the first it could not store
  // is one line, the rest of that run counted in one line when the cache
  // stores one again or closes.
  void noteWriteStored(bool stored, int64_t writeId, const FPathPtr& path);
  void endUnstoredWrites(bool closing);
  FNodePtr nodeFromServerData(const os::Value& data, const std::string& pathString) const;
  // `keys`: the keys from the pushed location down to `data`.
  FNodePtr nodeFromServerData(const os::Value& data, const std::string& pathString,
                              std::vector<std::string_view>& keys) const;
  // The same, taking `data` apart as it converts (a large push is not held
  // whole as values and as nodes at once).
  FNodePtr nodeFromServerData(os::Value&& data, const std::string& pathString,
                              std::vector<std::string_view>& keys) const;
  FCompoundWritePtr mergeFromServerData(const os::Value& data, const std::string& pathString) const;

  // Transactions.
  using TransactionPtr = std::shared_ptr<FTupleTransaction>;
  using TransactionQueue = std::vector<TransactionPtr>;
  using TransactionNode = FTree<TransactionQueue>;
  FNodePtr latestStateAtPath(const FPathPtr& path, const std::vector<int64_t>& excludeWriteIds);
  void sendAllReadyTransactions();
  void sendReadyTransactionsForTree(TransactionNode& node);
  void sendTransactionQueue(const TransactionQueue& queue, const FPathPtr& path);
  FPathPtr rerunTransactionsForPath(const FPathPtr& path);
  void rerunTransactionQueue(const TransactionQueue& queue, const FPathPtr& path);
  TransactionNode* getAncestorTransactionNodeForPath(const FPathPtr& path);
  TransactionQueue buildTransactionQueueAtNode(TransactionNode& node);
  void pruneCompletedTransactionsBelowNode(TransactionNode& node);
  FPathPtr abortTransactionsAtPath(const FPathPtr& path, const std::string& reason);
  void abortTransactionsAtNode(TransactionNode& node, const std::string& reason);
  std::function<void()> transactionCallback(const TransactionPtr& transaction,
                                            const os::ErrorPtr& error, bool committed,
                                            const FNodePtr& node) const;

  std::shared_ptr<FRepoInfo> repoInfo_;
  std::shared_ptr<FIRDatabaseConfig> config_;
  std::weak_ptr<FRepoOwner> database_;
  // Replaced on the worker queue, read from any thread.
  mutable std::mutex clockMutex_;
  std::shared_ptr<const FClock> serverClock_;
  std::shared_ptr<FPersistenceManager> persistenceManager_;
  // The cache when it could not be opened for now at the start: it is
  // opened later, for this run's writes (FLateCache).
  std::shared_ptr<FLateCache> lateCache_;
  std::shared_ptr<FSyncTree> infoSyncTree_;
  std::shared_ptr<FSyncTree> serverSyncTree_;
  int64_t writeIdCounter_ = 0;
  bool hijackHash_ = false;
  bool loggedTransactionPersistenceWarning_ = false;
  std::unique_ptr<TransactionNode> transactionQueueTree_;
  InterceptBlock intercept_;
  std::shared_ptr<FPersistentConnection> connection_;
  std::unique_ptr<FSnapshotHolder> infoData_;
  std::unique_ptr<FSparseSnapshotTree> onDisconnect_;
  std::shared_ptr<FEventRaiser> eventRaiser_;
  uint64_t dataUpdateCount_ = 0;
  uint64_t rangeMergeUpdateCount_ = 0;
  bool disposed_ = false;
  // A run of writes the disk cache could not store: how many, and the
  // first and last ids.
  unsigned long unstoredWrites_ = 0;
  int64_t firstUnstored_ = 0;
  int64_t lastUnstored_ = 0;
  os::ObserverToken backgroundObserver_{};
};
