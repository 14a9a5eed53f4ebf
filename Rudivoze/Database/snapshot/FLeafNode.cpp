/*
 * Implements a node holding one scalar, for which the priority is the only child it can answer.
 * Other keys read as absent; writing a non-empty child under one swaps the leaf for a children
 * node, while writing an empty one returns the leaf itself. Comparison and equality both begin
 * with typeRank(), and hashing follows equality, so a change to how values are matched has to be
 * carried through all three.
 */
#include "Rudivoze/Database/snapshot/FLeafNode.h"

#include <cmath>
#include <cstring>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/utilities/FStringUtilities.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Error.h"

namespace {

// Never destroyed: work still running at exit may use it.
const std::string& kLeafPriorityKey = *new std::string(".priority");

// The rank is the position in valueTypeOrder(), from 0 for a dictionary to 3 for a string. The
// three number kinds share rank 2 so that 1 and 1.0 meet in compareNumbers(). Other types, null
// included, sort last with 4.
int typeRank(const os::Value& value) {
  switch (value.type()) {
    case os::Value::Type::Dictionary:
      return 0;
    case os::Value::Type::Boolean:
      return 1;
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Double:
      return 2;
    case os::Value::Type::String:
      return 3;
    default:
      return 4;
  }
}

long double asLongDouble(const os::Value& v) {
  switch (v.type()) {
    case os::Value::Type::Integer:
      return static_cast<long double>(std::get<int64_t>(v.storage()));
    case os::Value::Type::Unsigned:
      return static_cast<long double>(std::get<uint64_t>(v.storage()));
    case os::Value::Type::Double:
      return static_cast<long double>(std::get<double>(v.storage()));
    case os::Value::Type::Boolean:
      return std::get<bool>(v.storage()) ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

FLeafNode::FLeafNode(os::Value value)
    : value_(std::move(value)), priority_(FEmptyNode::emptyNode()) {}

FLeafNode::FLeafNode(os::Value value, FNodePtr priority)
    : value_(std::move(value)), priority_(std::move(priority)) {
  // Checks the member because the parameter has been moved from by now. updatePriority() also
  // constructs through here, so a replaced priority is checked as well.
  FSnapshotUtilities::validatePriorityNode(priority_);
}

FNodePtr FLeafNode::updatePriority(const FNodePtr& priority) const {
  return std::make_shared<const FLeafNode>(value_, priority);
}

FNodePtr FLeafNode::getImmediateChild(const std::string& key) const {
  return key == kLeafPriorityKey ? priority_ : FEmptyNode::emptyNode();
}

FNodePtr FLeafNode::getChild(const FPath& path) const {
  // self() needs the leaf to be owned by a shared_ptr; on a leaf built on the stack it would
  // throw.
  return childAt(self(), path, 0);
}

FNodePtr FLeafNode::updateImmediateChild(const std::string& key, const FNodePtr& child) const {
  // Tested before the empty check, since an empty child under ".priority" clears the priority and
  // would otherwise leave the leaf unchanged.
  if (key == kLeafPriorityKey) return updatePriority(child);
  if (child->isEmpty()) return self();
  return std::make_shared<const FChildrenNode>(priority_, FChildrenMap().insertKey(key, child));
}

FNodePtr FLeafNode::updateChild(const FPath& path, const FNodePtr& node) const {
  return updateChildAt(self(), path, 0, node);
}

bool FLeafNode::hasChild(const std::string& key) const {
  return key == kLeafPriorityKey && !priority_->isEmpty();
}

os::Value FLeafNode::valForExport(bool exp) const {
  // The wrapper appears only when there is a priority to carry: 5 with priority 2 exports as
  // {".value": 5, ".priority": 2}, while without a priority, or with exp false, it is plain 5.
  if (exp && !priority_->isEmpty()) {
    os::Dictionary d;
    d[".value"] = value_;
    d[kLeafPriorityKey] = priority_->val();
    return os::Value(std::move(d));
  }
  return value_;
}

size_t FLeafNode::computeDataHash(char* out) const {
  // The version-0 hash text, streamed into the digest so that a long string
  // value is not copied first. The small parts go through a buffer.
  thread_local std::string head;
  // The buffer outlives the call on its thread, so text from the previous leaf has to go before
  // appending.
  head.clear();
  FSha1Text digest;
  // The shortcut writes no priority, so it may serve only strings that have none.
  if (value_.isString() && priority_->isEmpty()) {
    digest.append("string:");
    digest.append(*value_.getString());
  } else {
    FSnapshotUtilities::appendHashRepresentationForLeafNode(*this, head, 0);
    digest.append(head);
  }
  digest.finish(out);
  return kHashLength;
}

int FLeafNode::compare(const FNode& other) const {
  if (other.isLeafNode()) return compareToLeafNode(static_cast<const FLeafNode&>(other));
  return other.isEmpty() ? 1 : -1;
}

int FLeafNode::compareToLeafNode(const FLeafNode& other) const {
  const int a = typeRank(value_), b = typeRank(other.value_);
  if (a != b) return a < b ? -1 : 1;
  if (value_.isString()) {
    int c = FStringCompare{}(*value_.getString(), *other.value_.getString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a == 1 || a == 2) return compareNumbers(value_, other.value_);
  // Placeholders tie here whatever they hold, so a result of 0 does not imply isEqual().
  return 0;
}

int FLeafNode::compareNumbers(const os::Value& a, const os::Value& b) {
  using T = os::Value::Type;
  const T ta = a.type(), tb = b.type();
  // Integers of the same kind compare directly. Signed and unsigned must not be mixed that way: -1
  // would convert to a huge unsigned number and sort after 5.
  if (ta == T::Integer && tb == T::Integer) {
    int64_t x = std::get<int64_t>(a.storage()), y = std::get<int64_t>(b.storage());
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (ta == T::Unsigned && tb == T::Unsigned) {
    uint64_t x = std::get<uint64_t>(a.storage()), y = std::get<uint64_t>(b.storage());
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Mixed kinds: long double holds every 64-bit integer exactly.
  long double x = asLongDouble(a), y = asLongDouble(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

bool FLeafNode::isEqual(const FNode& other) const {
  if (this == &other) return true;
  if (!other.isLeafNode()) return false;
  const auto& leaf = static_cast<const FLeafNode&>(other);
  // Keeps true and 1 apart before the values themselves are compared.
  if (typeRank(value_) != typeRank(leaf.value_)) return false;
  if (!(value_ == leaf.value_)) return false;
  return priority_ == leaf.priority_ || priority_->isEqual(*leaf.priority_);
}

size_t FLeafNode::hashOfValue(const os::Value& value) {
  switch (value.type()) {
    case os::Value::Type::String:
      return std::hash<std::string>{}(*value.getString());
    case os::Value::Type::Boolean:
      return *value.getBool() ? 1231 : 1237;
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Double: {
      // Equal numbers of different kinds (1 and 1.0) must hash alike.
      double d = static_cast<double>(asLongDouble(value));
      if (d == 0) d = 0;  // -0.0 equals 0.0
      // Large integers may share a hash, which is harmless: 9007199254740993 rounds to the double
      // 9007199254740992. Equality still tells them apart.
      return std::hash<double>{}(d);
    }
    case os::Value::Type::Null:
      return 0;
    default:
      return std::hash<std::string>{}(value.description());
  }
}

size_t FLeafNode::hash() const {
  // Uses the same two parts as isEqual(), value and priority, so equal leaves get equal hashes.
  return 17 * hashOfValue(value_) + priority_->hash();
}

// Positions must stay in step with the numbers typeRank() returns.
const std::vector<std::string>& FLeafNode::valueTypeOrder() {
  // Never destroyed: work still running at exit may use it.
  static const auto* order = new std::vector<std::string>{"object", "boolean", "number", "string"};
  return *order;
}
