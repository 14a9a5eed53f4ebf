// FSyncTree: the entry point of the local sync engine. Every change arrives
// as a call (user writes, acknowledgements and reverts, server data plain or
// for one tagged query, completed listens, registrations added or removed);
// the tree records user writes in its pending write tree, sends the change
// down its tree of sync points and answers the events to raise, deeper
// locations first. It decides when listens start and stop, hands out tags
// for filtered queries, and keeps the on-disk cache (if any) informed.
//
// What a caller may rely on:
//  - Every entry point answers the events in raising order; only the caller
//    raises them.
//  - Server data with a tag no query holds, or for a path outside the tagged
//    query's location, changes nothing and answers no events.
//  - Not thread-safe: all calls on the database's worker queue. Listen
//    completions hold the tree weakly; create it with std::make_shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Rudivoze/Database/snapshot/FCompoundHash.h"
#include "Rudivoze/Database/sync/FSyncPoint.h"
#include "Rudivoze/Database/sync/FSyncTreeHash.h"
#include "Rudivoze/Database/utilities/FAtomicNumber.h"
#include "Rudivoze/Database/utilities/FClock.h"

class FSyncPersistence;

using FListenCompletion = std::function<std::vector<FEventPtr>(const std::string& status)>;

struct FListenProvider {
  std::function<std::vector<FEventPtr>(const FQuerySpecPtr& query, std::optional<int64_t> tag,
                                       const std::shared_ptr<FSyncTreeHash>& hash,
                                       const FListenCompletion& onComplete)>
      startListening;
  std::function<void(const FQuerySpecPtr& query, std::optional<int64_t> tag)> stopListening;
};

// The listen of one view: its server cache's hashes and its completion.
class FListenContainer : public FSyncTreeHash {
 public:
  FListenContainer(std::shared_ptr<FView> view, FListenCompletion onComplete)
      : view_(std::move(view)), onComplete_(std::move(onComplete)) {}
  const FNodePtr& serverCache() const { return view_->serverCache(); }
  std::string simpleHash() const override;
  std::shared_ptr<const FCompoundHash> compoundHash() const override;
  bool includeCompoundHash() const override;
  const FListenCompletion& onComplete() const { return onComplete_; }

 private:
  std::shared_ptr<FView> view_;
  FListenCompletion onComplete_;
};

class FSyncTree : public std::enable_shared_from_this<FSyncTree> {
 public:
  // Applies one range merge to a node (the repo binds its range merges).
  using FNodeUpdate = std::function<FNodePtr(const FNodePtr&)>;
  using Events = std::vector<FEventPtr>;

  FSyncTree(std::shared_ptr<FSyncPersistence> persistence, FListenProvider listenProvider);
  explicit FSyncTree(FListenProvider listenProvider)
      : FSyncTree(nullptr, std::move(listenProvider)) {}

  Events applyUserOverwriteAtPath(const FPathPtr& path, const FNodePtr& newData, int64_t writeId,
                                  bool visible);
  Events applyUserMergeAtPath(const FPathPtr& path, const FCompoundWritePtr& changedChildren,
                              int64_t writeId);
  Events ackUserWriteWithWriteId(int64_t writeId, bool revert, bool persist, const FClock& clock);
  Events applyServerOverwriteAtPath(const FPathPtr& path, const FNodePtr& newData);
  Events applyServerMergeAtPath(const FPathPtr& path, const FCompoundWritePtr& changedChildren);
  Events applyServerRangeMergeAtPath(const FPathPtr& path, const std::vector<FNodeUpdate>& updates);
  Events applyListenCompleteAtPath(const FPathPtr& path);
  Events applyTaggedQueryOverwriteAtPath(const FPathPtr& path, const FNodePtr& newData,
                                         int64_t tag);
  Events applyTaggedQueryMergeAtPath(const FPathPtr& path, const FCompoundWritePtr& changedChildren,
                                     int64_t tag);
  Events applyTaggedServerRangeMergeAtPath(const FPathPtr& path,
                                           const std::vector<FNodeUpdate>& updates, int64_t tag);
  Events applyTaggedListenCompleteAtPath(const FPathPtr& path, int64_t tag);
  Events addEventRegistration(const FEventRegistrationPtr& registration,
                              const FQuerySpecPtr& query);
  // `registration` null: every registration of the query.
  Events removeEventRegistration(const FEventRegistrationPtr& registration,
                                 const FQuerySpecPtr& query, const os::ErrorPtr& cancelError);
  void keepQuerySynced(const FQuerySpecPtr& query, bool keep);
  Events removeAllWrites();
  FNodePtr calcCompleteEventCacheAtPath(const FPathPtr& path,
                                        const std::vector<int64_t>* excludeWriteIds);

  std::optional<int64_t> tagForQuery(const FQuerySpec& query) const;
  FQuerySpecPtr queryForTag(int64_t tag) const;
  const std::shared_ptr<FWriteTree>& pendingWriteTree() const { return pendingWriteTree_; }
  const FImmutableTree<FSyncPointPtr>& syncPointTree() const { return syncPointTree_; }

 private:
  Events applyOperationToSyncPoints(const FOperation& operation);
  Events applyOperationHelper(const FOperation& operation,
                              const FImmutableTree<FSyncPointPtr>& tree, FNodePtr serverCache,
                              const FWriteTreeRef& writesCache);
  Events applyOperationDescendantsHelper(const FOperation& operation,
                                         const FImmutableTree<FSyncPointPtr>& tree,
                                         FNodePtr serverCache, const FWriteTreeRef& writesCache);
  Events applyTaggedOperation(const FOperation& operation, const FPathPtr& path);
  FCacheNode serverCacheForQuery(const FQuerySpecPtr& query) const;
  std::vector<std::shared_ptr<FView>> collectDistinctViewsForSubTree(
      const FImmutableTree<FSyncPointPtr>& subtree) const;
  void removeTags(const std::vector<FQuerySpecPtr>& queries);
  static FQuerySpecPtr queryForListening(const FQuerySpecPtr& query);
  Events setupListenerOnQuery(const FQuerySpecPtr& query, const std::shared_ptr<FView>& view);
  std::shared_ptr<FListenContainer> createListenerForView(const std::shared_ptr<FView>& view);
  bool coveredByCompleteView(const FPath& path) const;
  // The tagged query and the path relative to it, or nullopt.
  std::optional<std::pair<FQuerySpecPtr, FPathPtr>> taggedTarget(const FPathPtr& path,
                                                                 int64_t tag) const;

  FImmutableTree<FSyncPointPtr> syncPointTree_;
  std::shared_ptr<FWriteTree> pendingWriteTree_;
  std::unordered_map<int64_t, FQuerySpecPtr> tagToQueryMap_;
  std::unordered_map<FQuerySpecPtr, int64_t, FQuerySpecPtrHash, FQuerySpecPtrEqual> queryToTagMap_;
  FListenProvider listenProvider_;
  std::shared_ptr<FSyncPersistence> persistence_;
  FAtomicNumber queryTagCounter_;
  std::unordered_set<FQuerySpecPtr, FQuerySpecPtrHash, FQuerySpecPtrEqual> keepSyncedQueries_;
};
