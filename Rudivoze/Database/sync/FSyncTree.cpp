/*
 * Keeps the views of a whole database in step with server data and local writes, and decides which
 * server listens have to run. Sync points sit in syncPointTree_ by path: an untagged operation is
 * walked down from the root, while a tagged one goes straight to the location of its query. Local
 * writes enter pendingWriteTree_ before the views are updated, so that the views can take them
 * into account. Adding a registration may start a listen and stop those it covers; removing one
 * may bring covered listens back. The two tag maps change together, and a tag must outlive the
 * stop of its listen.
 */
#include "Rudivoze/Database/sync/FSyncTree.h"

#include <map>

#include "Rudivoze/Database/snapshot/FServerValues.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FSyncPersistence.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FUtilities.h"

std::string FListenContainer::simpleHash() const {
  return std::string(serverCache()->dataHash());
}

std::shared_ptr<const FCompoundHash> FListenContainer::compoundHash() const {
  return std::make_shared<const FCompoundHash>(FCompoundHash::fromNode(serverCache()));
}

// The estimate must exceed 1024: a node estimated at exactly 1024 gets no compound hash, one at
// 1025 does.
bool FListenContainer::includeCompoundHash() const {
  return FSnapshotUtilities::estimateSerializedNodeSize(*serverCache()) > 1024;
}

FSyncTree::FSyncTree(std::shared_ptr<FSyncPersistence> persistence, FListenProvider listenProvider)
    : pendingWriteTree_(std::make_shared<FWriteTree>()),
      listenProvider_(std::move(listenProvider)),
      persistence_(std::move(persistence)) {}

FSyncTree::Events FSyncTree::applyUserOverwriteAtPath(const FPathPtr& path, const FNodePtr& newData,
                                                      int64_t writeId, bool visible) {
  // The write is recorded first because applyOperationToSyncPoints reads the pending writes
  // afresh. An invisible write is recorded too, but it raises no events.
  pendingWriteTree_->addOverwriteAtPath(path, newData, writeId, visible);
  if (!visible) return {};
  return applyOperationToSyncPoints(FOverwrite(FOperationSource::userInstance(), path, newData));
}

FSyncTree::Events FSyncTree::applyUserMergeAtPath(const FPathPtr& path,
                                                  const FCompoundWritePtr& changedChildren,
                                                  int64_t writeId) {
  pendingWriteTree_->addMergeAtPath(path, changedChildren, writeId);
  return applyOperationToSyncPoints(
      FMerge(FOperationSource::userInstance(), path, changedChildren));
}

// Takes a write out of the pending tree once its outcome is known. With revert its effect is
// dropped; otherwise its resolved data is also stored on disk as server data. An unknown id yields
// no events and touches nothing.
FSyncTree::Events FSyncTree::ackUserWriteWithWriteId(int64_t writeId, bool revert, bool persist,
                                                     const FClock& clock) {
  // The record is fetched before the removal, since its path, data and visibility are still needed
  // afterwards.
  FWriteRecordPtr write = pendingWriteTree_->writeForId(writeId);
  if (!write) return {};
  const bool needsReevaluation = pendingWriteTree_->removeWriteId(writeId);
  if (write->visible() && persistence_) {
    if (persist) persistence_->removeUserWrite(writeId);
    if (!revert) {
      // Deferred values are resolved with the given clock before storing, so the server cache on
      // disk gets concrete values instead of placeholders.
      os::Dictionary serverValues = FServerValues::generateServerValues(clock);
      if (write->isOverwrite()) {
        persistence_->applyUserWrite(
            FServerValues::resolveDeferredValueSnapshot(write->overwrite(), serverValues),
            write->path());
      } else {
        persistence_->applyUserMerge(
            *FServerValues::resolveDeferredValueCompoundWrite(write->merge(), serverValues),
            write->path());
      }
    }
  }
  // The disk work above has to happen even when the views need no new look, so this return comes
  // after it.
  if (!needsReevaluation) return {};
  // Marks the places the write touched, relative to its own path. An overwrite marks the root of
  // that tree; a merge of b and c/d at /a marks b and c/d, so that siblings under /a are not
  // counted as affected.
  FImmutableTree<bool> affectedTree;
  if (write->isOverwrite()) {
    affectedTree = affectedTree.setValue(true, *FPath::empty());
  } else {
    write->merge()->enumerateWrites([&](const FPathPtr& path, const FNodePtr&, bool*) {
      affectedTree = affectedTree.setValue(true, *path);
    });
  }
  return applyOperationToSyncPoints(FAckUserWrite(write->path(), affectedTree, revert));
}

