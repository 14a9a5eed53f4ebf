// FSparseSnapshotTree: a sparse tree of node values by path: the repo's copy
// of the on-disconnect writes the server accepted, so that they can be shown
// locally the moment this client notices the connection is gone. At most one
// of value and children is set. Not thread-safe (worker queue only).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Value.h"

class FSparseSnapshotTree {
 public:
  void rememberData(const FNodePtr& data, const FPath& path);
  // True when this tree became empty (its parent may drop it).
  bool forgetPath(const FPath& path);
  // Each stored value with its full path.
  void forEachTreeAtPath(const FPathPtr& prefix,
                         const std::function<void(const FPathPtr&, const FNodePtr&)>& block) const;
  void forEachChild(
      const std::function<void(const std::string&, const FSparseSnapshotTree&)>& block) const;
  bool isEmpty() const { return !value_ && children_.empty(); }
  // The same tree with server-value placeholders resolved.
  std::unique_ptr<FSparseSnapshotTree> resolved(const os::Dictionary& serverValues) const;

 private:
  FNodePtr value_;
  std::map<std::string, std::unique_ptr<FSparseSnapshotTree>> children_;
};
