/*
 * Holds a set of node writes as a tree keyed by path and overlays them on a node. Methods that
 * change the set build a new tree and return a new object, so a FCompoundWrite already held stays
 * as it was. addWrite folds a write into a value stored at or above its path, and lookups such as
 * completeNodeAtPath build on this by asking only for the root-most value. applyToNode walks the
 * tree from the root and returns the node with the writes laid over it.
 */
#include "Rudivoze/Database/sync/FCompoundWrite.h"

#include "Rudivoze/Database/Snapshot/FSnapshotUtilities.h"

namespace {
FCompoundWritePtr make(FCompoundWrite::Tree tree) {
  return std::make_shared<const FCompoundWrite>(std::move(tree));
}
}  // namespace

const FCompoundWritePtr& FCompoundWrite::emptyWrite() {
  // Never destroyed: work still running at exit may use it.
  static const FCompoundWritePtr* empty = new FCompoundWritePtr(make(Tree()));
  return *empty;
}

FCompoundWritePtr FCompoundWrite::compoundWriteWithValueDictionary(
    const os::Dictionary& dictionary) {
  Tree tree;
  for (const auto& [key, value] : dictionary) {
    // The key is parsed as a path, so one entry can address a location several levels down.
    FPath path(key);
    tree = tree.setTree(Tree(FSnapshotUtilities::nodeFrom(value)), path);
  }
  return make(std::move(tree));
}

FCompoundWritePtr FCompoundWrite::compoundWriteWithNodeDictionary(
    const std::vector<std::pair<std::string, FNodePtr>>& dictionary) {
  Tree tree;
  for (const auto& [key, node] : dictionary) {
    FPath path(key);
    tree = tree.setTree(Tree(node), path);
  }
  return make(std::move(tree));
}

FCompoundWritePtr FCompoundWrite::addWrite(const FNodePtr& node, const FPath& path) const {
  // A write at the root replaces the whole node, so no earlier write can still show and the old
  // tree is dropped.
  if (path.isEmpty()) return make(Tree(node));
  auto rootMost = writeTree_.findRootMostValueAndPath(path);
  if (rootMost) {
    // A value stored at or above the path already covers it, so the write is merged into that
    // node. With a value at "a" and a write to "a/b/c", the relative path is "b/c" and the updated
    // node goes back to "a". A separate deeper entry would be missed by lookups that stop at the
    // root-most value.
    FPathPtr relative =
        FPath::relativePathFrom(rootMost->path, std::make_shared<const FPath>(path));
    FNodePtr value = rootMost->value->updateChild(*relative, node);
    return make(writeTree_.setValue(value, *rootMost->path));
  }
  // setTree replaces the whole subtree, which also drops deeper writes that the new node
  // overrides: after a write to "a/b", a write to "a" leaves just the one at "a".
  return make(writeTree_.setTree(Tree(node), path));
}

FCompoundWritePtr FCompoundWrite::addWriteAtKey(const FNodePtr& node,
                                                const std::string& key) const {
  return addWrite(node, *FPath::withPieces({key}));
}

FCompoundWritePtr FCompoundWrite::addCompoundWrite(const FCompoundWrite& write,
                                                   const FPath& path) const {
  FCompoundWrite current(writeTree_);
  write.writeTree_.forEach([&](const FPathPtr& relative, const FNodePtr& node) {
    // Going through addWrite merges each write with what is already here. With path "x", a write
    // at "a/b" lands at "x/a/b".
    current = FCompoundWrite(current.addWrite(node, *path.child(*relative))->writeTree_);
  });
  return make(current.writeTree_);
}

FCompoundWritePtr FCompoundWrite::removeWriteAtPath(const FPath& path) const {
  if (path.isEmpty()) return emptyWrite();
  // Putting an empty tree at the path removes the writes below it as well.
  return make(writeTree_.setTree(Tree(), path));
}

