// FNamedNode: a child key paired with its node; the entries and posts that
// indexes sort. Immutable, shared as FNamedNodePtr. min() is (the MIN name,
// the empty node) and max() is (the MAX name, the MAX node), both created
// once.
#pragma once

#include <string>

#include "Rudivoze/Database/snapshot/FNode.h"

class FNamedNode {
 public:
  FNamedNode(std::string name, FNodePtr node) : name_(std::move(name)), node_(std::move(node)) {}
  static FNamedNodePtr nodeWithName(std::string name, FNodePtr node) {
    return std::make_shared<const FNamedNode>(std::move(name), std::move(node));
  }
  static const FNamedNodePtr& min();
  static const FNamedNodePtr& max();

  const std::string& name() const { return name_; }
  const FNodePtr& node() const { return node_; }

  // "NamedNode[<name>] <node>".
  std::string description() const;
  bool isEqual(const FNamedNode& other) const;
  size_t hash() const;

 private:
  std::string name_;
  FNodePtr node_;
};
