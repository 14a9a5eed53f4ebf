// FWriteTree: every user write not yet acknowledged or rejected, in the
// order made, and the layer of the visible ones (visibleWrites) that views
// lay over the server's data. FWriteTreeRef is the tree seen from one path.
//
// What a caller may rely on:
//  - Lookups by id, removal of the oldest write and the checks on removal
//    touch only the writes on the removed write's path (ancestors and
//    descendants), not the whole list, so long queues of writes at distinct
//    paths stay cheap.
//  - removeWriteId() answers whether views must re-evaluate; removing an id
//    that is not pending answers false and changes nothing.
//  - Not thread-safe: used on the database's worker queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Rudivoze/Database/snapshot/FIndex.h"
#include "Rudivoze/Database/sync/FCacheNode.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"

class FWriteTreeRef;
using FWriteTreeRefPtr = std::shared_ptr<const FWriteTreeRef>;

class FWriteTree : public std::enable_shared_from_this<FWriteTree> {
 public:
  using Filter = std::function<bool(const FWriteRecord&)>;

  FWriteTree();
  ~FWriteTree();

  FWriteTreeRefPtr childWritesForPath(const FPathPtr& path);
  void addOverwriteAtPath(const FPathPtr& path, const FNodePtr& newData, int64_t writeId,
                          bool visible);
  void addMergeAtPath(const FPathPtr& path, const FCompoundWritePtr& changedChildren,
                      int64_t writeId);
  FWriteRecordPtr writeForId(int64_t writeId) const;
  bool removeWriteId(int64_t writeId);
  std::vector<FWriteRecordPtr> removeAllWrites();
  std::vector<FWriteRecordPtr> allWrites() const;
  int64_t lastWriteId() const { return lastWriteId_; }
  const FCompoundWritePtr& visibleWrites() const { return visibleWrites_; }

  FNodePtr completeWriteDataAtPath(const FPath& path) const;
  FNodePtr shadowingWriteAtPath(const FPath& path) const { return completeWriteDataAtPath(path); }
  FNodePtr calculateCompleteEventCacheAtPath(const FPathPtr& path,
                                             const FNodePtr& completeServerCache,
                                             const std::vector<int64_t>* excludeWriteIds,
                                             bool includeHiddenWrites) const;
  FNodePtr calculateCompleteEventChildrenAtPath(const FPath& path,
                                                const FNodePtr& completeServerChildren) const;
  FNodePtr calculateEventCacheAfterServerOverwriteAtPath(const FPath& path, const FPath& childPath,
                                                         const FNodePtr& existingEventSnap,
                                                         const FNodePtr& existingServerSnap) const;
  FNodePtr calculateCompleteChildAtPath(const FPath& path, const std::string& childKey,
                                        const FCacheNode& cache) const;
  // `indexedServerData`, when given, is the server data already ordered by
  // `index`; it lets the search skip the scan when no write lies below
  // `path`.
  FNamedNodePtr calculateNextNodeAfterPost(const FNamedNodePtr& post, const FPath& path,
                                           const FNodePtr& completeServerData, bool reverse,
                                           const FIndex& index,
                                           const FIndexedNode* indexedServerData = nullptr) const;
  static bool recordContainsPath(const FWriteRecord& record, const FPath& path);
  void resetTree();
  static const Filter& defaultFilter();
  static FCompoundWritePtr layerTreeFromWrites(const std::vector<FWriteRecordPtr>& writes,
                                               const Filter& filter, const FPathPtr& treeRoot);

 private:
  struct PathIndex;
  std::map<uint64_t, FWriteRecordPtr> records_;
  std::unordered_map<int64_t, uint64_t> sequenceOfId_;
  uint64_t nextSequence_ = 0;
  int64_t lastWriteId_ = -1;
  FCompoundWritePtr visibleWrites_;
  std::unique_ptr<PathIndex> visibleIndex_;
};

class FWriteTreeRef {
 public:
  FWriteTreeRef(FPathPtr path, std::shared_ptr<FWriteTree> writeTree)
      : path_(std::move(path)), writeTree_(std::move(writeTree)) {}
  const FPathPtr& path() const { return path_; }
  FNodePtr calculateCompleteEventCacheWithCompleteServerCache(const FNodePtr& serverCache) const {
    return writeTree_->calculateCompleteEventCacheAtPath(path_, serverCache, nullptr, false);
  }
  FNodePtr calculateCompleteEventChildrenWithCompleteServerChildren(
      const FNodePtr& serverChildren) const {
    return writeTree_->calculateCompleteEventChildrenAtPath(*path_, serverChildren);
  }
  FNodePtr calculateEventCacheAfterServerOverwriteWithChildPath(
      const FPath& childPath, const FNodePtr& existingEventSnap,
      const FNodePtr& existingServerSnap) const {
    return writeTree_->calculateEventCacheAfterServerOverwriteAtPath(
        *path_, childPath, existingEventSnap, existingServerSnap);
  }
  FNodePtr shadowingWriteAtPath(const FPath& path) const {
    return writeTree_->shadowingWriteAtPath(*path_->child(path));
  }
  FNamedNodePtr calculateNextNodeAfterPost(const FNamedNodePtr& post,
                                           const FNodePtr& completeServerData, bool reverse,
                                           const FIndex& index,
                                           const FIndexedNode* indexedServerData = nullptr) const {
    return writeTree_->calculateNextNodeAfterPost(post, *path_, completeServerData, reverse, index,
                                                  indexedServerData);
  }
  FNodePtr calculateCompleteChild(const std::string& childKey, const FCacheNode& cache) const {
    return writeTree_->calculateCompleteChildAtPath(*path_, childKey, cache);
  }
  FWriteTreeRefPtr childWriteTreeRef(const std::string& childKey) const {
    return std::make_shared<const FWriteTreeRef>(path_->childFromString(childKey), writeTree_);
  }

 private:
  FPathPtr path_;
  std::shared_ptr<FWriteTree> writeTree_;
};
