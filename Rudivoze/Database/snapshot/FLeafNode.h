// FLeafNode: a node holding one scalar value: a string, a number, a boolean,
// or a server-value placeholder (a dictionary holding ".sv"), with a priority
// (the empty node when none).
//
// What a caller may rely on (beyond FNode):
//  - Setting a non-empty child on a leaf turns it into a children node that
//    holds only that child and keeps the leaf's priority.
//  - A boolean and a number never compare equal (true is not 1).
//  - Leaves order by type (placeholders < booleans < numbers < strings), then
//    by value (strings in literal UTF-16 order, numbers numerically).
#pragma once

#include <string>
#include <vector>

#include "Rudivoze/Database/snapshot/FNode.h"

class FIndex;

class FLeafNode : public FNode {
 public:
  explicit FLeafNode(os::Value value);
  // `priority` must not be nullptr (pass the empty node for none).
  FLeafNode(os::Value value, FNodePtr priority);

  const os::Value& value() const { return value_; }
  const FNodePtr& priorityNode() const { return priority_; }

  bool isLeafNode() const override { return true; }
  FNodePtr getPriority() const override { return priority_; }
  const FNodePtr& priorityRef() const override { return priority_; }
  FNodePtr updatePriority(const FNodePtr& priority) const override;
  FNodePtr getImmediateChild(const std::string& key) const override;
  FNodePtr getChild(const FPath& path) const override;
  std::optional<std::string> predecessorChildKey(const std::string&) const override {
    return std::nullopt;
  }
  FNodePtr updateImmediateChild(const std::string& key, const FNodePtr& child) const override;
  FNodePtr updateChild(const FPath& path, const FNodePtr& node) const override;
  bool hasChild(const std::string& key) const override;
  bool isEmpty() const override { return false; }
  int numChildren() const override { return 0; }
  os::Value valForExport(bool exp) const override;
  int compare(const FNode& other) const override;
  bool isEqual(const FNode& other) const override;
  size_t hash() const override;
  void enumerateChildrenUsingBlock(const FChildBlock&) const override {}
  void enumerateChildrenReverse(bool, const FChildBlock&) const override {}
  FNamedNodeEnumerator childEnumerator() const override { return {}; }

  int compareToLeafNode(const FLeafNode& other) const;
  // A leaf is its own form under every index.
  FNodePtr withIndex(const std::shared_ptr<const FIndex>&) const { return self(); }
  bool isIndexed(const std::shared_ptr<const FIndex>&) const { return true; }

  // "object", "boolean", "number", "string".
  static const std::vector<std::string>& valueTypeOrder();
  // Hash of a plain value consistent with numeric equality (1 and 1.0 alike).
  static size_t hashOfValue(const os::Value& value);
  // Numeric comparison of two numbers or two booleans (-1, 0, +1).
  static int compareNumbers(const os::Value& a, const os::Value& b);

 private:
  size_t computeDataHash(char* out) const override;

  os::Value value_;
  FNodePtr priority_;
};
