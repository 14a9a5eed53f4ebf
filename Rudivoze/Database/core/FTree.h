// FTree: a tree of named nodes, each holding an optional value; the repo
// keeps its transaction queues in one, by path. Nodes are owned by their
// parent; a node that has neither a value nor children is unlinked by
// prune(). Not thread-safe (worker queue only).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Rudivoze/Database/utilities/FPath.h"

template <class T>
class FTree {
 public:
  FTree() : path_(FPath::empty()) {}

  // The node at `path` below this one, made when absent.
  FTree& subTree(const FPath& path) {
    FTree* node = this;
    for (size_t i = 0; i < path.length(); ++i) {
      const std::string& key = path.pieceAt(i);
      auto& child = node->children_[key];
      if (!child) {
        child = std::make_unique<FTree>();
        child->parent_ = node;
        child->name_ = key;
        child->path_ = node->path_->childFromString(key);
      }
      node = child.get();
    }
    return *node;
  }
  // The child named `key`, or nullptr.
  FTree* child(const std::string& key) const {
    auto it = children_.find(key);
    return it == children_.end() ? nullptr : it->second.get();
  }

  bool hasValue() const { return hasValue_; }
  T& value() { return value_; }
  void setValue(T value) {
    value_ = std::move(value);
    hasValue_ = true;
  }
  void clearValue() {
    value_ = T();
    hasValue_ = false;
  }
  bool hasChildren() const { return !children_.empty(); }
  bool isEmpty() const { return !hasValue_ && children_.empty(); }
  const FPathPtr& path() const { return path_; }
  FTree* parent() const { return parent_; }

  void forEachChild(const std::function<void(FTree&)>& block) {
    for (auto& [name, child] : children_) block(*child);
  }
  // Each descendant, parents before their children.
  void forEachDescendant(const std::function<void(FTree&)>& block) {
    for (auto& [name, child] : children_) {
      block(*child);
      child->forEachDescendant(block);
    }
  }
  // Unlinks every empty node below this one (deepest first).
  void prune() {
    for (auto it = children_.begin(); it != children_.end();) {
      it->second->prune();
      it = it->second->isEmpty() ? children_.erase(it) : std::next(it);
    }
  }

 private:
  std::string name_;
  FTree* parent_ = nullptr;
  FPathPtr path_;
  std::map<std::string, std::unique_ptr<FTree>> children_;
  T value_{};
  bool hasValue_ = false;
};
