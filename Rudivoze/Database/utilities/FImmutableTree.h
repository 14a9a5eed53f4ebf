// FImmutableTree: a persistent tree keyed by path pieces, with an optional
// value at every node. The sync engine files things by database location in
// it (compound writes, sync points, acknowledged paths, prune markers).
//
// What a caller may rely on:
//  - A tree never changes; every change answers a new tree that shares all
//    untouched subtrees. Copies are cheap handles; trees may be shared
//    between threads.
//  - A node's value is absent (nil) or present; a null shared_ptr counts as
//    absent. Children are ordered by the plain string order of their pieces
//    (FUtilities::stringComparator), so "10" comes before "9"; every walk over
//    children goes in that order.
//  - removeValueAtPath() and setTree() prune the branch they change of nodes
//    without value or children; setValue() does not prune.
//  - Blocks get the path so far as an FPathPtr, relative to this tree.
//    Lookups answer pointers into the tree (nullptr for nil), valid while the
//    tree (or one sharing the node) lives.
//  - A search block answers a nullable result (std::optional, shared_ptr,
//    pointer, bool): a false one means nil.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Rudivoze/Database/collections/FImmutableSortedDictionary.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "Rudivoze/Database/utilities/FTuplePathValue.h"
#include "Rudivoze/Database/utilities/FUtilities.h"

// The order of a tree's children: plain string order of the pieces.
struct FImmutableTreeChildOrder {
  int operator()(const std::string& a, const std::string& b) const {
    return FUtilities::stringComparator()(a, b);
  }
};

template <class V>
class FImmutableTree {
 public:
  using Children =
      FImmutableSortedDictionary<std::string, FImmutableTree, FImmutableTreeChildOrder>;

  // The empty tree: no value, no children.
  FImmutableTree() = default;
  // initWithValue: / initWithValue:children:
  explicit FImmutableTree(std::optional<V> value) : value_(normalized(std::move(value))) {}
  FImmutableTree(std::optional<V> value, Children children)
      : value_(normalized(std::move(value))), children_(std::move(children)) {}

  // Shared instances, made once.
  static const FImmutableTree& empty() {
    static const FImmutableTree* tree = new FImmutableTree();  // lives for the process
    return *tree;
  }
  static const Children& emptyChildren() { return empty().children_; }

  const V* value() const { return value_ ? &*value_ : nullptr; }
  const Children& children() const { return children_; }
  bool isEmpty() const { return !value_ && children_.isEmpty(); }

  // The node nearest the root on the way down `path` whose value satisfies
  // `predicate`, with its path relative to this tree; nullopt when none.
  template <class P>
  std::optional<FTuplePathValue<V>> findRootMostMatchingPath(const FPath& path,
                                                             P&& predicate) const {
    const FImmutableTree* node = this;
    for (size_t i = 0;; ++i) {
      if (node->value_ && predicate(*node->value_)) {
        FPath::Pieces pieces;
        for (size_t j = 0; j < i; ++j) pieces.push_back(path.pieceAt(j));
        return FTuplePathValue<V>(FPath::withPieces(std::move(pieces)), *node->value_);
      }
      if (i == path.length() || !(node = node->children_.get(path.pieceAt(i)))) {
        return std::nullopt;
      }
    }
  }
  std::optional<FTuplePathValue<V>> findRootMostValueAndPath(const FPath& path) const {
    return findRootMostMatchingPath(path, [](const V&) { return true; });
  }

  // The value of the node nearest the root on `path` that satisfies
  // `matching`, or nullptr.
  template <class P>
  const V* rootMostValueOnPath(const FPath& path, P&& matching) const {
    const FImmutableTree* node = this;
    for (size_t i = 0;; ++i) {
      if (node->value_ && matching(*node->value_)) return &*node->value_;
      if (i == path.length() || !(node = node->children_.get(path.pieceAt(i)))) {
        return nullptr;
      }
    }
  }
  const V* rootMostValueOnPath(const FPath& path) const {
    return rootMostValueOnPath(path, [](const V&) { return true; });
  }

  // The value of the deepest node on `path` (as far as the tree reaches)
  // that satisfies `matching`, or nullptr.
  template <class P>
  const V* leafMostValueOnPath(const FPath& path, P&& matching) const {
    const V* candidate = value_ && matching(*value_) ? &*value_ : nullptr;
    const FImmutableTree* node = this;
    for (size_t i = 0; i < path.length(); ++i) {
      node = node->children_.get(path.pieceAt(i));
      if (!node) break;
      if (node->value_ && matching(*node->value_)) candidate = &*node->value_;
    }
    return candidate;
  }
  const V* leafMostValueOnPath(const FPath& path) const {
    return leafMostValueOnPath(path, [](const V&) { return true; });
  }

