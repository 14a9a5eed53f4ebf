// FRangeMerge: one range of a range-merge push: the part of a node between an
// exclusive start path and an inclusive end path (either may be absent, for
// no bound) is replaced by the matching part of `updates`. Built by the
// protocol client; applied by the sync tree.
#pragma once

#include <string>

#include "Rudivoze/Database/Snapshot/FNode.h"
#include "Rudivoze/Database/Utilities/FPath.h"

class FRangeMerge {
 public:
  FRangeMerge(FPathPtr start, FPathPtr end, FNodePtr updates)
      : optExclusiveStart_(std::move(start)),
        optInclusiveEnd_(std::move(end)),
        updates_(std::move(updates)) {}
  const FPathPtr& optExclusiveStart() const { return optExclusiveStart_; }
  const FPathPtr& optInclusiveEnd() const { return optInclusiveEnd_; }
  const FNodePtr& updates() const { return updates_; }

 private:
  FPathPtr optExclusiveStart_;
  FPathPtr optInclusiveEnd_;
  FNodePtr updates_;
};
