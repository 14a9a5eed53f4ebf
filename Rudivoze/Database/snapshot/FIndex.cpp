/*
 * Sorts a node's children by key, priority, value or the value at a path, and builds posts, the
 * named nodes that stand for a bound in that order. indexFromQueryDefinition picks the order. For
 * priority, value and path, compareKey weighs the indexed part first and falls back to the key on
 * a tie; key order ignores the nodes. Each makePost puts the bound where the compareKey of its
 * class will look for it, so the two must change together.
 */
#include "Rudivoze/Database/snapshot/FIndex.h"

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Error.h"

FIndexPtr FIndex::indexFromQueryDefinition(const std::string& definition) {
  if (definition == ".key") return FKeyIndex::keyIndex();
  if (definition == ".value") return FValueIndex::valueIndex();
  if (definition == ".priority") return FPriorityIndex::priorityIndex();
  // Anything else is taken as a path, and the FPathIndex constructor raises if it is empty or
  // starts with .priority.
  return std::make_shared<const FPathIndex>(FPath::pathWithString(definition));
}

// ---- FKeyIndex --------------------------------------------------------------

FKeyIndex::FKeyIndex()
    : maxPost_(FNamedNode::nodeWithName(FUtilities::maxName(), FEmptyNode::emptyNode())) {}

const FIndexPtr& FKeyIndex::keyIndex() {
  // Never destroyed: work still running at exit may use it.
  static const FIndexPtr* instance = new FIndexPtr(std::make_shared<const FKeyIndex>());
  return *instance;
}

int FKeyIndex::compareKey(const std::string& key1, const FNode&, const std::string& key2,
                          const FNode&) const {
  return FUtilities::compareKey(key1, key2);
}

FNamedNodePtr FKeyIndex::makePost(const FNodePtr& indexValue, const std::string&) const {
  // A key bound is a string leaf; its text is the post's name.
  os::Value value = indexValue->val();
  const std::string* key = value.getString();
  if (!key) {
    os::raise(os::kInvalidArgumentException, "KeyIndex indexValue must always be a string.");
  }
  // A bound "k5" becomes a post named k5. compareKey never reads the node, so the empty one will
  // do.
  return FNamedNode::nodeWithName(*key, FEmptyNode::emptyNode());
}

size_t FKeyIndex::hash() const {
  return std::hash<std::string>{}(".key");
}

// ---- FPriorityIndex ---------------------------------------------------------

const FIndexPtr& FPriorityIndex::priorityIndex() {
  // Never destroyed: work still running at exit may use it.
  static const FIndexPtr* instance = new FIndexPtr(std::make_shared<const FPriorityIndex>());
  return *instance;
}

int FPriorityIndex::compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                               const FNode& node2) const {
  int c = node1.priorityRef()->compare(*node2.priorityRef());
  return c != 0 ? c : FUtilities::compareKey(key1, key2);
}

bool FPriorityIndex::isDefinedOn(const FNode& node) const {
  return !node.priorityRef()->isEmpty();
}

bool FPriorityIndex::indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const {
  // A changed value with the same priority answers false, since the child keeps its place in this
  // order.
  return !oldNode.priorityRef()->isEqual(*newNode.priorityRef());
}

// FMaxNode outranks the other priorities, and the max name settles a tie.
FNamedNodePtr FPriorityIndex::maxPost() const {
  // Never destroyed: work still running at exit may use it.
  static const FNamedNodePtr* post =
      new FNamedNodePtr(makePost(FMaxNode::maxNode(), FUtilities::maxName()));
  return *post;
}

// The bound goes in as the leaf's priority, which is what compareKey reads; name decides among
// equal priorities.
FNamedNodePtr FPriorityIndex::makePost(const FNodePtr& indexValue, const std::string& name) const {
  // Only the leaf's priority is compared; its value never is.
  auto leaf = std::make_shared<const FLeafNode>(os::Value("[PRIORITY-POST]"), indexValue);
  return FNamedNode::nodeWithName(name, std::move(leaf));
}

bool FPriorityIndex::isEqual(const FIndex& other) const {
  return dynamic_cast<const FPriorityIndex*>(&other) != nullptr;
}

// ---- FValueIndex ------------------------------------------------------------

const FIndexPtr& FValueIndex::valueIndex() {
  // Never destroyed: work still running at exit may use it.
  static const FIndexPtr* instance = new FIndexPtr(std::make_shared<const FValueIndex>());
  return *instance;
}

int FValueIndex::compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                            const FNode& node2) const {
  int c = node1.compare(node2);
  return c != 0 ? c : FUtilities::compareKey(key1, key2);
}

bool FValueIndex::indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const {
  return !oldNode.isEqual(newNode);
}

FNamedNodePtr FValueIndex::makePost(const FNodePtr& indexValue, const std::string& name) const {
  return FNamedNode::nodeWithName(name, indexValue);
}

size_t FValueIndex::hash() const {
  return std::hash<std::string>{}(".value");
}

// ---- FPathIndex -------------------------------------------------------------

FPathIndex::FPathIndex(FPathPtr path) : path_(std::move(path)) {
  // Tests path_ because path has been moved from, and tests for empty first so that getFront is
  // not dereferenced on a path without pieces.
  if (path_->isEmpty() || *path_->getFront() == ".priority") {
    os::raise(os::kInvalidArgumentException, "Invalid path for PathIndex: %s",
              path_->toString().c_str());
  }
}

int FPathIndex::compareKey(const std::string& key1, const FNode& node1, const std::string& key2,
                           const FNode& node2) const {
  // childAt walks the whole path from piece 0. For path info/age, {info: {age: 30}} is compared by
  // its 30, and its other children do not matter.
  FNodePtr a = FNode::childAt(node1.self(), *path_, 0);
  FNodePtr b = FNode::childAt(node2.self(), *path_, 0);
  int c = a->compare(*b);
  return c != 0 ? c : FUtilities::compareKey(key1, key2);
}

bool FPathIndex::isDefinedOn(const FNode& node) const {
  return !FNode::childAt(node.self(), *path_, 0)->isEmpty();
}

bool FPathIndex::indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const {
  FNodePtr a = FNode::childAt(oldNode.self(), *path_, 0);
  FNodePtr b = FNode::childAt(newNode.self(), *path_, 0);
  return a->compare(*b) != 0;
}

FNamedNodePtr FPathIndex::maxPost() const {
  // FMaxNode reports itself as not empty although it has no children; otherwise setting it would
  // count as a removal and leave no bound at the path.
  FNodePtr node = FEmptyNode::emptyNode()->updateChild(*path_, FMaxNode::maxNode());
  return FNamedNode::nodeWithName(FUtilities::maxName(), node);
}

FNamedNodePtr FPathIndex::makePost(const FNodePtr& indexValue, const std::string& name) const {
  // Path a/b with bound 7 gives {a: {b: 7}}, the shape compareKey descends into. An empty bound
  // leaves the empty node, and the lookup there is empty too.
  FNodePtr node = FEmptyNode::emptyNode()->updateChild(*path_, indexValue);
  return FNamedNode::nodeWithName(name, node);
}

bool FPathIndex::isEqual(const FIndex& other) const {
  if (this == &other) return true;
  const auto* index = dynamic_cast<const FPathIndex*>(&other);
  // A failed cast leaves index null and answers false before its path_ is read.
  return index && index->path_->isEqual(*path_);
}