FSyncTree::Events FSyncTree::applyServerOverwriteAtPath(const FPathPtr& path,
                                                        const FNodePtr& newData) {
  // An untagged overwrite carries the whole value at the path, so it is stored under the default
  // query there.
  if (persistence_) {
    persistence_->updateServerCacheWithNode(newData, FQuerySpec::defaultQueryAtPath(path));
  }
  return applyOperationToSyncPoints(FOverwrite(FOperationSource::serverInstance(), path, newData));
}

FSyncTree::Events FSyncTree::applyServerMergeAtPath(const FPathPtr& path,
                                                    const FCompoundWritePtr& changedChildren) {
  if (persistence_) persistence_->updateServerCacheWithMerge(*changedChildren, path);
  return applyOperationToSyncPoints(
      FMerge(FOperationSource::serverInstance(), path, changedChildren));
}

// Turns range updates into one plain overwrite. Each update works on the result of the one before,
// so for updates u1 and u2 the new value is u2(u1(node)) and their order matters. Without a
// complete view at exactly this path there is no base to update, and nothing is applied.
FSyncTree::Events FSyncTree::applyServerRangeMergeAtPath(const FPathPtr& path,
                                                         const std::vector<FNodeUpdate>& updates) {
  const FSyncPointPtr* syncPoint = syncPointTree_.valueAtPath(*path);
  if (!syncPoint) return {};
  std::shared_ptr<FView> view = (*syncPoint)->completeView();
  if (!view) return {};
  FNodePtr node = view->serverCache();
  for (const FNodeUpdate& update : updates) node = update(node);
  return applyServerOverwriteAtPath(path, node);
}

FSyncTree::Events FSyncTree::applyListenCompleteAtPath(const FPathPtr& path) {
  if (persistence_) persistence_->setQueryComplete(FQuerySpec::defaultQueryAtPath(path));
  return applyOperationToSyncPoints(FListenComplete(FOperationSource::serverInstance(), path));
}

// Finds the query behind a tag and rewrites the path relative to it: for a tag of a query at /a,
// data for /a/b gives the relative path b. A tag already dropped by removeTags gives nullopt, so
// late data for a stopped listen is ignored.
std::optional<std::pair<FQuerySpecPtr, FPathPtr>> FSyncTree::taggedTarget(const FPathPtr& path,
                                                                          int64_t tag) const {
  FQuerySpecPtr query = queryForTag(tag);
  // The tag and the path come from the server: data for a path outside the
  // tagged query's location is not applied.
  if (!query || !query->path()->contains(*path)) return std::nullopt;
  return std::make_pair(query, FPath::relativePathFrom(query->path(), path));
}

FSyncTree::Events FSyncTree::applyTaggedQueryOverwriteAtPath(const FPathPtr& path,
                                                             const FNodePtr& newData, int64_t tag) {
  auto target = taggedTarget(path, tag);
  if (!target) return {};
  auto& [query, relativePath] = *target;
  // Data at the query's own location is just the filtered window and is stored under that query.
  // Data further down is the full value of that deeper path, so it is stored there under the
  // default query.
  if (persistence_) {
    persistence_->updateServerCacheWithNode(
        newData, relativePath->isEmpty() ? query : FQuerySpec::defaultQueryAtPath(path));
  }
  return applyTaggedOperation(
      FOverwrite(FOperationSource::forServerTaggedQuery(query->params()), relativePath, newData),
      query->path());
}

FSyncTree::Events FSyncTree::applyTaggedQueryMergeAtPath(const FPathPtr& path,
                                                         const FCompoundWritePtr& changedChildren,
                                                         int64_t tag) {
  auto target = taggedTarget(path, tag);
  if (!target) return {};
  auto& [query, relativePath] = *target;
  // The disk cache is given the absolute path, while the operation below carries the path relative
  // to the query.
  if (persistence_) persistence_->updateServerCacheWithMerge(*changedChildren, path);
  return applyTaggedOperation(FMerge(FOperationSource::forServerTaggedQuery(query->params()),
                                     relativePath, changedChildren),
                              query->path());
}