  template <class P>
  bool containsValueMatching(P&& predicate) const {
    if (value_ && predicate(*value_)) return true;
    bool found = false;
    children_.enumerateKeysAndObjectsUsingBlock(
        [&](const std::string&, const FImmutableTree& child, bool* stop) {
          *stop = found = child.containsValueMatching(predicate);
        });
    return found;
  }

  // The subtree at `path`; the empty tree when the path leaves the tree.
  FImmutableTree subtreeAtPath(const FPath& path) const {
    const FImmutableTree* node = this;
    for (size_t i = 0; i < path.length(); ++i) {
      node = node->children_.get(path.pieceAt(i));
      if (!node) return empty();
    }
    return *node;
  }

  // A tree with `value` stored at `path` (nil clears it without pruning).
  FImmutableTree setValue(std::optional<V> value, const FPath& path) const {
    return setValueAt(normalized(std::move(value)), path, 0);
  }

  // A tree without the value at `path`, pruning branches left empty; this
  // very tree when the path leaves it.
  FImmutableTree removeValueAtPath(const FPath& path) const {
    bool changed = false;
    FImmutableTree t = removeValueAt(path, 0, &changed);
    return changed ? t : *this;
  }

  // The value at exactly `path`, or nullptr.
  const V* valueAtPath(const FPath& path) const {
    const FImmutableTree* node = this;
    for (size_t i = 0; i < path.length() && node; ++i) {
      node = node->children_.get(path.pieceAt(i));
    }
    return node ? node->value() : nullptr;
  }

  // A tree with `tree` grafted in place of the subtree at `path`.
  FImmutableTree setTree(const FImmutableTree& tree, const FPath& path) const {
    return setTreeAt(tree, path, 0);
  }

  // Post-order fold: block(const FPathPtr& path, const V* value,
  // std::map<std::string, R>& childResults) -> R, called for every node; a
  // child whose result is nil is left out of its parent's childResults.
  template <class R, class F>
  R foldWithBlock(F&& block) const {
    return foldWithPathSoFar<R>(FPath::empty(), block);
  }
  template <class R, class F>
  R foldWithPathSoFar(const FPathPtr& pathSoFar, F&& block) const {
    std::map<std::string, R> results;
    children_.enumerateKeysAndObjectsUsingBlock(
        [&](const std::string& piece, const FImmutableTree& child, bool*) {
          R r = child.template foldWithPathSoFar<R>(pathSoFar->childFromString(piece), block);
          if (r) results.emplace(piece, std::move(r));
        });
    return block(pathSoFar, value(), results);
  }

  // The first non-nil result of block(const FPathPtr&, const V&) for the
  // values from the root down `path`; nil (a value-initialised result) when
  // there is none.
  template <class F>
  auto findOnPath(const FPath& path, F&& block) const {
    return findOnPath(path, FPath::empty(), block);
  }
  template <class F>
  auto findOnPath(const FPath& path, FPathPtr pathSoFar, F&& block) const {
    using R = std::decay_t<decltype(block(pathSoFar, *value_))>;
    const FImmutableTree* node = this;
    for (size_t i = 0;; ++i) {
      if (node->value_) {
        R r = block(pathSoFar, *node->value_);
        if (r) return r;
      }
      if (i == path.length() || !(node = node->children_.get(path.pieceAt(i)))) return R{};
      pathSoFar = pathSoFar->childFromString(path.pieceAt(i));
    }
  }

  // Walks down `path` while block(const FPathPtr&, const V&) answers true
  // for the values met; answers the path where the walk ended (where the
  // block said no, the deepest node of the path in the tree, or `path`).
  template <class F>
  FPathPtr forEachOnPathWhileBlock(const FPath& path, F&& block) const {
    return forEachOnPathWhileBlock(path, FPath::empty(), block);
  }
  template <class F>
  FPathPtr forEachOnPathWhileBlock(const FPath& path, FPathPtr pathSoFar, F&& block) const {
    const FImmutableTree* node = this;
    for (size_t i = 0;; ++i) {
      if (i == path.length()) {
        if (node->value_) block(pathSoFar, *node->value_);
        return pathSoFar;
      }
      if (node->value_ && !block(pathSoFar, *node->value_)) return pathSoFar;
      node = node->children_.get(path.pieceAt(i));
      if (!node) return pathSoFar;
      pathSoFar = pathSoFar->childFromString(path.pieceAt(i));
    }
  }

