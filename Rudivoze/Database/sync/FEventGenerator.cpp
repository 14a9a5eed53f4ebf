/*
 * Turns the changes of one operation into events for the registrations on a query.
 * generateEventsForChanges first derives moves from the changed children, then calls
 * generateEvents once per event type. Each call filters, sorts and appends to the same vector, so
 * the order of the calls is the order of the events.
 */
#include "Rudivoze/Database/sync/FEventGenerator.h"

#include <algorithm>

std::vector<FEventPtr> FEventGenerator::generateEventsForChanges(
    const std::vector<FChangePtr>& changes, const FIndexedNodePtr& eventCache,
    const std::vector<FEventRegistrationPtr>& registrations) const {
  std::vector<FEventPtr> events;
  std::vector<FChangePtr> moves;
  const FIndex& index = *query_->index();
  for (const FChangePtr& change : changes) {
    // A changed child whose indexed value differs may sit elsewhere in the order, so it gets a
    // move besides its change. If the index orders by a value that goes from 3 to 7, both
    // child_moved and child_changed follow; if another field changes, only child_changed does. A
    // changed child must carry its old node, which is read here.
    if (change->type() == FIRDataEventTypeChildChanged &&
        index.indexedValueChangedBetween(*change->oldIndexedNode()->node(),
                                         *change->indexedNode()->node())) {
      moves.push_back(std::make_shared<const FChange>(FIRDataEventTypeChildMoved,
                                                      change->indexedNode(), change->childKey()));
    }
  }
  generateEvents(events, FIRDataEventTypeChildRemoved, changes, eventCache, registrations);
  generateEvents(events, FIRDataEventTypeChildAdded, changes, eventCache, registrations);
  // Moves come from the list derived above, not from the incoming changes.
  generateEvents(events, FIRDataEventTypeChildMoved, moves, eventCache, registrations);
  generateEvents(events, FIRDataEventTypeChildChanged, changes, eventCache, registrations);
  generateEvents(events, FIRDataEventTypeValue, changes, eventCache, registrations);
  return events;
}

void FEventGenerator::generateEvents(
    std::vector<FEventPtr>& events, int64_t type, const std::vector<FChangePtr>& changes,
    const FIndexedNodePtr& eventCache,
    const std::vector<FEventRegistrationPtr>& registrations) const {
  // Nothing to order or raise when no registration takes this type (a value
  // listener on a large node need not sort its children's changes).
  if (std::none_of(registrations.begin(), registrations.end(),
                   [type](const FEventRegistrationPtr& r) { return r->responseTo(type); })) {
    return;
  }
  std::vector<FChangePtr> filtered;
  for (const FChangePtr& change : changes) {
    if (change->type() == type) filtered.push_back(change);
  }
  if (filtered.empty()) return;
  const FIndex& index = *query_->index();
  if (type != FIRDataEventTypeValue) {
    // The sort is stable, so changes that compare equal keep their incoming order. Value changes
    // skip it because they have no child key to compare.
    std::stable_sort(
        filtered.begin(), filtered.end(), [&](const FChangePtr& a, const FChangePtr& b) {
          if (!a->childKey() || !b->childKey()) {
            os::raise("InternalInconsistencyError", "Should only compare child_ events");
          }
          return index.compareKey(*a->childKey(), *a->indexedNode()->node(), *b->childKey(),
                                  *b->indexedNode()->node()) < 0;
        });
  }
  for (const FChangePtr& change : filtered) {
    FChangePtr withPrev = change;
    bool prevComputed = false;
    // The previous key is looked up at most once per change, when the first interested
    // registration is reached, and then shared by the others. Removals and value changes are
    // passed on as they came.
    for (const FEventRegistrationPtr& registration : registrations) {
      if (!registration->responseTo(type)) continue;
      if (!prevComputed &&
          (type == FIRDataEventTypeChildAdded || type == FIRDataEventTypeChildChanged ||
           type == FIRDataEventTypeChildMoved)) {
        withPrev = change->changeWithPrevKey(eventCache->predecessorForChildKey(
            *change->childKey(), change->indexedNode()->node(), index));
        prevComputed = true;
      }
      events.push_back(registration->createEventFrom(*withPrev, *query_));
    }
  }
}
