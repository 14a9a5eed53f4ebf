/*
 * Keeps node values by path: a write below a stored value is folded into that value, otherwise it
 * descends, making children as needed. Forgetting a path inside a stored value first splits that
 * value into children. Resolving walks the stored values and remembers each result in a new tree,
 * leaving this one unchanged.
 */
#include "Rudivoze/Database/core/FSparseSnapshotTree.h"

#include "Rudivoze/Database/snapshot/FServerValues.h"

void FSparseSnapshotTree::rememberData(const FNodePtr& data, const FPath& path) {
  if (path.isEmpty()) {
    value_ = data;
    // A value covers its whole subtree, so earlier writes below it are dropped.
    children_.clear();
  } else if (value_) {
    value_ = value_->updateChild(path, data);
  } else {
    auto& child = children_[*path.getFront()];
    if (!child) child = std::make_unique<FSparseSnapshotTree>();
    child->rememberData(data, *path.popFront());
  }
}

bool FSparseSnapshotTree::forgetPath(const FPath& path) {
  if (path.isEmpty()) {
    value_.reset();
    children_.clear();
    return true;
  }
  if (!value_) {
    if (children_.empty()) return true;
    auto it = children_.find(*path.getFront());
    if (it != children_.end() && it->second->forgetPath(*path.popFront())) children_.erase(it);
    return children_.empty();
  }
  // A leaf has nothing at a deeper path, so it stays.
  if (value_->isLeafNode()) return false;
  // Emptied first, or rememberData() would fold the children back into it. With {a: 1, b: 2},
  // forgetting "a" makes children a and b; the second pass erases a and returns false, since b
  // remains.
  FNodePtr old = std::move(value_);
  value_.reset();
  old->enumerateChildrenUsingBlock(
      [&](const std::string& key, const FNodePtr& node, bool*) { rememberData(node, FPath(key)); });
  return forgetPath(path);
}

void FSparseSnapshotTree::forEachTreeAtPath(
    const FPathPtr& prefix,
    const std::function<void(const FPathPtr&, const FNodePtr&)>& block) const {
  if (value_) {
    block(prefix, value_);
    return;
  }
  for (const auto& [name, child] : children_)
    child->forEachTreeAtPath(prefix->childFromString(name), block);
}

void FSparseSnapshotTree::forEachChild(
    const std::function<void(const std::string&, const FSparseSnapshotTree&)>& block) const {
  for (const auto& [name, child] : children_) block(name, *child);
}

std::unique_ptr<FSparseSnapshotTree> FSparseSnapshotTree::resolved(
    const os::Dictionary& serverValues) const {
  auto result = std::make_unique<FSparseSnapshotTree>();
  forEachTreeAtPath(FPath::empty(), [&](const FPathPtr& path, const FNodePtr& node) {
    result->rememberData(FServerValues::resolveDeferredValueSnapshot(node, serverValues), *path);
  });
  return result;
}
