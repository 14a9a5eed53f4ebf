// FRangeMerge: one range of a range-merge push: the part of a node between an
// exclusive start path and an inclusive end path (either may be absent, for
// no bound) is replaced by the matching part of `updates`. Built by the
// protocol client; applied by the sync tree.
//
// A priority is part of the data it sits on: a node on a range's boundary
// (the start, the end, or one of their ancestors) keeps its priority unless
// the update carries a new one, also when several ranges are applied in a
// row and one of them empties the node for a moment.
#pragma once

#include <string>
#include <vector>

#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/utilities/FPath.h"

class FRangeMerge {
 public:
  FRangeMerge(FPathPtr start, FPathPtr end, FNodePtr updates)
      : optExclusiveStart_(std::move(start)),
        optInclusiveEnd_(std::move(end)),
        updates_(std::move(updates)) {}
  const FPathPtr& optExclusiveStart() const { return optExclusiveStart_; }
  const FPathPtr& optInclusiveEnd() const { return optInclusiveEnd_; }
  const FNodePtr& updates() const { return updates_; }

  FNodePtr applyToNode(const FNodePtr& node) const;
  // Every range, in order, then the priorities of boundary nodes restored.
  static FNodePtr applyRangesToNode(const std::vector<FRangeMerge>& ranges, const FNodePtr& node);
  std::string description() const;

 private:
  FPathPtr optExclusiveStart_;
  FPathPtr optInclusiveEnd_;
  FNodePtr updates_;
};