  // Calls block(const FPathPtr&, const V&) for the values above the end of
  // `path` and answers the subtree at it (the empty tree when the path
  // leaves the tree).
  template <class F>
  FImmutableTree forEachOnPathPerformBlock(const FPath& path, F&& block) const {
    return forEachOnPathPerformBlock(path, FPath::empty(), block);
  }
  template <class F>
  FImmutableTree forEachOnPathPerformBlock(const FPath& path, FPathPtr pathSoFar, F&& block) const {
    const FImmutableTree* node = this;
    for (size_t i = 0; i < path.length(); ++i) {
      if (node->value_) block(pathSoFar, *node->value_);
      node = node->children_.get(path.pieceAt(i));
      if (!node) return empty();
      pathSoFar = pathSoFar->childFromString(path.pieceAt(i));
    }
    return *node;
  }

  // Every value, descendants before their ancestors, siblings in order:
  // block(const FPathPtr&, const V&).
  template <class F>
  void forEach(F&& block) const {
    forEachPathSoFar(FPath::empty(), block);
  }
  template <class F>
  void forEachPathSoFar(const FPathPtr& pathSoFar, F&& block) const {
    children_.enumerateKeysAndObjectsUsingBlock(
        [&](const std::string& piece, const FImmutableTree& child, bool*) {
          child.forEachPathSoFar(pathSoFar->childFromString(piece), block);
        });
    if (value_) block(pathSoFar, *value_);
  }

  // The direct children that hold a value: block(const std::string&, const V&).
  template <class F>
  void forEachChild(F&& block) const {
    children_.enumerateKeysAndObjectsUsingBlock(
        [&](const std::string& piece, const FImmutableTree& child, bool*) {
          if (child.value_) block(piece, *child.value_);
        });
  }

  bool isEqual(const FImmutableTree& other) const {
    if (value_.has_value() != other.value_.has_value()) return false;
    if (value_ && !FObjectTraits<V>::equal(*value_, *other.value_)) return false;
    return children_.isEqual(other.children_);
  }
  friend bool operator==(const FImmutableTree& a, const FImmutableTree& b) { return a.isEqual(b); }

  uint64_t hash() const {
    return children_.hash() * 31 + (value_ ? FObjectTraits<V>::hash(*value_) : 0);
  }

  // "FImmutableTree { value=v, children={ a=1 b=<nil> } }".
  std::string description() const {
    std::string s = "FImmutableTree { value=" + describe(value_) + ", children={";
    children_.enumerateKeysAndObjectsUsingBlock(
        [&](const std::string& piece, const FImmutableTree& child, bool*) {
          s += " " + piece + "=" + describe(child.value_);
        });
    return s + " } }";
  }
  std::string debugDescription() const { return description(); }

 private:
  static std::optional<V> normalized(std::optional<V> v) {
    if (v && FObjectTraits<V>::isNil(*v)) v.reset();
    return v;
  }
  static std::string describe(const std::optional<V>& v) {
    return v ? FObjectTraits<V>::description(*v) : "<nil>";
  }

  const FImmutableTree& childOrEmpty(const std::string& piece) const {
    const FImmutableTree* child = children_.get(piece);
    return child ? *child : empty();
  }

  FImmutableTree setValueAt(std::optional<V>&& value, const FPath& path, size_t i) const {
    if (i == path.length()) return FImmutableTree(std::move(value), children_);
    const std::string& piece = path.pieceAt(i);
    FImmutableTree child = childOrEmpty(piece).setValueAt(std::move(value), path, i + 1);
    return FImmutableTree(value_, children_.insertKey(piece, std::move(child)));
  }

  // `*changed` stays false when the path leaves the tree, so that the
  // branch above is not rebuilt for nothing.
  FImmutableTree removeValueAt(const FPath& path, size_t i, bool* changed) const {
    if (i == path.length()) {
      *changed = true;
      return children_.isEmpty() ? empty() : FImmutableTree(std::nullopt, children_);
    }
    const std::string& piece = path.pieceAt(i);
    const FImmutableTree* child = children_.get(piece);
    if (!child) return *this;
    FImmutableTree newChild = child->removeValueAt(path, i + 1, changed);
    if (!*changed) return *this;
    Children children = newChild.isEmpty() ? children_.removeKey(piece)
                                           : children_.insertKey(piece, std::move(newChild));
    if (!value_ && children.isEmpty()) return empty();
    return FImmutableTree(value_, std::move(children));
  }

  FImmutableTree setTreeAt(const FImmutableTree& tree, const FPath& path, size_t i) const {
    if (i == path.length()) return tree;
    const std::string& piece = path.pieceAt(i);
    FImmutableTree newChild = childOrEmpty(piece).setTreeAt(tree, path, i + 1);
    Children children = newChild.isEmpty() ? children_.removeKey(piece)
                                           : children_.insertKey(piece, std::move(newChild));
    return FImmutableTree(value_, std::move(children));
  }

  std::optional<V> value_;
  Children children_;
};
