/*
 * Folds writes into a tree of nodes by path and replays them on a base node. addWrite is the step
 * that keeps writes from overlapping and decides when an object mark is needed; addWriteAtKey and
 * addCompoundWrite go through it. completeNodeAtPath looks for the write nearest the root on the
 * way to a path, and childCompoundWriteAtPath narrows both trees to one place. applyToNode replays
 * the marks first, then the writes, with a priority after the other writes beside it.
 */
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"

namespace {

FCompoundWritePtr make(FCompoundWrite::Tree tree, FCompoundWrite::Tree marks = {}) {
  return std::make_shared<const FCompoundWrite>(std::move(tree), std::move(marks));
}

bool compoundHasData(const FCompoundWrite::Tree& tree) {
  return tree.containsValueMatching([](const FNodePtr& node) { return !node->isEmpty(); });
}

// Data written at `path` and removed again still made the places above it
// objects; a priority does not (it belongs to its own node).
FCompoundWrite::Tree markAboveWrite(const FCompoundWrite::Tree& marks, const FPath& path) {
  const std::string* back = path.getBack();
  if (!back || *back == ".priority") return marks;
  // Only the direct parent is marked: applyObjectMarks also turns leaves on the way down to a mark
  // into objects, so for a write at a/b/c the mark at a/b covers a as well.
  return marks.setValue(FEmptyNode::emptyNode(), *path.parent());
}

}  // namespace

const FCompoundWritePtr& FCompoundWrite::emptyWrite() {
  // Never destroyed: work still running at exit may use it.
  static const FCompoundWritePtr* empty = new FCompoundWritePtr(make(Tree()));
  return *empty;
}

FCompoundWritePtr FCompoundWrite::compoundWriteWithNodeDictionary(
    const std::vector<std::pair<std::string, FNodePtr>>& dictionary) {
  Tree tree;
  for (const auto& [key, node] : dictionary) {
    FPath path(key);
    // setTree does no folding, so no key may be an ancestor of another; an entry a after a/b would
    // discard the earlier one.
    tree = tree.setTree(Tree(node), path);
  }
  return make(std::move(tree));
}

FCompoundWritePtr FCompoundWrite::addWrite(const FNodePtr& node, const FPath& path) const {
  if (path.isEmpty()) return make(Tree(node));
  auto rootMost = writeTree_.findRootMostValueAndPath(path);
  if (rootMost) {
    FPathPtr relative =
        FPath::relativePathFrom(rootMost->path, std::make_shared<const FPath>(path));
    // With a write at a and a new one at a/b/c, relative is b/c and the node stored at a is
    // rebuilt with the change.
    FNodePtr value = rootMost->value->updateChild(*relative, node);
    Tree marks = objectMarks_;
    // Folding emptied a write that had data, so the place above it must be remembered as an
    // object.
    if (value->isEmpty() && !rootMost->value->isEmpty())
      marks = markAboveWrite(marks, *rootMost->path);
    return make(writeTree_.setValue(value, *rootMost->path), std::move(marks));
  }
  // The new write replaces every write and mark below it.
  Tree marks = objectMarks_;
  // An empty node over deeper data or marks, such as a/b emptied after a write at a/b/c, leaves a
  // mark at a. The test reads the old trees, since the setTree calls below discard that subtree.
  if (node->isEmpty() && (compoundHasData(writeTree_.subtreeAtPath(path)) ||
                          !objectMarks_.subtreeAtPath(path).isEmpty()))
    marks = markAboveWrite(marks, path);
  // Clearing marks from path down keeps them from lying at or below a write; a mark just set sits
  // at the parent and survives.
  return make(writeTree_.setTree(Tree(node), path), marks.setTree(Tree(), path));
}

FCompoundWritePtr FCompoundWrite::addWriteAtKey(const FNodePtr& node,
                                                const std::string& key) const {
  return addWrite(node, *FPath::withPieces({key}));
}

FCompoundWritePtr FCompoundWrite::addCompoundWrite(const FCompoundWrite& write,
                                                   const FPath& path) const {
  FCompoundWritePtr current = make(writeTree_, objectMarks_);
  write.writeTree_.forEach([&](const FPathPtr& relative, const FNodePtr& node) {
    current = current->addWrite(node, *path.child(*relative));
  });
  return current;
}

