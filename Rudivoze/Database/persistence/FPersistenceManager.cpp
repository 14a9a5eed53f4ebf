/*
 * Coordinates the storage engine, which holds user writes and server data, with the tracked query
 * manager, which knows which queries are complete. Server updates are stored first and marked
 * complete only on success, then counted towards a prune check; reads use the completeness record
 * to choose between the whole node and a set of keys. Since a storage repair can remove data that
 * was counted as complete, reads compare the engine's repair count with the last one seen. After
 * close() the public calls do nothing or answer false, null, zero or an empty list.
 */
#include "Rudivoze/Database/persistence/FPersistenceManager.h"

#include <chrono>

#include "Rudivoze/Database/persistence/FCachePolicy.h"
#include "Rudivoze/Database/persistence/FStorageEngine.h"
#include "Rudivoze/Database/persistence/FTrackedQueryManager.h"
#include "Rudivoze/Database/utilities/FLogging.h"

FPersistenceManager::FPersistenceManager(std::shared_ptr<FStorageEngine> storageEngine,
                                         std::shared_ptr<const FCachePolicy> cachePolicy,
                                         std::shared_ptr<const FClock> clock)
    : storageEngine_(std::move(storageEngine)), cachePolicy_(std::move(cachePolicy)) {
  // A null clock selects the system clock.
  if (!clock) clock = FSystemClock::clock();
  // The manager gets a bare pointer to the engine, so the engine has to outlive it.
  trackedQueryManager_ = std::make_unique<FTrackedQueryManager>(storageEngine_.get(), clock);
  // Repairs until now are in what the tracked query manager loaded.
  knownRepairs_ = storageEngine_->serverCacheRepairs();
}

// True when the repair count moved since the last call, after dropping all completeness the
// tracked query manager held. Each change is reported once: with 2 known and 3 reported, the first
// call stores 3 and answers true, the next answers false. Uses the engine unchecked, so callers
// test for a closed manager first.
bool FPersistenceManager::catchUpWithRepairs() {
  const uint64_t repairs = storageEngine_->serverCacheRepairs();
  if (repairs == knownRepairs_) return false;
  knownRepairs_ = repairs;
  trackedQueryManager_->forgetCompleteness();
  return true;
}

FPersistenceManager::~FPersistenceManager() = default;

// The tracked query manager goes before the engine it points to. A second call finds both pointers
// null and does nothing.
void FPersistenceManager::close() {
  if (storageEngine_) storageEngine_->close();
  trackedQueryManager_.reset();
  storageEngine_.reset();
}

bool FPersistenceManager::saveUserOverwrite(const FNodePtr& node, const FPath& path,
                                            int64_t writeId) {
  return storageEngine_ && storageEngine_->saveUserOverwrite(node, path, writeId);
}

bool FPersistenceManager::saveUserMerge(const FCompoundWrite& merge, const FPath& path,
                                        int64_t writeId) {
  return storageEngine_ && storageEngine_->saveUserMerge(merge, path, writeId);
}

bool FPersistenceManager::removeUserWrite(int64_t writeId) {
  return storageEngine_ && storageEngine_->removeUserWrite(writeId);
}

bool FPersistenceManager::removeAllUserWrites() {
  return storageEngine_ && storageEngine_->removeAllUserWrites();
}

std::vector<FWriteRecordPtr> FPersistenceManager::userWrites() {
  return storageEngine_ ? storageEngine_->userWrites() : std::vector<FWriteRecordPtr>{};
}

// Answers 0 once closed, without reaching an engine.
int64_t FPersistenceManager::lowestUnusedWriteId() {
  return storageEngine_ ? storageEngine_->lowestUnusedWriteId() : 0;
}

// Reads what is cached for the query, at most twice. With trackedKeys set only those children are
// read, otherwise the whole node at the path; the result tells the caller whether it is complete
// and whether it was narrowed to keys.
FCacheNodePtr FPersistenceManager::serverCacheForQuery(const FQuerySpecPtr& query) {
  if (!storageEngine_) return nullptr;
  catchUpWithRepairs();
  for (int attempt = 0;; ++attempt) {
    std::optional<std::set<std::string>> trackedKeys;
    const bool complete = trackedQueryManager_->isQueryComplete(query);
    if (complete) {
      // A complete query that loads all data leaves trackedKeys unset, so the whole node is read;
      // a filtered one is narrowed to the keys stored under its id.
      if (!query->loadsAllData()) {
        FTrackedQueryPtr tracked = trackedQueryManager_->findTrackedQuery(query);
        if (tracked && tracked->isComplete()) {
          trackedKeys = storageEngine_->trackedQueryKeysForQuery(tracked->queryId());
        }
      }
    } else {
      // Without completeness for the query itself, the read falls back on the children known to be
      // complete at its path.
      trackedKeys = trackedQueryManager_->knownCompleteChildrenAtPath(*query->path());
    }
    FNodePtr node = trackedKeys ? storageEngine_->serverCacheForKeys(*trackedKeys, *query->path())
                                : storageEngine_->serverCacheAtPath(*query->path());
    // The read met damage and the data was repaired under it: what it
    // counted as complete may be gone. Read again, knowing that.
    if (catchUpWithRepairs() && attempt == 0) continue;
    // A second pass never claims completeness: if a repair moved the count during the first read,
    // attempt is 1 here and the flag is false whatever the lookup said.
    return std::make_shared<const FCacheNode>(
        FIndexedNode::indexedNodeWithNode(node, query->index()), complete && attempt == 0,
        trackedKeys.has_value());
  }
}