FNodePtr FCompoundWrite::completeNodeAtPath(const FPath& path) const {
  auto rootMost = writeTree_.findRootMostValueAndPath(path);
  // Null means that no single write covers the whole location; deeper writes may still cover parts
  // of it.
  if (!rootMost) return nullptr;
  // The length tells how many pieces the stored value has used up. For a value at "a" and the path
  // "a/b/c" it is 1, so the descent goes on with "b" and then "c".
  return FNode::childAt(rootMost->value, path, rootMost->path->length());
}

std::vector<FNamedNodePtr> FCompoundWrite::completeChildren() const {
  std::vector<FNamedNodePtr> children;
  if (const FNodePtr* root = writeTree_.value()) {
    (*root)->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& node, bool*) {
      children.push_back(FNamedNode::nodeWithName(key, node));
    });
  } else {
    // Without a root value, just the children that have a complete node of their own are listed;
    // one with nothing but deeper writes is left out.
    writeTree_.forEachChild([&](const std::string& key, const FNodePtr& node) {
      children.push_back(FNamedNode::nodeWithName(key, node));
    });
  }
  return children;
}

std::vector<std::pair<std::string, FCompoundWritePtr>> FCompoundWrite::childCompoundWrites() const {
  std::vector<std::pair<std::string, FCompoundWritePtr>> result;
  // This reads the branches of the write tree, not the children of a stored node, so a write at
  // the root is not split up by child.
  writeTree_.children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const Tree& child, bool*) {
        result.emplace_back(key, make(child));
      });
  return result;
}

FCompoundWritePtr FCompoundWrite::childCompoundWriteAtPath(const FPath& path) const {
  if (path.isEmpty()) return std::make_shared<const FCompoundWrite>(writeTree_);
  // A value at or above the path hides the tree below it, so the part of that node at the path
  // becomes the root value of the result.
  if (FNodePtr shadowing = completeNodeAtPath(path)) return make(Tree(shadowing));
  return make(writeTree_.subtreeAtPath(path));
}

FNodePtr FCompoundWrite::applyToNode(const FNodePtr& node) const {
  return applySubtreeWrite(writeTree_, *FPath::empty(), node);
}

FNodePtr FCompoundWrite::applySubtreeWrite(const Tree& tree, const FPath& path, FNodePtr node) {
  // A value covers everything below its path, so the recursion ends here.
  if (const FNodePtr* value = tree.value()) return node->updateChild(path, *value);
  FNodePtr priorityWrite;
  tree.children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const Tree& child, bool*) {
        if (key == ".priority") {
          // A priority is applied last, and only where data exists.
          priorityWrite = child.value() ? *child.value() : nullptr;
        } else {
          // Each child's result is the input for the next, so the writes add up in one node.
          node = applySubtreeWrite(child, *path.childFromString(key), node);
        }
      });
  // The check has to follow the loop: for writes to "a/b" and "a/.priority" on an empty node, "a"
  // has data only once "b" is applied. Checked earlier, the priority would be lost.
  if (priorityWrite && !node->getChild(path)->isEmpty()) {
    node = node->updateChild(*path.childFromString(".priority"), priorityWrite);
  }
  return node;
}

void FCompoundWrite::enumerateWrites(const WriteBlock& block) const {
  bool stop = false;
  writeTree_.forEach([&](const FPathPtr& path, const FNodePtr& node) {
    // Setting stop silences the block, but forEach still walks the remaining writes.
    if (!stop) block(path, node, &stop);
  });
}

FNodePtr FCompoundWrite::rootWrite() const {
  const FNodePtr* root = writeTree_.value();
  return root ? *root : nullptr;
}

os::Dictionary FCompoundWrite::valForExport(bool exp) const {
  os::Dictionary result;
  writeTree_.forEach([&](const FPathPtr& path, const FNodePtr& node) {
    result[path->wireFormat()] = node->valForExport(exp);
  });
  return result;
}

bool FCompoundWrite::isEqual(const FCompoundWrite& other) const {
  // Equality is judged on the exported values, so its cost grows with the amount of data written.
  // hash() is built from the same export and has to stay in step with it.
  return valForExport(true) == other.valForExport(true);
}

size_t FCompoundWrite::hash() const {
  return std::hash<std::string>{}(description());
}

std::string FCompoundWrite::description() const {
  return os::Value(valForExport(true)).description();
}
