// FViewProcessor: applies one operation to a view's caches (server cache and
// event cache) through the query's node filter and reports the child changes
// (plus a value change when due) from which the view makes events.
//
// What a caller may rely on: a pure function of its inputs; an operation of
// an unknown type raises NSInternalInconsistencyException. The complete
// server cache may come with its children already ordered by the query's
// index (orderedCompleteCache); refilling a limited window then does not scan
// every child.
#pragma once

#include <memory>
#include <vector>

#include "Rudivoze/Database/sync/FNodeFilter.h"
#include "Rudivoze/Database/sync/FOperation.h"
#include "Rudivoze/Database/sync/FViewCache.h"
#include "Rudivoze/Database/sync/FWriteTree.h"

struct FViewProcessorResult {
  FViewCachePtr viewCache;
  std::vector<FChangePtr> changes;
};

class FViewProcessor {
 public:
  explicit FViewProcessor(std::shared_ptr<FNodeFilter> filter) : filter_(std::move(filter)) {}

  FViewProcessorResult applyOperationOn(
      const FViewCachePtr& oldViewCache, const FOperation& operation,
      const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
      const FIndexedNodePtr& orderedCompleteCache = nullptr) const;
  static bool cacheHasChild(const FViewCache& viewCache, const std::string& key) {
    return viewCache.cachedEventSnap()->isCompleteForChild(key);
  }

 private:
  std::vector<FChangePtr> maybeAddValueFromOldViewCache(const FViewCache& oldViewCache,
                                                        const FViewCache& newViewCache,
                                                        std::vector<FChangePtr> changes) const;
  FViewCachePtr generateEventCacheAfterServerEvent(const FViewCachePtr& viewCache,
                                                   const FPath& changePath,
                                                   const FWriteTreeRef& writesCache,
                                                   const FCompleteChildSource& source,
                                                   FChildChangeAccumulator* accumulator) const;
  FViewCachePtr applyServerOverwrite(const FViewCachePtr& oldViewCache, const FPath& changePath,
                                     const FNodePtr& changedSnap, const FWriteTreeRef& writesCache,
                                     const FNodePtr& completeCache, bool filterServerNode,
                                     FChildChangeAccumulator* accumulator) const;
  FViewCachePtr applyUserOverwrite(const FViewCachePtr& oldViewCache, const FPath& changePath,
                                   const FNodePtr& changedSnap, const FWriteTreeRef& writesCache,
                                   const FNodePtr& completeCache,
                                   FChildChangeAccumulator* accumulator) const;
  FViewCachePtr applyServerMerge(const FViewCachePtr& viewCache, const FPath& path,
                                 const FCompoundWrite& changedChildren,
                                 const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
                                 bool filterServerNode, FChildChangeAccumulator* accumulator) const;
  FViewCachePtr applyUserMerge(const FViewCachePtr& viewCache, const FPath& path,
                               const FCompoundWrite& changedChildren,
                               const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
                               FChildChangeAccumulator* accumulator) const;
  FViewCachePtr ackUserWrite(const FViewCachePtr& viewCache, const FPath& ackPath,
                             const FImmutableTree<bool>& affectedTree,
                             const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
                             FChildChangeAccumulator* accumulator) const;
  FViewCachePtr revertUserWrite(const FViewCachePtr& viewCache, const FPath& path,
                                const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
                                FChildChangeAccumulator* accumulator) const;
  FViewCachePtr listenComplete(const FViewCachePtr& viewCache, const FPath& path,
                               const FWriteTreeRef& writesCache, const FNodePtr& serverCache,
                               FChildChangeAccumulator* accumulator) const;

  std::shared_ptr<FNodeFilter> filter_;
  mutable const FIndexedNode* orderedServerCache_ = nullptr;
};
