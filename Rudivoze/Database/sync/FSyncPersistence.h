// FSyncPersistence: what the sync tree and its sync points ask of the
// on-disk cache: user writes applied or gone, server data per query, and
// which queries are complete, active and hold which keys. The persistence
// manager answers it; the sync tree works without one.
//
// What a caller may rely on: the answers and failures are the persistence
// manager's (FPersistenceManager.h). Called on the database's worker queue
// only.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/sync/FCacheNode.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/utilities/FPath.h"

class FSyncPersistence {
 public:
  virtual ~FSyncPersistence() = default;

  virtual bool removeUserWrite(int64_t writeId) = 0;
  virtual bool removeAllUserWrites() = 0;
  virtual void applyUserWrite(const FNodePtr& node, const FPathPtr& path) = 0;
  virtual void applyUserMerge(const FCompoundWrite& merge, const FPathPtr& path) = 0;

  virtual FCacheNodePtr serverCacheForQuery(const FQuerySpecPtr& query) = 0;
  virtual bool updateServerCacheWithNode(const FNodePtr& node, const FQuerySpecPtr& query) = 0;
  virtual bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPathPtr& path) = 0;

  virtual void setQueryComplete(const FQuerySpecPtr& query) = 0;
  virtual void setQueryActive(const FQuerySpecPtr& query) = 0;
  virtual void setQueryInactive(const FQuerySpecPtr& query) = 0;
  virtual void setTrackedQueryKeys(const std::set<std::string>& keys,
                                   const FQuerySpecPtr& query) = 0;
  virtual void updateTrackedQueryKeys(const std::set<std::string>& added,
                                      const std::set<std::string>& removed,
                                      const FQuerySpecPtr& query) = 0;
};
