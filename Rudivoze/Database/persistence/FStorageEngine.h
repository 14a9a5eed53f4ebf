// FStorageEngine: what the persistence manager and the tracked query
// manager need of an on-disk cache: pending user writes, server data by
// path, tracked queries and their keys. Every call that writes answers
// whether the data reached storage.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/FPruneForest.h"
#include "Rudivoze/Database/persistence/FTrackedQuery.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"

// The name of the exception an on-disk cache's open (or its first read of
// the pending writes and tracked queries) throws when one of its files
// could not be read, looked at or opened for now (an I/O error, no memory,
// no descriptors, an interrupted call). Nothing in it was touched, and the
// same open may pass later; its reason names the file and the system's
// reason.
inline constexpr const char* kCacheClosedForNowException = "RudivozeDatabasePersistenceClosedForNow";

class FStorageEngine {
 public:
  virtual ~FStorageEngine() = default;
  virtual void close() = 0;

  virtual bool saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) = 0;
  virtual bool saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) = 0;
  virtual bool removeUserWrite(int64_t writeId) = 0;
  virtual bool removeAllUserWrites() = 0;
  // Ordered by write id.
  virtual std::vector<FWriteRecordPtr> userWrites() = 0;
  // New writes take ids from here up: lower ones may still name writes the
  // engine holds without answering them from userWrites().
  virtual int64_t lowestUnusedWriteId() { return 0; }

  virtual FNodePtr serverCacheAtPath(const FPath& path) = 0;
  virtual FNodePtr serverCacheForKeys(const std::set<std::string>& keys, const FPath& path) = 0;
  virtual bool updateServerCache(const FNodePtr& node, const FPath& path, bool merge) = 0;
  virtual bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) = 0;
  virtual uint64_t serverCacheEstimatedSizeInBytes() = 0;
  virtual bool pruneCache(const FPruneForest& forest, const FPath& path) = 0;

  virtual std::vector<FTrackedQueryPtr> loadTrackedQueries() = 0;
  virtual bool saveTrackedQuery(const FTrackedQuery& query) = 0;
  virtual bool removeTrackedQuery(uint64_t queryId) = 0;
  virtual bool setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) = 0;
  virtual bool updateTrackedQueryKeys(const std::set<std::string>& added,
                                      const std::set<std::string>& removed, uint64_t queryId) = 0;
  virtual std::set<std::string> trackedQueryKeysForQuery(uint64_t queryId) = 0;
  // How many times the server data was found damaged and repaired (or
  // replaced) since the engine opened; after each, no stored tracked query
  // is complete any more.
  virtual uint64_t serverCacheRepairs() const { return 0; }
};
