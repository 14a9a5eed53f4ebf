// FIndexedNode: a node together with one index, and the children's order
// under that index, built on first need.
//
// What a caller may rely on:
//  - Immutable and shareable between threads (FIndexedNodePtr). The order is
//    built at most once per object; concurrent first users may both build it,
//    and every reader sees either no order or a whole one.
//  - With the key index, or when no child carries the indexed value, no order
//    is built: the node's own key-ordered children serve.
//  - updateChild() changes a built order by one removal and at most one
//    insertion instead of rebuilding it.
//  - predecessorForChildKey() raises NSInvalidArgumentException "Index not
//    available in IndexedNode!" for another index.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/collections/FImmutableSortedSet.h"
#include "Rudivoze/Database/snapshot/FIndex.h"
#include "Rudivoze/Database/snapshot/FNode.h"

class FIndexedNode;
using FIndexedNodePtr = std::shared_ptr<const FIndexedNode>;

// Orders named nodes by an index.
struct FNamedNodeCompare {
  FIndexPtr index;
  int operator()(const FNamedNodePtr& a, const FNamedNodePtr& b) const {
    return index->compareNamedNode(*a, *b);
  }
};
using FNamedNodeSet = FImmutableSortedSet<FNamedNodePtr, FNamedNodeCompare>;
using FNamedNodeSetPtr = std::shared_ptr<const FNamedNodeSet>;

class FIndexedNode {
 public:
  // Under the priority index, the default order of unfiltered data.
  static FIndexedNodePtr indexedNodeWithNode(FNodePtr node);
  static FIndexedNodePtr indexedNodeWithNode(FNodePtr node, FIndexPtr index);
  FIndexedNode(FNodePtr node, FIndexPtr index);
  // `indexed`: nullptr (not built), fallbackIndex() or a built order.
  FIndexedNode(FNodePtr node, FIndexPtr index, FNamedNodeSetPtr indexed);

  // The marker meaning "the index order is the key order".
  static const FNamedNodeSetPtr& fallbackIndex();

  const FNodePtr& node() const { return node_; }
  const FIndexPtr& index() const { return index_; }
  // The order as built so far (nullptr, the fallback marker or a set).
  FNamedNodeSetPtr indexed() const { return indexed_.load(); }

  bool hasIndex(const FIndex& index) const { return index_->isEqual(index); }
  void ensureIndexed() const;
  // The immediate child at `key` replaced (the empty node removes it).
  FIndexedNodePtr updateChild(const std::string& key, const FNodePtr& newChild) const;
  FIndexedNodePtr updatePriority(const FNodePtr& priority) const;
  // nullptr when the node is not a children node or has no children.
  FNamedNodePtr firstChild() const;
  FNamedNodePtr lastChild() const;
  // The key of the entry before (key, child) in index order; nullopt for the
  // first.
  std::optional<std::string> predecessorForChildKey(const std::string& childKey,
                                                    const FNodePtr& childNode,
                                                    const FIndex& index) const;
  void enumerateChildrenReverse(bool reverse, const FChildBlock& block) const;
  FNamedNodeEnumerator childEnumerator() const;

 private:
  FNamedNodeSetPtr ensured() const;

  FNodePtr node_;
  mutable std::atomic<FNamedNodeSetPtr> indexed_;
  FIndexPtr index_;
};
