// FChange: one change a view saw: a child added, removed, changed or moved
// (with the child's key and data; the old data for a changed child) or the
// new value of the whole location. Immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/snapshot/FIndexedNode.h"

enum FIRDataEventType : int64_t {
  FIRDataEventTypeChildAdded = 0,
  FIRDataEventTypeChildRemoved = 1,
  FIRDataEventTypeChildChanged = 2,
  FIRDataEventTypeChildMoved = 3,
  FIRDataEventTypeValue = 4,
};

class FChange;
using FChangePtr = std::shared_ptr<const FChange>;

class FChange {
 public:
  FChange(int64_t type, FIndexedNodePtr indexedNode,
          std::optional<std::string> childKey = std::nullopt,
          FIndexedNodePtr oldIndexedNode = nullptr)
      : type_(type),
        indexedNode_(std::move(indexedNode)),
        childKey_(std::move(childKey)),
        oldIndexedNode_(std::move(oldIndexedNode)) {}
  int64_t type() const { return type_; }
  const FIndexedNodePtr& indexedNode() const { return indexedNode_; }
  const std::optional<std::string>& childKey() const { return childKey_; }
  const std::optional<std::string>& prevKey() const { return prevKey_; }
  const FIndexedNodePtr& oldIndexedNode() const { return oldIndexedNode_; }
  FChangePtr changeWithPrevKey(std::optional<std::string> prevKey) const {
    auto copy = std::make_shared<FChange>(*this);
    copy->prevKey_ = std::move(prevKey);
    return copy;
  }
  std::string description() const {
    return "event: " + std::to_string(type_) +
           ", data: " + indexedNode_->node()->val().description();
  }

 private:
  int64_t type_;
  FIndexedNodePtr indexedNode_;
  std::optional<std::string> childKey_;
  std::optional<std::string> prevKey_;
  FIndexedNodePtr oldIndexedNode_;
};
