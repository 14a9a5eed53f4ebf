// FNode: one immutable piece of database data: a leaf (one scalar value) or a
// children node (a sorted map from child key to child node), either with an
// optional priority. The empty node (FEmptyNode::emptyNode()) is "no data";
// the MAX node (FMaxNode) sorts after every real node.
//
// What a caller may rely on:
//  - Nodes never change after construction and are shared freely between
//    threads as FNodePtr (shared_ptr<const FNode>). Updates answer new nodes
//    that share every unchanged subtree.
//  - The key ".priority" addresses the priority on every node
//    (getImmediateChild, hasChild, updateImmediateChild, paths through it).
//  - No child of a children node is empty; a node without children carries no
//    priority.
//  - dataHash() is computed once per node (thread-safe) and reused by every
//    parent. It raises os::Exception(NSInvalidArgumentException) for a leaf
//    that holds a server-value placeholder.
//  - compare(): empty < booleans < numbers < strings < children nodes < MAX;
//    two different children nodes compare 0.
//  - val()/valForExport() give the plain value (os::Value): see FChildrenNode
//    for the dictionary-or-array rule.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Rudivoze/Database/collections/FTransformedEnumerator.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Value.h"

class FNode;
class FNamedNode;
using FNodePtr = std::shared_ptr<const FNode>;
using FNamedNodePtr = std::shared_ptr<const FNamedNode>;

// Children walks: (key, child, stop flag); the walk ends after the call that
// sets *stop.
using FChildBlock = std::function<void(const std::string& key, const FNodePtr& node, bool* stop)>;
// Enumerator of (key, child) pairs as named nodes; nextObject() answers
// std::nullopt at the end.
using FNamedNodeEnumerator = FTransformedEnumerator<FNamedNodePtr>;

class FNode : public std::enable_shared_from_this<FNode> {
 public:
  virtual ~FNode();

  virtual bool isLeafNode() const = 0;
  // The priority; the empty node when there is none.
  virtual FNodePtr getPriority() const = 0;
  virtual FNodePtr updatePriority(const FNodePtr& priority) const = 0;
  // The child (or the priority for ".priority"); the empty node when absent.
  virtual FNodePtr getImmediateChild(const std::string& key) const = 0;
  virtual FNodePtr getChild(const FPath& path) const = 0;
  // The key before `key` in key order; nullopt when none.
  virtual std::optional<std::string> predecessorChildKey(const std::string& key) const = 0;
  virtual FNodePtr updateImmediateChild(const std::string& key, const FNodePtr& child) const = 0;
  virtual FNodePtr updateChild(const FPath& path, const FNodePtr& node) const = 0;
  virtual bool hasChild(const std::string& key) const = 0;
  virtual bool isEmpty() const = 0;
  virtual int numChildren() const = 0;
  // valForExport(false).
  os::Value val() const { return valForExport(false); }
  virtual os::Value valForExport(bool exp) const = 0;
  // Base64 SHA-1 of the canonical hash text (28 characters); "" for the
  // empty node. The text lives as long as the node.
  std::string_view dataHash() const;
  // -1, 0 or +1.
  virtual int compare(const FNode& other) const = 0;
  virtual bool isEqual(const FNode& other) const = 0;
  virtual size_t hash() const = 0;
  // The description of valForExport(true).
  virtual std::string description() const;
  virtual void enumerateChildrenUsingBlock(const FChildBlock& block) const = 0;
  virtual void enumerateChildrenReverse(bool reverse, const FChildBlock& block) const = 0;
  virtual FNamedNodeEnumerator childEnumerator() const = 0;

  FNodePtr self() const { return shared_from_this(); }
  // The priority without a reference-count round trip (the empty node when
  // there is none).
  virtual const FNodePtr& priorityRef() const = 0;

  // Walks and updates along `path` from its piece `from` on, without making
  // intermediate path objects. Same results as getChild()/updateChild() of
  // `node` with the rest of the path.
  static FNodePtr childAt(const FNodePtr& node, const FPath& path, size_t from);
  static FNodePtr updateChildAt(const FNodePtr& node, const FPath& path, size_t from,
                                const FNodePtr& newNode);

 protected:
  FNode() = default;
  static constexpr size_t kHashLength = 28;
  // Writes the data hash into `out` and answers its length (kHashLength, or
  // 0 for no data). dataHash() calls it once and keeps the result; concurrent
  // first calls may both compute, one result is kept and all callers see it.
  virtual size_t computeDataHash(char* out) const = 0;

 private:
  // 0: not computed, 1: being stored, 2: stored in hash_ (hashLength_ long).
  mutable std::atomic<uint8_t> hashState_{0};
  mutable uint8_t hashLength_ = 0;
  mutable char hash_[kHashLength];
};

// Holder of the shared empty node: a children node with no children and no
// priority. "No data", a deleted child and JSON null are all this node.
class FEmptyNode {
 public:
  static const FNodePtr& emptyNode();
};
