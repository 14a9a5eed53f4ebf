/*
 * Folds successive changes to the same child into one net change per key. trackChildChange stores
 * the first change for a key and merges later ones into it, and changes then lists what is left.
 * The change passed in must carry a child key, as it is dereferenced unchecked.
 */
#include "Rudivoze/Database/sync/FChildChangeAccumulator.h"

#include "os/foundation/Error.h"

void FChildChangeAccumulator::trackChildChange(const FChangePtr& change) {
  const std::string& key = *change->childKey();
  auto [it, added] = changeMap_.try_emplace(key, change);
  if (added) return;
  // A pointer of its own keeps the earlier change alive when the entry is replaced or erased.
  const FChangePtr old = it->second;
  const int64_t n = change->type(), p = old->type();
  if (n == FIRDataEventTypeChildAdded && p == FIRDataEventTypeChildRemoved) {
    it->second = std::make_shared<const FChange>(FIRDataEventTypeChildChanged,
                                                 change->indexedNode(), key, old->indexedNode());
  } else if (n == FIRDataEventTypeChildRemoved && p == FIRDataEventTypeChildAdded) {
    // Added and then removed leaves no net change, so the key disappears.
    changeMap_.erase(it);
  } else if (n == FIRDataEventTypeChildRemoved && p == FIRDataEventTypeChildChanged) {
    // Reports the data from before the first change: A changed to B and then removed is a removal
    // of A.
    it->second =
        std::make_shared<const FChange>(FIRDataEventTypeChildRemoved, old->oldIndexedNode(), key);
  } else if (n == FIRDataEventTypeChildChanged && p == FIRDataEventTypeChildAdded) {
    it->second =
        std::make_shared<const FChange>(FIRDataEventTypeChildAdded, change->indexedNode(), key);
  } else if (n == FIRDataEventTypeChildChanged && p == FIRDataEventTypeChildChanged) {
    // A to B followed by B to C becomes A to C.
    it->second = std::make_shared<const FChange>(FIRDataEventTypeChildChanged,
                                                 change->indexedNode(), key, old->oldIndexedNode());
  } else {
    os::raise("RudivozeDatabaseInternalError",
              "Illegal combination of changes: %s occurred after %s", change->description().c_str(),
              old->description().c_str());
  }
}

std::vector<FChangePtr> FChildChangeAccumulator::changes() const {
  std::vector<FChangePtr> result;
  result.reserve(changeMap_.size());
  for (const auto& [key, change] : changeMap_) result.push_back(change);
  return result;
}