// The tagged form of applyServerRangeMergeAtPath. The base is the server cache of the query's own
// view, looked up in the sync point at `path`, so `path` has to be the query's location.
FSyncTree::Events FSyncTree::applyTaggedServerRangeMergeAtPath(
    const FPathPtr& path, const std::vector<FNodeUpdate>& updates, int64_t tag) {
  FQuerySpecPtr query = queryForTag(tag);
  if (!query) return {};
  const FSyncPointPtr* syncPoint = syncPointTree_.valueAtPath(*path);
  if (!syncPoint) return {};
  std::shared_ptr<FView> view = (*syncPoint)->viewForQuery(*query);
  if (!view) return {};
  FNodePtr node = view->serverCache();
  for (const FNodeUpdate& update : updates) node = update(node);
  return applyTaggedQueryOverwriteAtPath(path, node, tag);
}

FSyncTree::Events FSyncTree::applyTaggedListenCompleteAtPath(const FPathPtr& path, int64_t tag) {
  auto target = taggedTarget(path, tag);
  if (!target) return {};
  auto& [query, relativePath] = *target;
  if (persistence_) persistence_->setQueryComplete(query);
  return applyTaggedOperation(
      FListenComplete(FOperationSource::forServerTaggedQuery(query->params()), relativePath),
      query->path());
}

// `path` is the query's location and the operation's path is relative to it. Only this one sync
// point is told; those below it are not visited, unlike with applyOperationToSyncPoints.
FSyncTree::Events FSyncTree::applyTaggedOperation(const FOperation& operation,
                                                  const FPathPtr& path) {
  const FSyncPointPtr* syncPoint = syncPointTree_.valueAtPath(*path);
  if (!syncPoint) return {};
  FWriteTreeRefPtr writes = pendingWriteTree_->childWritesForPath(path);
  return (*syncPoint)->applyOperation(operation, *writes, nullptr);
}

bool FSyncTree::coveredByCompleteView(const FPath& path) const {
  bool found = false;
  syncPointTree_.forEachOnPathWhileBlock(path, [&](const FPathPtr&, const FSyncPointPtr& point) {
    found = found || point->hasCompleteView();
    return !found;
  });
  return found;
}

FSyncTree::Events FSyncTree::addEventRegistration(const FEventRegistrationPtr& registration,
                                                  const FQuerySpecPtr& query) {
  const FPathPtr& path = query->path();
  // Worked out before the new view exists, so that the view cannot count as covering itself.
  const bool foundCompleteView = coveredByCompleteView(*path);
  if (persistence_) persistence_->setQueryActive(query);
  FSyncPointPtr syncPoint;
  if (const FSyncPointPtr* existing = syncPointTree_.valueAtPath(*path)) {
    syncPoint = *existing;
  } else {
    syncPoint = std::make_shared<FSyncPoint>(persistence_);
    syncPointTree_ = syncPointTree_.setValue(syncPoint, *path);
  }
  // An existing view already has its tag and either its own listen or one that covers it, so only
  // the registration is added.
  if (syncPoint->viewExistsForQuery(*query)) {
    return syncPoint->addEventRegistrationForExistingView(registration, query);
  }
  if (!query->loadsAllData()) {
    // The tag must be in both maps before setupListenerOnQuery runs, which looks it up. A filtered
    // query gets a tag even while a complete view covers it, so its listen can start later under
    // the same tag.
    const auto tag = static_cast<int64_t>(queryTagCounter_.getAndIncrement());
    tagToQueryMap_[tag] = query;
    queryToTagMap_[query] = tag;
  }
  FWriteTreeRefPtr writes = pendingWriteTree_->childWritesForPath(path);
  // The server cache is computed before the call adds the view, so the new view does not feed on
  // itself.
  Events events = syncPoint->addEventRegistrationForNonExistingView(registration, query, *writes,
                                                                    serverCacheForQuery(query));
  if (!foundCompleteView) {
    Events listenEvents = setupListenerOnQuery(query, syncPoint->viewForQuery(*query));
    events.insert(events.end(), listenEvents.begin(), listenEvents.end());
  }
  return events;
}

