// FPersistenceManager: the one entry through which the sync engine (as its
// FSyncPersistence) and the repo reach the on-disk cache: pending user
// writes, server data per query, tracked queries and their keys, and pruning
// by last use within the cache policy's bounds.
//
// What a caller may rely on:
//  - A write the storage engine could not store is reported (false) and
//    logged; no bookkeeping claims data that never reached disk (a query is
//    not marked complete when its data failed to store).
//  - After close() every call is a no-op answering "nothing stored".
//  - When the storage engine repaired its server data (serverCacheRepairs()
//    grew), no tracked query counts as complete any more, in memory as on
//    disk, until the server answers it again; a read that met the damage
//    is made again on the repaired data, and is not complete.
//  - Not thread-safe: called on the database's worker queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/sync/FCacheNode.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/sync/FSyncPersistence.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"

class FStorageEngine;
class FCachePolicy;
class FTrackedQueryManager;
class FClock;

class FPersistenceManager : public FSyncPersistence {
 public:
  // `clock` null: the system clock.
  FPersistenceManager(std::shared_ptr<FStorageEngine> storageEngine,
                      std::shared_ptr<const FCachePolicy> cachePolicy,
                      std::shared_ptr<const FClock> clock = nullptr);
  ~FPersistenceManager() override;

  void close();

  bool saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId);
  bool saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId);
  bool removeUserWrite(int64_t writeId) override;
  bool removeAllUserWrites() override;
  std::vector<FWriteRecordPtr> userWrites();
  int64_t lowestUnusedWriteId();

  FCacheNodePtr serverCacheForQuery(const FQuerySpecPtr& query) override;
  bool updateServerCacheWithNode(const FNodePtr& node, const FQuerySpecPtr& query) override;
  bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPathPtr& path) override;
  void applyUserWrite(const FNodePtr& node, const FPathPtr& path) override;
  void applyUserMerge(const FCompoundWrite& merge, const FPathPtr& path) override;

  void setQueryComplete(const FQuerySpecPtr& query) override;
  void setQueryActive(const FQuerySpecPtr& query) override;
  void setQueryInactive(const FQuerySpecPtr& query) override;
  void setTrackedQueryKeys(const std::set<std::string>& keys, const FQuerySpecPtr& query) override;
  void updateTrackedQueryKeys(const std::set<std::string>& added,
                              const std::set<std::string>& removed,
                              const FQuerySpecPtr& query) override;

  uint64_t serverCacheUpdatesSinceLastPruneCheck() const { return updatesSincePruneCheck_; }
  FTrackedQueryManager* trackedQueryManager() const { return trackedQueryManager_.get(); }
  FStorageEngine* storageEngine() const { return storageEngine_.get(); }

 private:
  void doPruneCheckAfterServerUpdate();
  // Makes every tracked query incomplete when the engine repaired its
  // server data since the last look; true when it did.
  bool catchUpWithRepairs();

  std::shared_ptr<FStorageEngine> storageEngine_;
  std::shared_ptr<const FCachePolicy> cachePolicy_;
  std::unique_ptr<FTrackedQueryManager> trackedQueryManager_;
  uint64_t updatesSincePruneCheck_ = 0;
  uint64_t knownRepairs_ = 0;
};
