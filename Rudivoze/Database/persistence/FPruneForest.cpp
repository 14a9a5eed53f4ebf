/*
 * Builds and reads a tree of prune and keep marks. A change returns a new forest and leaves the
 * old one as it was. Prunes are laid first and keeps second: a keep may go over or under a prune,
 * but a prune at or below a keep raises. A reader can walk down with child(), which carries the
 * mark in force along.
 */
#include "Rudivoze/Database/persistence/FPruneForest.h"

#include "os/foundation/Error.h"

const FPruneForest::Tree& FPruneForest::pruneTree() {
  // Never destroyed: work still running at exit may use it.
  static const Tree* tree = new Tree(true);
  return *tree;
}

const FPruneForest::Tree& FPruneForest::keepTree() {
  // Never destroyed: work still running at exit may use it.
  static const Tree* tree = new Tree(false);
  return *tree;
}

const FPruneForest& FPruneForest::empty() {
  // Never destroyed: work still running at exit may use it.
  static const FPruneForest* forest = new FPruneForest{Tree()};
  return *forest;
}

bool FPruneForest::prunesAnything() const {
  return forest_.containsValueMatching([](bool prune) { return prune; });
}

bool FPruneForest::shouldPruneUnkeptDescendantsAtPath(const FPath& path) const {
  const bool* mark = forest_.leafMostValueOnPath(path);
  return mark && *mark;
}

// An unmarked path is neither kept nor pruned: this and shouldPruneUnkeptDescendantsAtPath() both
// answer false for it.
bool FPruneForest::shouldKeepPath(const FPath& path) const {
  const bool* mark = forest_.leafMostValueOnPath(path);
  return mark && !*mark;
}

// True for a mark at or above the path, which governs it, and also for marks that lie only beneath
// it.
bool FPruneForest::affectsPath(const FPath& path) const {
  return forest_.rootMostValueOnPath(path) != nullptr || !forest_.subtreeAtPath(path).isEmpty();
}

FPruneForest FPruneForest::child(const std::string& key) const {
  const Tree* childTree = forest_.children().get(key);
  if (childTree) {
    // The mark in force moves down onto a child that has none of its own. With prune at the root
    // and keep on a/b, child("a") has prune at its root and keep on b; otherwise the rest of a
    // would look unmarked.
    if (!childTree->value() && forest_.value()) {
      return FPruneForest(Tree(*forest_.value(), childTree->children()));
    }
    return FPruneForest(*childTree);
  }
  if (forest_.value()) return FPruneForest(*forest_.value() ? pruneTree() : keepTree());
  return empty();
}

FPruneForest FPruneForest::childAtPath(const FPath& path) const {
  if (path.isEmpty()) return *this;
  return child(*path.getFront()).childAtPath(*path.popFront());
}

namespace {
bool keptOnPath(const FPruneForest::Tree& tree, const FPath& path) {
  return tree.rootMostValueOnPath(path, [](bool prune) { return !prune; }) != nullptr;
}
bool prunedOnPath(const FPruneForest::Tree& tree, const FPath& path) {
  return tree.rootMostValueOnPath(path, [](bool prune) { return prune; }) != nullptr;
}
}  // namespace

FPruneForest FPruneForest::prunePath(const FPath& path) const {
  if (keptOnPath(forest_, path)) {
    os::raise(os::kInvalidArgumentException, "Can't prune path that was kept previously!");
  }
  if (prunedOnPath(forest_, path)) return *this;
  // Replaces the whole subtree, so a keep set deeper down earlier is lost; pruning has to come
  // before keeping.
  return FPruneForest(forest_.setTree(pruneTree(), path));
}

FPruneForest FPruneForest::keepPath(const FPath& path) const {
  if (keptOnPath(forest_, path)) return *this;
  return FPruneForest(forest_.setTree(keepTree(), path));
}

FPruneForest FPruneForest::keepAll(const std::set<std::string>& keys, const FPath& path) const {
  if (keptOnPath(forest_, path)) return *this;
  return setPruneValue(keepTree(), keys, path);
}

FPruneForest FPruneForest::pruneAll(const std::set<std::string>& keys, const FPath& path) const {
  if (keptOnPath(forest_, path)) {
    os::raise(os::kInvalidArgumentException, "Can't prune path that was kept previously!");
  }
  if (prunedOnPath(forest_, path)) return *this;
  return setPruneValue(pruneTree(), keys, path);
}

FPruneForest FPruneForest::setPruneValue(const Tree& value, const std::set<std::string>& keys,
                                         const FPath& path) const {
  // Only the named children change; the path's own mark and the other children go back as they
  // were. With prune at a, keepAll({x}, a) keeps a/x while a/y stays pruned.
  Tree subtree = forest_.subtreeAtPath(path);
  auto children = subtree.children();
  for (const std::string& key : keys) children = children.insertKey(key, value);
  std::optional<bool> rootValue;
  if (subtree.value()) rootValue = *subtree.value();
  return FPruneForest(forest_.setTree(Tree(rootValue, children), path));
}

void FPruneForest::enumerateKeptNodes(const std::function<void(const FPathPtr&)>& block) const {
  forest_.forEach([&](const FPathPtr& path, bool prune) {
    if (!prune) block(path);
  });
}
