// FSnapshotHolder: the mutable root that a transaction's mutable data works
// on. Not thread-safe: it belongs to one transaction run.
#pragma once

#include "Rudivoze/Database/snapshot/FNode.h"

class FSnapshotHolder {
 public:
  FSnapshotHolder();
  const FNodePtr& rootNode() const { return rootNode_; }
  void setRootNode(FNodePtr node) { rootNode_ = std::move(node); }
  FNodePtr getNode(const FPath& path) const { return rootNode_->getChild(path); }
  void updateSnapshot(const FPath& path, const FNodePtr& newSnapshot) {
    rootNode_ = rootNode_->updateChild(path, newSnapshot);
  }

 private:
  FNodePtr rootNode_;
};
