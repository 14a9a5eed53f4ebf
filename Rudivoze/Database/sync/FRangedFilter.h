// FRangedFilter: keeps the children between a start post and an end post of
// the query's index (both ends inclusive); other children read as empty.
// A filtered view ignores priority-only updates of its root.
#pragma once

#include "Rudivoze/Database/sync/FIndexedFilter.h"
#include "Rudivoze/Database/sync/FQueryParams.h"

class FRangedFilter : public FNodeFilter {
 public:
  explicit FRangedFilter(const FQueryParams& params);
  static FNamedNodePtr startPostFromQueryParams(const FQueryParams& params);
  static FNamedNodePtr endPostFromQueryParams(const FQueryParams& params);

  bool matchesKey(const std::string& key, const FNode& node) const;
  const FNamedNodePtr& startPost() const { return startPost_; }
  const FNamedNodePtr& endPost() const { return endPost_; }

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
  const FNodeFilter& indexedFilter() const override { return indexedFilter_; }
  const FIndexPtr& index() const override { return index_; }

 private:
  FIndexedFilter indexedFilter_;
  FIndexPtr index_;
  FNamedNodePtr startPost_;
  FNamedNodePtr endPost_;
};