// Finds the best starting data for a new view. A complete cache held by a sync point on the path
// comes first, then a complete one from disk. Failing both, the node is pieced together from
// complete children and marked incomplete.
FCacheNode FSyncTree::serverCacheForQuery(const FQuerySpecPtr& query) const {
  const FPathPtr& path = query->path();
  FNodePtr serverCache;
  // The query's path is made relative to each sync point: for a query at /a/b, the point at /a is
  // asked for b. The walk ends at the first complete answer.
  syncPointTree_.forEachOnPathWhileBlock(
      *path, [&](const FPathPtr& pathToSyncPoint, const FSyncPointPtr& point) {
        if (!serverCache) {
          serverCache =
              point->completeServerCacheAtPath(*FPath::relativePathFrom(pathToSyncPoint, path));
        }
        return !serverCache;
      });
  if (serverCache) {
    return FCacheNode(FIndexedNode::indexedNodeWithNode(serverCache, query->index()), true, false);
  }
  FCacheNodePtr persisted = persistence_ ? persistence_->serverCacheForQuery(query) : nullptr;
  if (persisted && persisted->isFullyInitialized()) return *persisted;
  FNodePtr node = FEmptyNode::emptyNode();
  // Only direct children with a complete cache at their own root contribute; data held deeper is
  // not collected.
  syncPointTree_.subtreeAtPath(*path).forEachChild(
      [&](const std::string& key, const FSyncPointPtr& point) {
        if (FNodePtr complete = point->completeServerCacheAtPath(*FPath::empty())) {
          node = node->updateImmediateChild(key, complete);
        }
      });
  if (persisted) {
    persisted->node()->enumerateChildrenUsingBlock(
        [&](const std::string& key, const FNodePtr& child, bool*) {
          // A child held in memory wins over the one on disk, which only fills gaps. If memory has
          // b and disk has b and c, the node gets b from memory and c from disk.
          if (!node->hasChild(key)) node = node->updateImmediateChild(key, child);
        });
  }
  return FCacheNode(FIndexedNode::indexedNodeWithNode(node, query->index()), false, false);
}

// Removes a registration and brings the listens into line with what is left: covered views below
// get their own listens back, the listen no longer needed is stopped, and its tag goes last.
FSyncTree::Events FSyncTree::removeEventRegistration(const FEventRegistrationPtr& registration,
                                                     const FQuerySpecPtr& query,
                                                     const os::ErrorPtr& cancelError) {
  const FPathPtr& path = query->path();
  const FSyncPointPtr* found = syncPointTree_.valueAtPath(*path);
  // A default query passes without a view of its own, because it removes the registration from all
  // views at the location.
  if (!found || (!query->isDefault() && !(*found)->viewExistsForQuery(*query))) return {};
  // An owning copy is needed: `found` points into the tree, which is replaced below when the sync
  // point becomes empty.
  FSyncPointPtr syncPoint = *found;
  FTupleRemovedQueriesEvents removed =
      syncPoint->removeEventRegistration(registration, query, cancelError);
  if (syncPoint->isEmpty()) syncPointTree_ = syncPointTree_.removeValueAtPath(*path);
  bool removingDefault = false;
  for (const FQuerySpecPtr& removedQuery : removed.removedQueries) {
    if (persistence_) persistence_->setQueryInactive(removedQuery);
    removingDefault = removingDefault || removedQuery->loadsAllData();
  }
  // Asked after the removal, so that it reflects the remaining views. If a complete view still
  // covers the path, its listen goes on delivering and nothing has to be started or stopped.
  const bool covered = coveredByCompleteView(*path);
  if (removingDefault && !covered) {
    FImmutableTree<FSyncPointPtr> subtree = syncPointTree_.subtreeAtPath(*path);
    if (!subtree.isEmpty()) {
      // Views that relied on the complete listen now need their own. They are started before the
      // old listen is stopped below.
      for (const std::shared_ptr<FView>& view : collectDistinctViewsForSubTree(subtree)) {
        std::shared_ptr<FListenContainer> listener = createListenerForView(view);
        listenProvider_.startListening(queryForListening(view->query()),
                                       tagForQuery(*view->query()), listener,
                                       listener->onComplete());
      }
    }
  }
  // With a cancelError nothing is stopped: the listen callback passes one when the listen itself
  // has failed.
  if (!covered && !removed.removedQueries.empty() && !cancelError) {
    // Filtered queries removed together with the complete view had no listen of their own while it
    // covered them, so only the default listen is stopped. Without a complete view each removed
    // query had its own, found by its tag.
    if (removingDefault) {
      listenProvider_.stopListening(queryForListening(query), std::nullopt);
    } else {
      for (const FQuerySpecPtr& removedQuery : removed.removedQueries) {
        listenProvider_.stopListening(queryForListening(removedQuery), tagForQuery(*removedQuery));
      }
    }
  }
  // Comes after the stops, which still look up the tags.
  removeTags(removed.removedQueries);
  return std::move(removed.cancelEvents);
}

