/*
 * Runs one query's caches through the processor and turns the resulting changes into events. The
 * constructor filters the given caches once; after that each operation swaps in a whole new view
 * cache, and its events are generated against that new cache. They go to the registrations held at
 * that moment, while a newly added one is brought up to date separately through initialEvents.
 */
#include "Rudivoze/Database/sync/FView.h"

#include "Rudivoze/Database/sync/FIndexedFilter.h"

FView::FView(FQuerySpecPtr query, const FViewCachePtr& initialViewCache)
    : query_(std::move(query)),
      processor_(query_->params()->nodeFilter()),
      eventGenerator_(query_) {
  // The server cache is only put in the query's order, while the event cache goes through the
  // query's own filter. Handed five children in both, a query limited to two starts with five and
  // two.
  FIndexedFilter indexFilter(query_->index());
  std::shared_ptr<FNodeFilter> filter = query_->params()->nodeFilter();
  const FCacheNodePtr& initialServer = initialViewCache->cachedServerSnap();
  const FCacheNodePtr& initialEvent = initialViewCache->cachedEventSnap();
  FIndexedNodePtr emptyIndexed =
      FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), query_->index());
  // No accumulator is passed, so building the view records no changes.
  FIndexedNodePtr serverSnap =
      indexFilter.updateFullNode(emptyIndexed, initialServer->indexedNode(), nullptr);
  FIndexedNodePtr eventSnap =
      filter->updateFullNode(emptyIndexed, initialEvent->indexedNode(), nullptr);
  viewCache_ = std::make_shared<const FViewCache>(
      std::make_shared<const FCacheNode>(eventSnap, initialEvent->isFullyInitialized(),
                                         filter->filtersNodes()),
      std::make_shared<const FCacheNode>(serverSnap, initialServer->isFullyInitialized(),
                                         indexFilter.filtersNodes()));
}

FNodePtr FView::completeServerCacheFor(const FPath& path) const {
  FNodePtr cache = viewCache_->completeServerSnap();
  if (!cache) return nullptr;
  if (query_->loadsAllData()) return cache->getChild(path);
  // A filtered query may hold only part of the location, so an empty child can mean absent or
  // outside the filter; nullptr then says unknown. The root is refused for the same reason.
  if (!path.isEmpty() && !cache->getImmediateChild(*path.getFront())->isEmpty()) {
    return cache->getChild(path);
  }
  return nullptr;
}

void FView::addEventRegistration(FEventRegistrationPtr registration) {
  registrations_.push_back(std::move(registration));
}

std::vector<FEventPtr> FView::removeEventRegistration(const FEventRegistrationPtr& registration,
                                                      const os::ErrorPtr& cancelError) {
  std::vector<FEventPtr> cancelEvents;
  if (cancelError) {
    // Cancel events are built before the erasing below, while the registrations are still listed.
    for (const FEventRegistrationPtr& existing : registrations_) {
      if (FEventPtr event = existing->createCancelEventFromError(cancelError, query_->path())) {
        cancelEvents.push_back(std::move(event));
      }
    }
  }
  if (registration) {
    for (size_t i = 0; i < registrations_.size();) {
      // Erasing moves the next registration into slot i, so i advances only when nothing was
      // erased.
      if (registrations_[i]->matches(*registration)) {
        registrations_.erase(registrations_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  } else {
    registrations_.clear();
  }
  return cancelEvents;
}

FViewOperationResult FView::applyOperation(const FOperation& operation,
                                           const FWriteTreeRef& writesCache,
                                           const FNodePtr& completeServerCache,
                                           const FIndexedNodePtr& orderedServerCache) {
  FViewProcessorResult result = processor_.applyOperationOn(
      viewCache_, operation, writesCache, completeServerCache, orderedServerCache);
  viewCache_ = result.viewCache;
  // viewCache_ is already the new one here, so events carry the data after the operation.
  std::vector<FEventPtr> events = generateEventsForChanges(
      result.changes, viewCache_->cachedEventSnap()->indexedNode(), nullptr);
  return {std::move(result.changes), std::move(events)};
}

std::vector<FEventPtr> FView::initialEvents(const FEventRegistrationPtr& registration) const {
  const FCacheNodePtr& eventSnap = viewCache_->cachedEventSnap();
  std::vector<FChangePtr> initialChanges;
  eventSnap->indexedNode()->node()->enumerateChildrenUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) {
        initialChanges.push_back(std::make_shared<const FChange>(
            FIRDataEventTypeChildAdded, FIndexedNode::indexedNodeWithNode(child), key));
      });
  // The value change goes in last and only for complete data; an incomplete cache yields
  // child-added changes alone.
  if (eventSnap->isFullyInitialized()) {
    initialChanges.push_back(
        std::make_shared<const FChange>(FIRDataEventTypeValue, eventSnap->indexedNode()));
  }
  return generateEventsForChanges(initialChanges, eventSnap->indexedNode(), registration);
}

std::vector<FEventPtr> FView::generateEventsForChanges(
    const std::vector<FChangePtr>& changes, const FIndexedNodePtr& eventCache,
    const FEventRegistrationPtr& registration) const {
  if (registration) {
    return eventGenerator_.generateEventsForChanges(changes, eventCache, {registration});
  }
  std::vector<FEventRegistrationPtr> registrations = registrations_;
  return eventGenerator_.generateEventsForChanges(changes, eventCache, registrations);
}
