// FIndex: an order of a node's children for queries: by key, by priority, by
// value, or by the value at a child path. An index orders (key, node) pairs
// totally (ties always fall back to the key order), knows the smallest and
// largest posts used as open query bounds, makes a post from a bound value,
// and names itself on the wire (queryDefinition()).
//
// Indexes are immutable and shared as FIndexPtr; the key, priority and value
// indexes are single shared instances.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Rudivoze/Database/snapshot/FNamedNode.h"
#include "Rudivoze/Database/snapshot/FNode.h"

class FIndex;
using FIndexPtr = std::shared_ptr<const FIndex>;

class FIndex {
 public:
  virtual ~FIndex() = default;

  // -1, 0 or +1 for (key1, node1) against (key2, node2).
  virtual int compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                         const FNode& node2) const = 0;
  // With `reverse` the pairs are swapped before comparing.
  int compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                 const FNode& node2, bool reverse) const {
    return reverse ? compareKey(key2, node2, key1, node1) : compareKey(key1, node1, key2, node2);
  }
  int compareNamedNode(const FNamedNode& a, const FNamedNode& b) const {
    return compareKey(a.name(), *a.node(), b.name(), *b.node());
  }
  // Whether the node carries the indexed value.
  virtual bool isDefinedOn(const FNode& node) const = 0;
  virtual bool indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const = 0;
  // Sorts before / after every entry.
  virtual FNamedNodePtr minPost() const { return FNamedNode::min(); }
  virtual FNamedNodePtr maxPost() const = 0;
  // The post of a child with key `name` whose indexed value is `indexValue`.
  virtual FNamedNodePtr makePost(const FNodePtr& indexValue, const std::string& name) const = 0;
  // ".key", ".priority", ".value" or the path's wire form.
  virtual std::string queryDefinition() const = 0;
  virtual std::string description() const = 0;
  virtual bool isEqual(const FIndex& other) const = 0;
  virtual size_t hash() const = 0;

  // ".key", ".value" and ".priority" give the shared indexes; anything else a
  // new path index on that path.
  static FIndexPtr indexFromQueryDefinition(const std::string& definition);
};

// Key order only.
class FKeyIndex : public FIndex {
 public:
  static const FIndexPtr& keyIndex();
  FKeyIndex();
  int compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                 const FNode& node2) const override;
  using FIndex::compareKey;
  bool isDefinedOn(const FNode&) const override { return true; }
  bool indexedValueChangedBetween(const FNode&, const FNode&) const override { return false; }
  FNamedNodePtr maxPost() const override { return maxPost_; }
  // (the index value's key string, the empty node); `name` is not used.
  FNamedNodePtr makePost(const FNodePtr& indexValue, const std::string& name) const override;
  std::string queryDefinition() const override { return ".key"; }
  std::string description() const override { return "FKeyIndex"; }
  bool isEqual(const FIndex& other) const override { return this == &other; }
  size_t hash() const override;

 private:
  FNamedNodePtr maxPost_;
};

// Priorities by node order, ties by key; children without one come first.
class FPriorityIndex : public FIndex {
 public:
  static const FIndexPtr& priorityIndex();
  int compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                 const FNode& node2) const override;
  using FIndex::compareKey;
  bool isDefinedOn(const FNode& node) const override;
  bool indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const override;
  FNamedNodePtr maxPost() const override;
  // (name, a leaf "[PRIORITY-POST]" with the index value as priority).
  FNamedNodePtr makePost(const FNodePtr& indexValue, const std::string& name) const override;
  std::string queryDefinition() const override { return ".priority"; }
  std::string description() const override { return "FPriorityIndex"; }
  bool isEqual(const FIndex& other) const override;
  size_t hash() const override { return 3155577; }
};

// Child nodes by node order, ties by key.
class FValueIndex : public FIndex {
 public:
  static const FIndexPtr& valueIndex();
  int compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                 const FNode& node2) const override;
  using FIndex::compareKey;
  bool isDefinedOn(const FNode&) const override { return true; }
  bool indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const override;
  FNamedNodePtr maxPost() const override { return FNamedNode::max(); }
  FNamedNodePtr makePost(const FNodePtr& indexValue, const std::string& name) const override;
  std::string queryDefinition() const override { return ".value"; }
  std::string description() const override { return "FValueIndex"; }
  bool isEqual(const FIndex& other) const override { return this == &other; }
  size_t hash() const override;
};

// The children's nodes at a path by node order, ties by key.
class FPathIndex : public FIndex {
 public:
  // Raises NSInvalidArgumentException "Invalid path for PathIndex: <path>" for
  // the empty path or one whose first piece is ".priority".
  explicit FPathIndex(FPathPtr path);
  const FPathPtr& path() const { return path_; }
  int compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                 const FNode& node2) const override;
  using FIndex::compareKey;
  bool isDefinedOn(const FNode& node) const override;
  bool indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const override;
  FNamedNodePtr maxPost() const override;
  FNamedNodePtr makePost(const FNodePtr& indexValue, const std::string& name) const override;
  std::string queryDefinition() const override { return path_->wireFormat(); }
  std::string description() const override { return "FPathIndex(" + path_->toString() + ")"; }
  bool isEqual(const FIndex& other) const override;
  size_t hash() const override { return path_->hash(); }

 private:
  FPathPtr path_;
};