// Picks the fewest views whose listens cover the subtree, working from the children upwards. A
// complete view stands for everything below it, so the children's lists are dropped. Otherwise the
// filtered views here are joined with those lists: with a filtered view at /a and complete ones at
// /a/b and /a/b/c, the result holds the views at /a and /a/b.
std::vector<std::shared_ptr<FView>> FSyncTree::collectDistinctViewsForSubTree(
    const FImmutableTree<FSyncPointPtr>& subtree) const {
  using Views = std::optional<std::vector<std::shared_ptr<FView>>>;
  Views views = subtree.foldWithBlock<Views>([](const FPathPtr&, const FSyncPointPtr* point,
                                                std::map<std::string, Views>& children) -> Views {
    std::vector<std::shared_ptr<FView>> result;
    if (point && (*point)->hasCompleteView()) {
      result.push_back((*point)->completeView());
      return result;
    }
    if (point) result = (*point)->queryViews();
    // The block returns a filled optional even for an empty list, so the children's entries can be
    // dereferenced.
    for (auto& [key, childViews] : children) {
      result.insert(result.end(), childViews->begin(), childViews->end());
    }
    return result;
  });
  return views ? *views : std::vector<std::shared_ptr<FView>>{};
}

// Clears both directions of the mapping. Queries that load all data have no tag and are skipped,
// as are those whose tag is already gone.
void FSyncTree::removeTags(const std::vector<FQuerySpecPtr>& queries) {
  for (const FQuerySpecPtr& query : queries) {
    if (query->loadsAllData()) continue;
    auto it = queryToTagMap_.find(query);
    if (it == queryToTagMap_.end()) continue;
    tagToQueryMap_.erase(it->second);
    queryToTagMap_.erase(it);
  }
}

// A query that loads all data but has other parameters, such as an ordering, listens as the
// default query. Views that differ only in order can thus share one listen at a location.
FQuerySpecPtr FSyncTree::queryForListening(const FQuerySpecPtr& query) {
  if (query->loadsAllData() && !query->isDefault()) {
    return FQuerySpec::defaultQueryAtPath(query->path());
  }
  return query;
}

// Starts the listen for a new view and returns the events the provider hands back at once. The tag
// has to be assigned beforehand.
FSyncTree::Events FSyncTree::setupListenerOnQuery(const FQuerySpecPtr& query,
                                                  const std::shared_ptr<FView>& view) {
  std::optional<int64_t> tag = tagForQuery(*query);
  std::shared_ptr<FListenContainer> listener = createListenerForView(view);
  Events events = listenProvider_.startListening(queryForListening(query), tag, listener,
                                                 listener->onComplete());
  // A tagged listen delivers just a window of its location, so it replaces no other listen.
  if (tag) return events;
  // A default listen covers everything below: the listens it covers stop.
  using Queries = std::optional<std::vector<FQuerySpecPtr>>;
  Queries queriesToStop =
      syncPointTree_.subtreeAtPath(*query->path())
          .foldWithBlock<Queries>([](const FPathPtr& relativePath, const FSyncPointPtr* point,
                                     std::map<std::string, Queries>& children) -> Queries {
            std::vector<FQuerySpecPtr> result;
            // The empty relative path is the location whose listen has just started, so its
            // complete view must not be stopped. Filtered views there are, since the new listen
            // covers them. Further down, a complete view hides what lies below it, because nothing
            // there had its own listen.
            if (!relativePath->isEmpty() && point && (*point)->hasCompleteView()) {
              result.push_back((*point)->completeView()->query());
              return result;
            }
            if (point) {
              for (const auto& v : (*point)->queryViews()) {
                result.push_back(v->query());
              }
            }
            for (auto& [key, childQueries] : children) {
              result.insert(result.end(), childQueries->begin(), childQueries->end());
            }
            return result;
          });
  if (queriesToStop) {
    for (const FQuerySpecPtr& queryToStop : *queriesToStop) {
      listenProvider_.stopListening(queryForListening(queryToStop), tagForQuery(*queryToStop));
    }
  }
  return events;
}

