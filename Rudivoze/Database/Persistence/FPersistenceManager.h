// FPersistenceManager: the one entry through which the sync engine and the
// repo reach the on-disk cache: pending user writes, server data per query,
// tracked queries and their keys, and pruning by last use within the cache
// policy's bounds.
//
// What a caller may rely on:
//  - A write the storage engine could not store is reported (false) and
//    logged; no bookkeeping claims data that never reached disk (a query is
//    not marked complete when its data failed to store).
//  - After close() every call is a no-op answering "nothing stored".
//  - Not thread-safe: called on the database's worker queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/sync/FCacheNode.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"

class FStorageEngine;
class FCachePolicy;
class FTrackedQueryManager;
class FClock;

class FPersistenceManager {
 public:
  // `clock` null: the system clock.
  FPersistenceManager(std::shared_ptr<FStorageEngine> storageEngine,
                      std::shared_ptr<const FCachePolicy> cachePolicy,
                      std::shared_ptr<const FClock> clock = nullptr);
  ~FPersistenceManager();

  void close();

  bool saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId);
  bool saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId);
  bool removeUserWrite(int64_t writeId);
  bool removeAllUserWrites();
  std::vector<FWriteRecordPtr> userWrites();

  FCacheNodePtr serverCacheForQuery(const FQuerySpecPtr& query);
  bool updateServerCacheWithNode(const FNodePtr& node, const FQuerySpecPtr& query);
  bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPathPtr& path);
  void applyUserWrite(const FNodePtr& node, const FPathPtr& path);
  void applyUserMerge(const FCompoundWrite& merge, const FPathPtr& path);

  void setQueryComplete(const FQuerySpecPtr& query);
  void setQueryActive(const FQuerySpecPtr& query);
  void setQueryInactive(const FQuerySpecPtr& query);
  void setTrackedQueryKeys(const std::set<std::string>& keys, const FQuerySpecPtr& query);
  void updateTrackedQueryKeys(const std::set<std::string>& added,
                              const std::set<std::string>& removed, const FQuerySpecPtr& query);

  uint64_t serverCacheUpdatesSinceLastPruneCheck() const { return updatesSincePruneCheck_; }
  FTrackedQueryManager* trackedQueryManager() const { return trackedQueryManager_.get(); }
  FStorageEngine* storageEngine() const { return storageEngine_.get(); }

 private:
  void doPruneCheckAfterServerUpdate();

  std::shared_ptr<FStorageEngine> storageEngine_;
  std::shared_ptr<const FCachePolicy> cachePolicy_;
  std::unique_ptr<FTrackedQueryManager> trackedQueryManager_;
  uint64_t updatesSincePruneCheck_ = 0;
};
