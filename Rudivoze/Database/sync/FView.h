// FView: the live state of one query inside a sync point: its caches, the
// processor that applies operations to them, its registrations (in the order
// added) and the events it owes them.
//
// What a caller may rely on: a limited query's event cache holds only its
// window from the start; events come in the order of FEventGenerator.
#pragma once

#include <memory>
#include <vector>

#include "Rudivoze/Database/sync/FEventGenerator.h"
#include "Rudivoze/Database/sync/FViewProcessor.h"

struct FViewOperationResult {
  std::vector<FChangePtr> changes;
  std::vector<FEventPtr> events;
};

class FView {
 public:
  FView(FQuerySpecPtr query, const FViewCachePtr& initialViewCache);

  const FQuerySpecPtr& query() const { return query_; }
  const FViewCachePtr& viewCache() const { return viewCache_; }
  const FNodePtr& serverCache() const { return viewCache_->cachedServerSnap()->node(); }
  const FNodePtr& eventCache() const { return viewCache_->cachedEventSnap()->node(); }
  FNodePtr completeServerCacheFor(const FPath& path) const;
  bool isEmpty() const { return registrations_.empty(); }
  const std::vector<FEventRegistrationPtr>& eventRegistrations() const { return registrations_; }

  void addEventRegistration(FEventRegistrationPtr registration);
  // `registration` null: every registration. Answers the cancel events.
  std::vector<FEventPtr> removeEventRegistration(const FEventRegistrationPtr& registration,
                                                 const os::ErrorPtr& cancelError);
  FViewOperationResult applyOperation(const FOperation& operation, const FWriteTreeRef& writesCache,
                                      const FNodePtr& completeServerCache,
                                      const FIndexedNodePtr& orderedServerCache = nullptr);
  std::vector<FEventPtr> initialEvents(const FEventRegistrationPtr& registration) const;
  std::string description() const { return "FView (" + query_->description() + ")"; }

 private:
  std::vector<FEventPtr> generateEventsForChanges(const std::vector<FChangePtr>& changes,
                                                  const FIndexedNodePtr& eventCache,
                                                  const FEventRegistrationPtr& registration) const;

  FQuerySpecPtr query_;
  FViewProcessor processor_;
  FViewCachePtr viewCache_;
  std::vector<FEventRegistrationPtr> registrations_;
  FEventGenerator eventGenerator_;
};
