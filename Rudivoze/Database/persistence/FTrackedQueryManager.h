// FTrackedQueryManager: every tracked query in memory, mirrored to the
// storage engine; decides which queries count as complete and which least
// recently used inactive queries to forget when the cache grows too large.
//
// What a caller may rely on: at start every record left active by an
// earlier run becomes inactive with last use = now; ids are never reused
// within a run; after forgetCompleteness() no query counts as complete
// until it is set complete again. Not thread-safe (worker queue only).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>

#include "Rudivoze/Database/persistence/FCachePolicy.h"
#include "Rudivoze/Database/persistence/FStorageEngine.h"
#include "Rudivoze/Database/utilities/FClock.h"

class FTrackedQueryManager {
 public:
  using QueriesAtPath =
      std::shared_ptr<std::unordered_map<FQueryParamsPtr, FTrackedQueryPtr, FQueryParamsPtrHash,
                                         FQueryParamsPtrEqual>>;

  FTrackedQueryManager(FStorageEngine* storageEngine, std::shared_ptr<const FClock> clock);

  static FQuerySpecPtr normalizeQuery(const FQuerySpecPtr& query);
  FTrackedQueryPtr findTrackedQuery(const FQuerySpecPtr& query) const;
  void removeTrackedQuery(const FQuerySpecPtr& query);
  void setQueryActive(const FQuerySpecPtr& query) { setQueryActive(true, query); }
  void setQueryInactive(const FQuerySpecPtr& query) { setQueryActive(false, query); }
  void setQueryActive(bool active, const FQuerySpecPtr& query);
  void setQueryComplete(const FQuerySpecPtr& query);
  void setQueriesCompleteAtPath(const FPath& path);
  bool isQueryComplete(const FQuerySpecPtr& query) const;
  bool hasActiveDefaultQueryAtPath(const FPath& path) const;
  void ensureCompleteTrackedQueryAtPath(const FPathPtr& path);
  bool isIncludedInDefaultCompleteQuery(const FQuerySpecPtr& query) const;
  static uint64_t numberOfQueriesToPrune(const FCachePolicy& policy, uint64_t prunableCount);
  FPruneForest pruneOldQueries(const FCachePolicy& policy);
  uint64_t numberOfPrunableQueries() const;
  std::set<uint64_t> filteredQueryIdsAtPath(const FPath& path) const;
  std::set<std::string> knownCompleteChildrenAtPath(const FPath& path) const;
  // Every query becomes incomplete (stored so too): the server data they
  // stood for was damaged.
  void forgetCompleteness();
  // Raises NSInternalInconsistencyException when memory and storage differ.
  void verifyCache() const;

 private:
  void cacheTrackedQuery(const FTrackedQueryPtr& query);
  void saveAndCache(const FTrackedQueryPtr& query);

  FImmutableTree<QueriesAtPath> trackedQueryTree_;
  FStorageEngine* storageEngine_;
  std::shared_ptr<const FClock> clock_;
  uint64_t currentQueryId_ = 0;
};
