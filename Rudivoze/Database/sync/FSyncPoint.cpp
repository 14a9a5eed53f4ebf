/*
 * Applies server data, user writes and write acknowledgements to the views of one location and
 * gathers the events they raise. A view is built from a server cache plus the pending writes,
 * stored in views_ beside its query's parameters, and found again by comparing those parameters.
 * Operations reach a view through applyOperationToView, which also passes a filtered view's key
 * changes to persistence_ when there is one. Removal drops a view once it has no registrations
 * left and returns the queries that ended, from which the sync tree decides which listens to stop
 * or restart.
 */
#include "Rudivoze/Database/sync/FSyncPoint.h"

#include <set>

#include "Rudivoze/Database/sync/FSyncPersistence.h"

std::vector<FEventPtr> FSyncPoint::applyOperation(const FOperation& operation,
                                                  const FWriteTreeRef& writesCache,
                                                  const FNodePtr& serverCache,
                                                  const FIndexedNodePtr& orderedServerCache) {
  const FQueryParamsPtr& params = operation.source()->queryParams();
  if (params) {
    for (auto& [viewParams, view] : views_) {
      if (viewParams->isEqual(*params)) {
        return applyOperationToView(operation, *view, writesCache, serverCache, orderedServerCache);
      }
    }
    // The tagged query has no view here, for instance because it was removed while data was on its
    // way. Its data describes only that query's window, so it must not fall through to the other
    // views.
    return {};
  }
  std::vector<FEventPtr> events;
  // A copy: applying never adds or removes views, but stay safe against it.
  auto views = views_;
  for (auto& [viewParams, view] : views) {
    std::vector<FEventPtr> viewEvents =
        applyOperationToView(operation, *view, writesCache, serverCache, orderedServerCache);
    events.insert(events.end(), viewEvents.begin(), viewEvents.end());
  }
  return events;
}

std::vector<FEventPtr> FSyncPoint::applyOperationToView(const FOperation& operation, FView& view,
                                                        const FWriteTreeRef& writesCache,
                                                        const FNodePtr& serverCache,
                                                        const FIndexedNodePtr& orderedServerCache) {
  FViewOperationResult result =
      view.applyOperation(operation, writesCache, serverCache, orderedServerCache);
  // Only a filtered view needs its keys tracked. If a window of two holding a and b takes in c and
  // drops a, added is {c} and removed is {a}; other change types leave the key set as it is.
  if (!view.query()->loadsAllData() && persistence_) {
    std::set<std::string> removed, added;
    for (const FChangePtr& change : result.changes) {
      if (change->type() == FIRDataEventTypeChildAdded) {
        added.insert(*change->childKey());
      } else if (change->type() == FIRDataEventTypeChildRemoved) {
        removed.insert(*change->childKey());
      }
    }
    if (!added.empty() || !removed.empty()) {
      persistence_->updateTrackedQueryKeys(added, removed, view.query());
    }
  }
  // A member of a local object is not moved on return by itself; std::move spares copying the
  // vector.
  return std::move(result.events);
}

std::vector<FEventPtr> FSyncPoint::addEventRegistrationForNonExistingView(
    const FEventRegistrationPtr& registration, const FQuerySpecPtr& query,
    const FWriteTreeRef& writesCache, const FCacheNode& serverCache) {
  // A null server node tells the write tree that the server data is not complete. The result is
  // then null unless a complete value can be worked out all the same.
  FNodePtr eventCache = writesCache.calculateCompleteEventCacheWithCompleteServerCache(
      serverCache.isFullyInitialized() ? serverCache.node() : nullptr);
  bool eventCacheComplete = true;
  // Without a complete value the view starts from the children known so far, and its event cache
  // is marked incomplete.
  if (!eventCache) {
    eventCache =
        writesCache.calculateCompleteEventChildrenWithCompleteServerChildren(serverCache.node());
    eventCacheComplete = false;
  }
  auto eventCacheNode = std::make_shared<const FCacheNode>(
      FIndexedNode::indexedNodeWithNode(eventCache, query->index()), eventCacheComplete, false);
  auto viewCache = std::make_shared<const FViewCache>(
      eventCacheNode, std::make_shared<const FCacheNode>(serverCache));
  auto view = std::make_shared<FView>(query, viewCache);
  // Stores the full starting key set; applyOperationToView later sends only differences against
  // it.
  if (!query->loadsAllData() && persistence_) {
    std::set<std::string> allChildren;
    view->eventCache()->enumerateChildrenUsingBlock(
        [&](const std::string& key, const FNodePtr&, bool*) { allChildren.insert(key); });
    persistence_->setTrackedQueryKeys(allChildren, query);
  }
  // The view must be in views_ before the next call, which looks it up by its parameters.
  views_.emplace_back(query->params(), view);
  return addEventRegistrationForExistingView(registration, query);
}

