// FIndexedFilter: the filter of queries that load all data: every child is
// kept, changes are reported as they are.
#pragma once

#include "Rudivoze/Database/sync/FNodeFilter.h"

// Holds nothing but its index, and its methods are const, so one instance can serve many updates.
// As no child is ever dropped, there is no gap to refill and updateChildIn ignores its child
// source.
class FIndexedFilter : public FNodeFilter {
 public:
  explicit FIndexedFilter(FIndexPtr index) : index_(std::move(index)) {}
  FIndexedNodePtr updateChildIn(const FIndexedNodePtr& oldSnap, const std::string& childKey,
                                FNodePtr newChildSnap, const FPath& affectedPath,
                                const FCompleteChildSource& source,
                                FChildChangeAccumulator* accumulator) const override;
  FIndexedNodePtr updateFullNode(const FIndexedNodePtr& oldSnap, const FIndexedNodePtr& newSnap,
                                 FChildChangeAccumulator* accumulator) const override;
  FIndexedNodePtr updatePriority(const FNodePtr& priority,
                                 const FIndexedNodePtr& snap) const override;
  bool filtersNodes() const override { return false; }
  // With nothing filtered out, this object is its own indexed filter; the reference lasts only as
  // long as the object does.
  const FNodeFilter& indexedFilter() const override { return *this; }
  const FIndexPtr& index() const override { return index_; }

 private:
  // The update methods do not read it; it is kept for callers of index().
  FIndexPtr index_;
};