// Ties a view to the callback that reports how its listen went. The tag is read here and kept in
// the callback, so it must be assigned before this call.
std::shared_ptr<FListenContainer> FSyncTree::createListenerForView(
    const std::shared_ptr<FView>& view) {
  FQuerySpecPtr query = view->query();
  std::optional<int64_t> tag = tagForQuery(*query);
  // The weak pointer keeps a waiting callback from holding the tree alive; once the tree is gone
  // the callback returns no events. It works only if the tree is owned by a shared_ptr.
  std::weak_ptr<FSyncTree> weakSelf = weak_from_this();
  return std::make_shared<FListenContainer>(
      view, [weakSelf, query, tag](const std::string& status) -> Events {
        std::shared_ptr<FSyncTree> self = weakSelf.lock();
        if (!self) return {};
        if (status == "ok") {
          return tag ? self->applyTaggedListenCompleteAtPath(query->path(), *tag)
                     : self->applyListenCompleteAtPath(query->path());
        }
        os::ErrorPtr error = FUtilities::errorForStatus(status);
        FFWarn("I-RDB038012", "Listener at %s failed: %s", query->path()->toString().c_str(),
               status.c_str());
        // A failed listen takes the query out through the normal removal path. Because an error is
        // passed, views below can get their listens back, but no stop is sent for the failed one.
        return self->removeEventRegistration(nullptr, query, error);
      });
}

// The set makes repeated calls harmless: two calls with keep true add one registration, and a
// single call with keep false takes it away.
void FSyncTree::keepQuerySynced(const FQuerySpecPtr& query, bool keep) {
  const bool kept = keepSyncedQueries_.count(query) != 0;
  if (keep && !kept) {
    addEventRegistration(FKeepSyncedEventRegistration::instance(), query);
    keepSyncedQueries_.insert(query);
  } else if (!keep && kept) {
    removeEventRegistration(FKeepSyncedEventRegistration::instance(), query, nullptr);
    keepSyncedQueries_.erase(query);
  }
}

// Drops all pending writes, on disk first and then in memory. The views are refreshed by one
// reverting acknowledgement that marks the root as affected, instead of one for each write. If no
// write was pending in memory, no events are raised.
FSyncTree::Events FSyncTree::removeAllWrites() {
  if (persistence_) persistence_->removeAllUserWrites();
  std::vector<FWriteRecordPtr> removed = pendingWriteTree_->removeAllWrites();
  if (removed.empty()) return {};
  FImmutableTree<bool> affectedTree = FImmutableTree<bool>().setValue(true, *FPath::empty());
  return applyOperationToSyncPoints(FAckUserWrite(FPath::empty(), affectedTree, true));
}

// Lays the pending writes over a complete server cache found on the path. The cache may be null,
// and then the write tree has to answer from the writes alone. Writes listed in excludeWriteIds
// are passed on to be left out.
FNodePtr FSyncTree::calcCompleteEventCacheAtPath(const FPathPtr& path,
                                                 const std::vector<int64_t>* excludeWriteIds) {
  FNodePtr serverCache = syncPointTree_.findOnPath(
      *path, [&](const FPathPtr& pathSoFar, const FSyncPointPtr& point) -> FNodePtr {
        return point->completeServerCacheAtPath(*FPath::relativePathFrom(pathSoFar, path));
      });
  return pendingWriteTree_->calculateCompleteEventCacheAtPath(path, serverCache, excludeWriteIds,
                                                              true);
}

std::optional<int64_t> FSyncTree::tagForQuery(const FQuerySpec& query) const {
  // The map is keyed by shared pointers, so the lookup wraps the reference in one that points at
  // the query without owning it. It allocates nothing and must not be kept beyond this lookup.
  auto it = queryToTagMap_.find(
      std::shared_ptr<const FQuerySpec>(std::shared_ptr<const FQuerySpec>(), &query));
  if (it == queryToTagMap_.end()) return std::nullopt;
  return it->second;
}

