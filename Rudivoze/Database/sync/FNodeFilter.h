// FNodeFilter: decides what a view's cached node becomes for a change and
// reports each child change to an accumulator (when one is given). Filters
// never change their inputs; they answer new indexed nodes.
#pragma once

#include <memory>
#include <string>

#include "Rudivoze/Database/snapshot/FIndexedNode.h"
#include "Rudivoze/Database/sync/FChildChangeAccumulator.h"
#include "Rudivoze/Database/sync/FCompleteChildSource.h"

class FIndexedFilter;

class FNodeFilter {
 public:
  virtual ~FNodeFilter() = default;
  virtual FIndexedNodePtr updateChildIn(const FIndexedNodePtr& oldSnap, const std::string& childKey,
                                        FNodePtr newChildSnap, const FPath& affectedPath,
                                        const FCompleteChildSource& source,
                                        FChildChangeAccumulator* accumulator) const = 0;
  virtual FIndexedNodePtr updateFullNode(const FIndexedNodePtr& oldSnap,
                                         const FIndexedNodePtr& newSnap,
                                         FChildChangeAccumulator* accumulator) const = 0;
  virtual FIndexedNodePtr updatePriority(const FNodePtr& priority,
                                         const FIndexedNodePtr& snap) const = 0;
  virtual bool filtersNodes() const = 0;
  virtual const FNodeFilter& indexedFilter() const = 0;
  virtual const FIndexPtr& index() const = 0;
};
