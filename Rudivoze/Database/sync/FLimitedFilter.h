// FLimitedFilter: keeps at most `limit` children of a range, counted from
// the left or (reversed) from the right end of the index order. When a child
// leaves a full window the next child is pulled in from the complete child
// source.
#pragma once

#include "Rudivoze/Database/sync/FRangedFilter.h"

class FLimitedFilter : public FNodeFilter {
 public:
  explicit FLimitedFilter(const FQueryParams& params);

  FIndexedNodePtr updateChildIn(const FIndexedNodePtr& oldSnap, const std::string& childKey,
                                FNodePtr newChildSnap, const FPath& affectedPath,
                                const FCompleteChildSource& source,
                                FChildChangeAccumulator* accumulator) const override;
  FIndexedNodePtr updateFullNode(const FIndexedNodePtr& oldSnap, const FIndexedNodePtr& newSnap,
                                 FChildChangeAccumulator* accumulator) const override;
  FIndexedNodePtr updatePriority(const FNodePtr&, const FIndexedNodePtr& snap) const override {
    return snap;
  }
  bool filtersNodes() const override { return true; }
  const FNodeFilter& indexedFilter() const override { return rangedFilter_.indexedFilter(); }
  const FIndexPtr& index() const override { return index_; }
  bool reverse() const { return reverse_; }
  int64_t limit() const { return limit_; }

 private:
  FIndexedNodePtr fullLimitUpdateNode(const FIndexedNodePtr& oldIndexed,
                                      const std::string& childKey, const FNodePtr& childSnap,
                                      const FCompleteChildSource& source,
                                      FChildChangeAccumulator* accumulator) const;

  FRangedFilter rangedFilter_;
  FIndexPtr index_;
  int64_t limit_;
  bool reverse_;
};