bool FPersistenceManager::updateServerCacheWithNode(const FNodePtr& node,
                                                    const FQuerySpecPtr& query) {
  if (!storageEngine_) return false;
  // The last argument is true for a filtered query, whose node need not be all the data at the
  // path.
  const bool stored =
      storageEngine_->updateServerCache(node, *query->path(), !query->loadsAllData());
  // Data that never reached disk must not count as cached.
  if (stored) setQueryComplete(query);
  // Counted even when the store failed, so a failed update still moves the prune check closer.
  doPruneCheckAfterServerUpdate();
  return stored;
}

bool FPersistenceManager::updateServerCacheWithMerge(const FCompoundWrite& merge,
                                                     const FPathPtr& path) {
  if (!storageEngine_) return false;
  // No query is marked complete here: a merge covers only the paths it names.
  const bool stored = storageEngine_->updateServerCacheWithMerge(merge, *path);
  doPruneCheckAfterServerUpdate();
  return stored;
}

void FPersistenceManager::applyUserWrite(const FNodePtr& node, const FPathPtr& path) {
  if (!storageEngine_) return;
  // An active default query at the path leaves the cache untouched by the user's write.
  if (trackedQueryManager_->hasActiveDefaultQueryAtPath(*path)) return;
  if (storageEngine_->updateServerCache(node, *path, false)) {
    trackedQueryManager_->ensureCompleteTrackedQueryAtPath(path);
  }
}

// Applies each write of the merge separately, at its relative path below `path`. One that is
// skipped or fails to store does not stop the others.
void FPersistenceManager::applyUserMerge(const FCompoundWrite& merge, const FPathPtr& path) {
  merge.enumerateWrites([&](const FPathPtr& relative, const FNodePtr& node, bool*) {
    applyUserWrite(node, path->child(*relative));
  });
}

void FPersistenceManager::setQueryComplete(const FQuerySpecPtr& query) {
  if (!storageEngine_) return;
  // A query that loads all data completes the queries at its path; a filtered one completes only
  // itself.
  if (query->loadsAllData()) {
    trackedQueryManager_->setQueriesCompleteAtPath(*query->path());
  } else {
    trackedQueryManager_->setQueryComplete(query);
  }
}

void FPersistenceManager::setQueryActive(const FQuerySpecPtr& query) {
  if (storageEngine_) trackedQueryManager_->setQueryActive(query);
}

void FPersistenceManager::setQueryInactive(const FQuerySpecPtr& query) {
  if (storageEngine_) trackedQueryManager_->setQueryInactive(query);
}

void FPersistenceManager::setTrackedQueryKeys(const std::set<std::string>& keys,
                                              const FQuerySpecPtr& query) {
  if (!storageEngine_) return;
  // Keys are stored under the tracked query's id, so for a query that is not tracked the call has
  // no effect.
  FTrackedQueryPtr tracked = trackedQueryManager_->findTrackedQuery(query);
  if (tracked) storageEngine_->setTrackedQueryKeys(keys, tracked->queryId());
}

void FPersistenceManager::updateTrackedQueryKeys(const std::set<std::string>& added,
                                                 const std::set<std::string>& removed,
                                                 const FQuerySpecPtr& query) {
  if (!storageEngine_) return;
  FTrackedQueryPtr tracked = trackedQueryManager_->findTrackedQuery(query);
  if (tracked) storageEngine_->updateTrackedQueryKeys(added, removed, tracked->queryId());
}

// The counter grows by one per server update and returns to zero only when the policy asks for a
// check.
void FPersistenceManager::doPruneCheckAfterServerUpdate() {
  ++updatesSincePruneCheck_;
  if (!cachePolicy_->shouldCheckCacheSize(updatesSincePruneCheck_)) return;
  FFDebug("I-RDB078001", "Reached prune check threshold. Checking...");
  const auto start = std::chrono::steady_clock::now();
  updatesSincePruneCheck_ = 0;
  uint64_t size = storageEngine_->serverCacheEstimatedSizeInBytes();
  FFDebug("I-RDB078002", "Server cache size: %lu", static_cast<unsigned long>(size));
  bool prunedSomething = true;
  // Size and prunable query count are looked at afresh before each round. The loop ends when the
  // policy is satisfied or a round finds nothing to prune; without that second condition, a cache
  // still too large with nothing left to remove would loop forever.
  while (prunedSomething && cachePolicy_->shouldPruneCacheWithSize(
                                size, trackedQueryManager_->numberOfPrunableQueries())) {
    FPruneForest forest = trackedQueryManager_->pruneOldQueries(*cachePolicy_);
    prunedSomething = forest.prunesAnything();
    if (prunedSomething) storageEngine_->pruneCache(forest, *FPath::empty());
    size = storageEngine_->serverCacheEstimatedSizeInBytes();
    FFDebug("I-RDB078003", "Cache size after pruning: %lu", static_cast<unsigned long>(size));
  }
  FFDebug(
      "I-RDB078004", "Pruning round took %fms",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}