FQuerySpecPtr FSyncTree::queryForTag(int64_t tag) const {
  auto it = tagToQueryMap_.find(tag);
  return it == tagToQueryMap_.end() ? nullptr : it->second;
}

// Starts at the root with all pending writes and no server cache; the walk picks up a cache at the
// first sync point that has a complete one.
FSyncTree::Events FSyncTree::applyOperationToSyncPoints(const FOperation& operation) {
  FWriteTreeRefPtr writes = pendingWriteTree_->childWritesForPath(FPath::empty());
  return applyOperationHelper(operation, syncPointTree_, nullptr, *writes);
}

// Follows the operation's path down one key at a time, then hands over to
// applyOperationDescendantsHelper where the path ends. Events from deeper locations come before
// those of the sync point here. For an operation at /a/b the order is: everything at and below
// /a/b, then /a, then the root.
FSyncTree::Events FSyncTree::applyOperationHelper(const FOperation& operation,
                                                  const FImmutableTree<FSyncPointPtr>& tree,
                                                  FNodePtr serverCache,
                                                  const FWriteTreeRef& writesCache) {
  if (operation.path()->isEmpty()) {
    return applyOperationDescendantsHelper(operation, tree, serverCache, writesCache);
  }
  const FSyncPointPtr* syncPoint = tree.value();
  FIndexedNodePtr ordered;
  // A cache from further up is kept and narrowed child by child. Only when there is none is this
  // sync point asked, and only then is the ordered form known; it must belong to the same node as
  // serverCache.
  if (!serverCache && syncPoint) {
    serverCache = (*syncPoint)->completeServerCacheAtPath(*FPath::empty());
    if (serverCache) ordered = (*syncPoint)->completeOrderedServerCache();
  }
  Events events;
  const std::string& childKey = *operation.path()->getFront();
  FOperationPtr childOperation = operation.operationForChild(childKey);
  const FImmutableTree<FSyncPointPtr>* childTree = tree.children().get(childKey);
  // The walk goes no deeper if the operation does not concern the child or no sync point lies
  // below it. The sync point here is still told.
  if (childOperation && childTree) {
    FNodePtr childServerCache = serverCache ? serverCache->getImmediateChild(childKey) : nullptr;
    FWriteTreeRefPtr childWrites = writesCache.childWriteTreeRef(childKey);
    events = applyOperationHelper(*childOperation, *childTree, childServerCache, *childWrites);
  }
  if (syncPoint) {
    Events own = (*syncPoint)->applyOperation(operation, writesCache, serverCache, ordered);
    events.insert(events.end(), own.begin(), own.end());
  }
  return events;
}

// Handles locations at or below the operation's target. Unlike the walk above it visits each child
// subtree, because a change at the target can affect any of them, and again puts the children's
// events before its own.
FSyncTree::Events FSyncTree::applyOperationDescendantsHelper(
    const FOperation& operation, const FImmutableTree<FSyncPointPtr>& tree, FNodePtr serverCache,
    const FWriteTreeRef& writesCache) {
  const FSyncPointPtr* syncPoint = tree.value();
  FIndexedNodePtr ordered;
  if (!serverCache && syncPoint) {
    serverCache = (*syncPoint)->completeServerCacheAtPath(*FPath::empty());
    if (serverCache) ordered = (*syncPoint)->completeOrderedServerCache();
  }
  Events events;
  tree.children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& childKey, const FImmutableTree<FSyncPointPtr>& childTree, bool*) {
        FOperationPtr childOperation = operation.operationForChild(childKey);
        // A null child operation means that nothing changes below this key, so the whole subtree
        // is skipped.
        if (!childOperation) return;
        // Cache and writes are narrowed by the same key as the operation, so all three describe
        // the same location at each level.
        FNodePtr childServerCache =
            serverCache ? serverCache->getImmediateChild(childKey) : nullptr;
        FWriteTreeRefPtr childWrites = writesCache.childWriteTreeRef(childKey);
        Events childEvents = applyOperationDescendantsHelper(*childOperation, childTree,
                                                             childServerCache, *childWrites);
        events.insert(events.end(), childEvents.begin(), childEvents.end());
      });
  if (syncPoint) {
    Events own = (*syncPoint)->applyOperation(operation, writesCache, serverCache, ordered);
    events.insert(events.end(), own.begin(), own.end());
  }
  return events;
}
