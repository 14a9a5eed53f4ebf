/*
 * Builds snapshots from a repo, a path and an indexed node. A child snapshot keeps the same repo,
 * while its path and node are both taken one relative path further, so location and data stay in
 * step.
 */
#include "Rudivoze/Database/api/FIRDataSnapshot.h"

#include "Rudivoze/Database/snapshot/FIndex.h"
#include "Rudivoze/Database/utilities/FValidation.h"

FIRDataSnapshot::FIRDataSnapshot(std::shared_ptr<FRepo> repo, FPathPtr path, FIndexedNodePtr node)
    : repo_(std::move(repo)), path_(std::move(path)), node_(std::move(node)) {}

FIRDataSnapshot FIRDataSnapshot::childSnapshotForPath(const std::string& path) const {
  FValidation::validateFromValidPathString("child:", path);
  FPathPtr childPath = FPath::pathWithString(path);
  // The child node is indexed afresh; this snapshot's index isn't passed on to it.
  return FIRDataSnapshot(repo_, path_->child(*childPath),
                         FIndexedNode::indexedNodeWithNode(node()->getChild(*childPath)));
}

bool FIRDataSnapshot::hasChild(const std::string& path) const {
  FValidation::validateFromValidPathString("hasChild:", path);
  return !node()->getChild(*FPath::pathWithString(path))->isEmpty();
}

std::optional<std::string> FIRDataSnapshot::key() const {
  const std::string* back = path_->getBack();
  // The root path has no last segment, so its key is nullopt.
  return back ? std::optional<std::string>(*back) : std::nullopt;
}

std::vector<FIRDataSnapshot> FIRDataSnapshot::children() const {
  std::vector<FIRDataSnapshot> result;
  // Walks the indexed node, not the plain one, since only it knows the query's order.
  node_->enumerateChildrenReverse(false, [&](const std::string& key, const FNodePtr& child, bool*) {
    result.emplace_back(repo_, path_->childFromString(key),
                        FIndexedNode::indexedNodeWithNode(child));
  });
  return result;
}

std::string FIRDataSnapshot::description() const {
  return "Snap (" + key().value_or("(null)") + ") " + node()->description();
}
