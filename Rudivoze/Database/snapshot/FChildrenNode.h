// FChildrenNode: a node whose data is a sorted map from child key to child
// node (database key order), with an optional priority. The shared empty node
// and the MAX node are children nodes too.
//
// What a caller may rely on (beyond FNode):
//  - Building with a non-empty priority and no children raises
//    os::Exception(NSInvalidArgumentException, "Can't create empty node with
//    priority!").
//  - Setting a child to the empty node removes it; removing the last child
//    answers the empty node (the priority is dropped); a priority set on a
//    node without children answers the empty node.
//  - valForExport(false) answers an array when every key is an integer
//    ("0", or digits not starting with "0") and the largest key is below
//    twice the number of keys (missing entries are null); otherwise a
//    dictionary. valForExport(true) never makes an array and adds
//    ".priority" when there is one.
//  - enumerateChildrenAndPriorityUsingBlock() delivers (".priority",
//    priority) once, just before the first child whose key sorts after
//    ".priority"; not at all when no key does.
#pragma once

#include "Rudivoze/Database/collections/FImmutableSortedDictionary.h"
#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/utilities/FUtilities.h"

// The children of a node: key -> child, in database key order.
using FChildrenMap = FImmutableSortedDictionary<std::string, FNodePtr, FKeyCompare>;

class FChildrenNode : public FNode {
 public:
  // No children, no priority.
  FChildrenNode();
  explicit FChildrenNode(FChildrenMap children);
  // `priority` may be nullptr (none).
  FChildrenNode(FNodePtr priority, FChildrenMap children);

  const FChildrenMap& children() const { return children_; }
  // The priority as stored: nullptr or a node (possibly the empty node).
  const FNodePtr& priorityNode() const { return priority_; }

  bool isLeafNode() const override { return false; }
  FNodePtr getPriority() const override { return priorityRef(); }
  const FNodePtr& priorityRef() const override;
  FNodePtr updatePriority(const FNodePtr& priority) const override;
  FNodePtr getImmediateChild(const std::string& key) const override;
  FNodePtr getChild(const FPath& path) const override;
  std::optional<std::string> predecessorChildKey(const std::string& key) const override;
  FNodePtr updateImmediateChild(const std::string& key, const FNodePtr& child) const override;
  FNodePtr updateChild(const FPath& path, const FNodePtr& node) const override;
  bool hasChild(const std::string& key) const override;
  bool isEmpty() const override { return children_.isEmpty(); }
  int numChildren() const override { return children_.count(); }
  os::Value valForExport(bool exp) const override;
  int compare(const FNode& other) const override;
  bool isEqual(const FNode& other) const override;
  size_t hash() const override;
  void enumerateChildrenUsingBlock(const FChildBlock& block) const override;
  void enumerateChildrenReverse(bool reverse, const FChildBlock& block) const override;
  FNamedNodeEnumerator childEnumerator() const override;

  void enumerateChildrenAndPriorityUsingBlock(const FChildBlock& block) const;
  // The child or nullptr (no empty-node substitution).
  FNodePtr childrenGetter(const std::string& key) const;
  // The smallest / largest key with its child; nullptr without children.
  FNamedNodePtr firstChild() const;
  FNamedNodePtr lastChild() const;

 private:
  size_t computeDataHash(char* out) const override;

  FChildrenMap children_;
  FNodePtr priority_;
};

// The sentinel that sorts after every node. It has no children, yet is not
// empty; equal only to itself.
class FMaxNode : public FChildrenNode {
 public:
  static const FNodePtr& maxNode();

  FNodePtr getImmediateChild(const std::string& key) const override;
  bool isEmpty() const override { return false; }
  int compare(const FNode& other) const override;
  bool isEqual(const FNode& other) const override { return this == &other; }
  std::string description() const override { return "<MAX_NODE>"; }
};
