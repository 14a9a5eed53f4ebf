// FEventGenerator: turns one operation's changes into events for a view's
// registrations in the fixed order child_removed, child_added, child_moved,
// child_changed, value; within one type by the query's index, and per change
// the registrations in the order they were added. Child events other than
// removals carry the name of the child before them.
#pragma once

#include <vector>

#include "Rudivoze/Database/sync/FEventRegistration.h"

class FEventGenerator {
 public:
  explicit FEventGenerator(FQuerySpecPtr query) : query_(std::move(query)) {}
  std::vector<FEventPtr> generateEventsForChanges(
      const std::vector<FChangePtr>& changes, const FIndexedNodePtr& eventCache,
      const std::vector<FEventRegistrationPtr>& registrations) const;

 private:
  void generateEvents(std::vector<FEventPtr>& events, int64_t type,
                      const std::vector<FChangePtr>& changes, const FIndexedNodePtr& eventCache,
                      const std::vector<FEventRegistrationPtr>& registrations) const;

  FQuerySpecPtr query_;
};