// The view must already exist, as the lookup is used without a null check; FSyncTree asks
// viewExistsForQuery() first.
std::vector<FEventPtr> FSyncPoint::addEventRegistrationForExistingView(
    const FEventRegistrationPtr& registration, const FQuerySpecPtr& query) {
  std::shared_ptr<FView> view = viewForQuery(*query);
  view->addEventRegistration(registration);
  return view->initialEvents(registration);
}

FTupleRemovedQueriesEvents FSyncPoint::removeEventRegistration(
    const FEventRegistrationPtr& registration, const FQuerySpecPtr& query,
    const os::ErrorPtr& cancelError) {
  FTupleRemovedQueriesEvents result;
  const bool hadCompleteView = hasCompleteView();
  auto removeFrom = [&](size_t i) -> bool {
    // This copy of the pointer keeps the view alive after the erase below, when its query is still
    // read.
    std::shared_ptr<FView> view = views_[i].second;
    std::vector<FEventPtr> events = view->removeEventRegistration(registration, cancelError);
    result.cancelEvents.insert(result.cancelEvents.end(), events.begin(), events.end());
    if (!view->isEmpty()) return false;
    views_.erase(views_.begin() + static_cast<ptrdiff_t>(i));
    if (!view->query()->loadsAllData()) result.removedQueries.push_back(view->query());
    return true;
  };
  if (query->isDefault()) {
    // After an erase the next view slides into slot i, so i moves on only when nothing was erased.
    // A default query takes the registration off every view here.
    for (size_t i = 0; i < views_.size();) {
      if (!removeFrom(i)) ++i;
    }
  } else {
    for (size_t i = 0; i < views_.size(); ++i) {
      if (views_[i].first->isEqual(*query->params())) {
        removeFrom(i);
        break;
      }
    }
  }
  // Complete views are reported once, as the default query, and only when the last of them goes.
  // With two complete views in different orders, removing one reports nothing, since the other
  // still needs the full data.
  if (hadCompleteView && !hasCompleteView()) {
    result.removedQueries.push_back(FQuerySpec::defaultQueryAtPath(query->path()));
  }
  return result;
}

std::vector<std::shared_ptr<FView>> FSyncPoint::queryViews() const {
  std::vector<std::shared_ptr<FView>> result;
  for (const auto& [params, view] : views_) {
    if (!params->loadsAllData()) result.push_back(view);
  }
  return result;
}

std::vector<std::shared_ptr<FView>> FSyncPoint::views() const {
  std::vector<std::shared_ptr<FView>> result;
  for (const auto& [params, view] : views_) result.push_back(view);
  return result;
}

// Views are asked in creation order and the first complete answer wins; null means that no view
// has complete data at the path.
FNodePtr FSyncPoint::completeServerCacheAtPath(const FPath& path) const {
  for (const auto& [params, view] : views_) {
    if (FNodePtr cache = view->completeServerCacheFor(path)) return cache;
  }
  return nullptr;
}

FIndexedNodePtr FSyncPoint::completeOrderedServerCache() const {
  for (const auto& [params, view] : views_) {
    if (!view->completeServerCacheFor(*FPath::empty())) continue;
    // A filtered view is passed over even if it has an answer, because its cache is ordered for a
    // limited window.
    if (!params->loadsAllData()) continue;
    const FIndexedNodePtr& ordered = view->viewCache()->cachedServerSnap()->indexedNode();
    // Ordered now, before the view derives its next cache from it, so that
    // the order is carried over by updates instead of rebuilt each time.
    ordered->ensureIndexed();
    return ordered;
  }
  return nullptr;
}

std::shared_ptr<FView> FSyncPoint::viewForQuery(const FQuerySpec& query) const {
  for (const auto& [params, view] : views_) {
    if (params->isEqual(*query.params())) return view;
  }
  return nullptr;
}

// Several complete views can exist with different orderings; the oldest one is returned.
std::shared_ptr<FView> FSyncPoint::completeView() const {
  for (const auto& [params, view] : views_) {
    if (params->loadsAllData()) return view;
  }
  return nullptr;
}
