// FPruneForest: an immutable tree of prune (true) and keep (false) marks
// telling the storage engine which cached server data to delete. For a path
// the deepest mark on the way to it applies. prunePath() on a kept path
// raises NSInvalidArgumentException.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "Rudivoze/Database/utilities/FImmutableTree.h"

class FPruneForest {
 public:
  using Tree = FImmutableTree<bool>;
  explicit FPruneForest(Tree forest) : forest_(std::move(forest)) {}
  static const FPruneForest& empty();
  static const Tree& pruneTree();
  static const Tree& keepTree();

  bool prunesAnything() const;
  bool shouldPruneUnkeptDescendantsAtPath(const FPath& path) const;
  bool shouldKeepPath(const FPath& path) const;
  bool affectsPath(const FPath& path) const;
  FPruneForest child(const std::string& key) const;
  FPruneForest childAtPath(const FPath& path) const;
  FPruneForest prunePath(const FPath& path) const;
  FPruneForest keepPath(const FPath& path) const;
  FPruneForest keepAll(const std::set<std::string>& keys, const FPath& path) const;
  FPruneForest pruneAll(const std::set<std::string>& keys, const FPath& path) const;
  void enumerateKeptNodes(const std::function<void(const FPathPtr&)>& block) const;
  const Tree& tree() const { return forest_; }

 private:
  FPruneForest setPruneValue(const Tree& value, const std::set<std::string>& keys,
                             const FPath& path) const;
  Tree forest_;
};
