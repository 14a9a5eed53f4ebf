// FIRDataSnapshot: the immutable data at one location, as observers and
// transaction completions receive it: the node there, its children in the
// observing query's order, and the reference of the location.
//
// What a caller may rely on: snapshots never change and may be read from any
// thread. Path arguments are checked and refused with "InvalidPathValidation".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rudivoze/Database/snapshot/FIndexedNode.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Value.h"

class FRepo;
class FIRDatabaseReference;

class FIRDataSnapshot {
 public:
  FIRDataSnapshot(std::shared_ptr<FRepo> repo, FPathPtr path, FIndexedNodePtr node);

  FIRDatabaseReference ref() const;
  const FNodePtr& node() const { return node_->node(); }
  const FIndexedNodePtr& indexedNode() const { return node_; }
  // Plain value: null for no data; no priorities.
  os::Value value() const { return node()->val(); }
  os::Value valueInExportFormat() const { return node()->valForExport(true); }
  os::Value priority() const { return node()->getPriority()->val(); }
  FIRDataSnapshot childSnapshotForPath(const std::string& path) const;
  bool hasChild(const std::string& path) const;
  bool hasChildren() const { return !node()->isLeafNode() && !node()->isEmpty(); }
  bool exists() const { return !node()->isEmpty(); }
  std::optional<std::string> key() const;
  size_t childrenCount() const { return static_cast<size_t>(node()->numChildren()); }
  // The children in the index order of the snapshot.
  std::vector<FIRDataSnapshot> children() const;
  std::string description() const;

 private:
  std::shared_ptr<FRepo> repo_;
  FPathPtr path_;
  FIndexedNodePtr node_;
};
