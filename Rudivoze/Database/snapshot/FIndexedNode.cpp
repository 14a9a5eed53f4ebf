/*
 * Pairs a node with an index and serves its children in index order, sorting them on first need.
 * The reads go through ensured(), which publishes one result in the atomic indexed_: either the
 * shared fallback marker, meaning the node's own key order serves, or a sorted set. Readers tell
 * the two apart by pointer and turn to the node or the set accordingly. Updates leave the object
 * alone and return a new one, handing over as much of the order as still holds.
 */
#include "Rudivoze/Database/snapshot/FIndexedNode.h"

#include <vector>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "os/foundation/Error.h"

FIndexedNodePtr FIndexedNode::indexedNodeWithNode(FNodePtr node) {
  return std::make_shared<const FIndexedNode>(std::move(node), FPriorityIndex::priorityIndex());
}

FIndexedNodePtr FIndexedNode::indexedNodeWithNode(FNodePtr node, FIndexPtr index) {
  return std::make_shared<const FIndexedNode>(std::move(node), std::move(index));
}

FIndexedNode::FIndexedNode(FNodePtr node, FIndexPtr index)
    : FIndexedNode(std::move(node), std::move(index), nullptr) {}

FIndexedNode::FIndexedNode(FNodePtr node, FIndexPtr index, FNamedNodeSetPtr indexed)
    : node_(std::move(node)), indexed_(std::move(indexed)), index_(std::move(index)) {}

const FNamedNodeSetPtr& FIndexedNode::fallbackIndex() {
  // Never destroyed: work still running at exit may use it.
  static const FNamedNodeSetPtr* marker =
      new FNamedNodeSetPtr(std::make_shared<const FNamedNodeSet>());
  return *marker;
}

// The build works on locals and ends in one atomic exchange, so no lock is needed. Once indexed_
// is non-null it never changes again.
FNamedNodeSetPtr FIndexedNode::ensured() const {
  FNamedNodeSetPtr current = indexed_.load(std::memory_order_acquire);
  if (current) return current;

  FNamedNodeSetPtr built = fallbackIndex();
  if (!index_->isEqual(*FKeyIndex::keyIndex())) {
    bool defined = false;
    // One child carrying the indexed value is enough to need a sorted set, so the walk stops
    // there. With none, ties by key decide everything and the marker stays.
    node_->enumerateChildrenUsingBlock([&](const std::string&, const FNodePtr& child, bool* stop) {
      if (index_->isDefinedOn(*child)) defined = *stop = true;
    });
    if (defined) {
      std::vector<FNamedNodePtr> members;
      members.reserve(static_cast<size_t>(node_->numChildren()));
      node_->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
        members.push_back(FNamedNode::nodeWithName(key, child));
      });
      built = std::make_shared<const FNamedNodeSet>(
          FNamedNodeSet::setWithKeysFromDictionary(members, FNamedNodeCompare{index_}));
    }
  }
  // The exchange stores only over nullptr; on failure it loads the winner's pointer into expected.
  FNamedNodeSetPtr expected;
  if (indexed_.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) return built;
  return expected;  // another thread published its (equal) order first
}

void FIndexedNode::ensureIndexed() const {
  ensured();
}

FIndexedNodePtr FIndexedNode::updateChild(const std::string& key, const FNodePtr& newChild) const {
  FNodePtr newNode = node_->updateImmediateChild(key, newChild);
  FNamedNodeSetPtr current = indexed_.load(std::memory_order_acquire);
  // A new child without the indexed value cannot disturb key order, so the marker carries over.
  // The key index is defined on every node and therefore falls through to the unbuilt case, where
  // ensured() picks the marker again.
  if (current == fallbackIndex() && !index_->isDefinedOn(*newChild)) {
    return std::make_shared<const FIndexedNode>(std::move(newNode), index_, current);
  }
  if (current && current != fallbackIndex()) {
    // Entries are sorted by indexed value and key, so removal needs the old child. When "a" goes
    // from priority 1 to 3 under the priority index, its entry is looked up with 1 and inserted
    // with 3.
    FNodePtr oldChild = node_->getImmediateChild(key);
    FNamedNodeSet set = current->removeObject(FNamedNode::nodeWithName(key, oldChild));
    if (!newChild->isEmpty()) set = set.addObject(FNamedNode::nodeWithName(key, newChild));
    return std::make_shared<const FIndexedNode>(
        std::move(newNode), index_, std::make_shared<const FNamedNodeSet>(std::move(set)));
  }
  // Nothing was built yet, or the marker may no longer hold because the new child carries the
  // indexed value. The next read decides from the new node.
  return std::make_shared<const FIndexedNode>(std::move(newNode), index_, nullptr);
}

FIndexedNodePtr FIndexedNode::updatePriority(const FNodePtr& priority) const {
  // A node's own priority plays no part in sorting its children, so the order passes on unchanged,
  // built or not.
  return std::make_shared<const FIndexedNode>(node_->updatePriority(priority), index_,
                                              indexed_.load(std::memory_order_acquire));
}

FNamedNodePtr FIndexedNode::firstChild() const {
  // Must precede the cast below: a leaf has no children to sort, so it would get the marker too,
  // yet it is no FChildrenNode.
  if (node_->isLeafNode()) return nullptr;
  FNamedNodeSetPtr set = ensured();
  if (set == fallbackIndex()) return static_cast<const FChildrenNode&>(*node_).firstChild();
  const FNamedNodePtr* first = set->firstObject();
  return first ? *first : nullptr;
}

FNamedNodePtr FIndexedNode::lastChild() const {
  if (node_->isLeafNode()) return nullptr;
  FNamedNodeSetPtr set = ensured();
  if (set == fallbackIndex()) return static_cast<const FChildrenNode&>(*node_).lastChild();
  const FNamedNodePtr* last = set->lastObject();
  return last ? *last : nullptr;
}

std::optional<std::string> FIndexedNode::predecessorForChildKey(const std::string& childKey,
                                                                const FNodePtr& childNode,
                                                                const FIndex& index) const {
  if (!index_->isEqual(index)) {
    os::raise(os::kInvalidArgumentException, "Index not available in IndexedNode!");
  }
  FNamedNodeSetPtr set = ensured();
  if (set == fallbackIndex()) return node_->predecessorChildKey(childKey);
  const FNamedNodePtr* before =
      set->predecessorEntry(FNamedNode::nodeWithName(childKey, childNode));
  return before ? std::optional<std::string>((*before)->name()) : std::nullopt;
}

void FIndexedNode::enumerateChildrenReverse(bool reverse, const FChildBlock& block) const {
  FNamedNodeSetPtr set = ensured();
  if (set == fallbackIndex()) {
    node_->enumerateChildrenReverse(reverse, block);
    return;
  }
  set->enumerateObjectsReverse(reverse, [&](const FNamedNodePtr& entry, bool* stop) {
    block(entry->name(), entry->node(), stop);
  });
}

FNamedNodeEnumerator FIndexedNode::childEnumerator() const {
  FNamedNodeSetPtr set = ensured();
  if (set == fallbackIndex()) return node_->childEnumerator();
  return FNamedNodeEnumerator(set->objectEnumerator(),
                              [](const FNamedNodePtr& entry) { return entry; });
}
