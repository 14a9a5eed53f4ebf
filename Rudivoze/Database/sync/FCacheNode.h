// FCacheNode: a view's cached node with its completeness: fully initialized
// (the node holds all data of the query's location) and filtered (it holds
// only what a filter let through). Immutable.
#pragma once

#include <memory>
#include <string>

#include "Rudivoze/Database/snapshot/FIndexedNode.h"

class FCacheNode;
using FCacheNodePtr = std::shared_ptr<const FCacheNode>;

class FCacheNode {
 public:
  FCacheNode(FIndexedNodePtr indexedNode, bool fullyInitialized, bool filtered)
      : indexedNode_(std::move(indexedNode)),
        fullyInitialized_(fullyInitialized),
        filtered_(filtered) {}
  const FIndexedNodePtr& indexedNode() const { return indexedNode_; }
  const FNodePtr& node() const { return indexedNode_->node(); }
  bool isFullyInitialized() const { return fullyInitialized_; }
  bool isFiltered() const { return filtered_; }
  bool isCompleteForChild(const std::string& key) const {
    return (fullyInitialized_ && !filtered_) || node()->hasChild(key);
  }
  bool isCompleteForPath(const FPath& path) const {
    return path.isEmpty() ? fullyInitialized_ && !filtered_ : isCompleteForChild(*path.getFront());
  }

 private:
  FIndexedNodePtr indexedNode_;
  bool fullyInitialized_;
  bool filtered_;
};
