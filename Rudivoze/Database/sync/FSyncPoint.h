// FSyncPoint: all views at one location, one per distinct set of query
// parameters. Routes operations to its views (a tagged operation only to the
// view of its query), creates views from the caches the sync tree hands it,
// reports a filtered view's child keys to the on-disk cache, and tells
// which queries went away when registrations are removed.
//
// What a caller may rely on: views keep the order in which they were
// created (events of an untagged operation come view after view in that
// order).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Rudivoze/Database/sync/FView.h"
#include "Rudivoze/Database/utilities/FTupleRemovedQueriesEvents.h"

class FSyncPersistence;

class FSyncPoint {
 public:
  explicit FSyncPoint(std::shared_ptr<FSyncPersistence> persistence)
      : persistence_(std::move(persistence)) {}

  bool isEmpty() const { return views_.empty(); }
  // `orderedServerCache`: `serverCache` with its children ordered, when
  // known (see completeOrderedServerCache()).
  std::vector<FEventPtr> applyOperation(const FOperation& operation,
                                        const FWriteTreeRef& writesCache,
                                        const FNodePtr& serverCache,
                                        const FIndexedNodePtr& orderedServerCache = nullptr);
  std::vector<FEventPtr> applyOperationToView(const FOperation& operation, FView& view,
                                              const FWriteTreeRef& writesCache,
                                              const FNodePtr& serverCache,
                                              const FIndexedNodePtr& orderedServerCache = nullptr);
  std::vector<FEventPtr> addEventRegistrationForNonExistingView(
      const FEventRegistrationPtr& registration, const FQuerySpecPtr& query,
      const FWriteTreeRef& writesCache, const FCacheNode& serverCache);
  std::vector<FEventPtr> addEventRegistrationForExistingView(
      const FEventRegistrationPtr& registration, const FQuerySpecPtr& query);
  FTupleRemovedQueriesEvents removeEventRegistration(const FEventRegistrationPtr& registration,
                                                     const FQuerySpecPtr& query,
                                                     const os::ErrorPtr& cancelError);
  std::vector<std::shared_ptr<FView>> queryViews() const;
  FNodePtr completeServerCacheAtPath(const FPath& path) const;
  // The complete server cache of this location as a view holds it (ordered
  // by that view's index), or nullptr; its node is the one
  // completeServerCacheAtPath() answers for the empty path.
  FIndexedNodePtr completeOrderedServerCache() const;
  std::shared_ptr<FView> viewForQuery(const FQuerySpec& query) const;
  bool viewExistsForQuery(const FQuerySpec& query) const { return viewForQuery(query) != nullptr; }
  bool hasCompleteView() const { return completeView() != nullptr; }
  std::shared_ptr<FView> completeView() const;
  std::vector<std::shared_ptr<FView>> views() const;

 private:
  std::vector<std::pair<FQueryParamsPtr, std::shared_ptr<FView>>> views_;
  std::shared_ptr<FSyncPersistence> persistence_;
};
using FSyncPointPtr = std::shared_ptr<FSyncPoint>;