FCompoundWritePtr FCompoundWrite::removeWriteAtPath(const FPath& path) const {
  if (path.isEmpty()) return emptyWrite();
  return make(writeTree_.setTree(Tree(), path), objectMarks_);
}

FNodePtr FCompoundWrite::completeNodeAtPath(const FPath& path) const {
  auto rootMost = writeTree_.findRootMostValueAndPath(path);
  if (!rootMost) return nullptr;
  // The length skips the pieces already used to reach the write: for a write at a and path a/b/c,
  // only b and c are walked.
  return FNode::childAt(rootMost->value, path, rootMost->path->length());
}

std::vector<FNamedNodePtr> FCompoundWrite::completeChildren() const {
  std::vector<FNamedNodePtr> children;
  if (const FNodePtr* root = writeTree_.value()) {
    (*root)->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& node, bool*) {
      children.push_back(FNamedNode::nodeWithName(key, node));
    });
  } else {
    writeTree_.forEachChild([&](const std::string& key, const FNodePtr& node) {
      children.push_back(FNamedNode::nodeWithName(key, node));
    });
  }
  return children;
}

std::vector<std::pair<std::string, FCompoundWritePtr>> FCompoundWrite::childCompoundWrites() const {
  std::vector<std::pair<std::string, FCompoundWritePtr>> result;
  writeTree_.children().enumerateKeysAndObjectsUsingBlock([&](const std::string& key,
                                                              const Tree& child, bool*) {
    result.emplace_back(key, make(child, objectMarks_.subtreeAtPath(*FPath::withPieces({key}))));
  });
  return result;
}

FCompoundWritePtr FCompoundWrite::childCompoundWriteAtPath(const FPath& path) const {
  if (path.isEmpty()) return std::make_shared<const FCompoundWrite>(writeTree_, objectMarks_);
  // A write at or above the path fixes everything there, so its node becomes the root write, and
  // no marks go along because none lie under a write.
  if (FNodePtr shadowing = completeNodeAtPath(path)) return make(Tree(shadowing));
  return make(writeTree_.subtreeAtPath(path), objectMarks_.subtreeAtPath(path));
}

FNodePtr FCompoundWrite::applyToNode(const FNodePtr& node) const {
  FNodePtr base = objectMarks_.isEmpty() ? node : applyObjectMarks(objectMarks_, node);
  return applySubtreeWrite(writeTree_, *FPath::empty(), base);
}

FNodePtr FCompoundWrite::applyObjectMarks(const Tree& marks, FNodePtr node) {
  // A leaf on the way to a mark, or at it, became an object that has lost
  // its children again.
  if (node->isLeafNode()) node = FEmptyNode::emptyNode();
  marks.children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const Tree& child, bool*) {
        FNodePtr before = node->getImmediateChild(key);
        FNodePtr after = applyObjectMarks(child, before);
        // A leaf 5 at a marked key comes back as the empty node, which removes the key. Where no
        // leaf was replaced the pointers match and the node stays shared.
        if (after != before) node = node->updateImmediateChild(key, after);
      });
  return node;
}

FNodePtr FCompoundWrite::applySubtreeWrite(const Tree& tree, const FPath& path, FNodePtr node) {
  if (const FNodePtr* value = tree.value()) return node->updateChild(path, *value);
  FNodePtr priorityWrite;
  tree.children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const Tree& child, bool*) {
        if (key == ".priority") {
          // A priority is applied last, and only where data exists.
          priorityWrite = child.value() ? *child.value() : nullptr;
        } else {
          node = applySubtreeWrite(child, *path.childFromString(key), node);
        }
      });
  // Tested after the other children are applied, so data they add counts: on an empty node, a=5
  // with .priority=1 keeps the priority, while .priority alone is dropped.
  if (priorityWrite && !node->getChild(path)->isEmpty()) {
    node = node->updateChild(*path.childFromString(".priority"), priorityWrite);
  }
  return node;
}

void FCompoundWrite::enumerateWrites(const WriteBlock& block) const {
  bool stop = false;
  writeTree_.forEach([&](const FPathPtr& path, const FNodePtr& node) {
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
  return valForExport(true) == other.valForExport(true);
}

size_t FCompoundWrite::hash() const {
  // Built on the same export as isEqual, so a change to one has to be made in the other.
  return std::hash<std::string>{}(description());
}

std::string FCompoundWrite::description() const {
  return os::Value(valForExport(true)).description();
}
