/*
 * Updates indexed nodes without dropping any child and reports the differences to an accumulator.
 * updateChildIn deals with one child, updateFullNode compares two whole nodes. A null accumulator
 * means that the caller wants no changes reported; the returned node is the same either way.
 */
#include "Rudivoze/Database/sync/FIndexedFilter.h"

FIndexedNodePtr FIndexedFilter::updateChildIn(const FIndexedNodePtr& oldSnap,
                                              const std::string& childKey, FNodePtr newChildSnap,
                                              const FPath& affectedPath,
                                              const FCompleteChildSource&,
                                              FChildChangeAccumulator* accumulator) const {
  const FNodePtr& node = oldSnap->node();
  FNodePtr oldChild = node->getImmediateChild(childKey);
  // Only the part at affectedPath is compared, so the caller must pass a path that covers whatever
  // differs. The second test catches a child that appears or vanishes while that part stays equal:
  // with path "x", an empty old child and a new child holding only "y" are both empty at "x", yet
  // the child was added.
  if (oldChild->getChild(affectedPath)->isEqual(*newChildSnap->getChild(affectedPath)) &&
      oldChild->isEmpty() == newChildSnap->isEmpty()) {
    return oldSnap;
  }
  if (accumulator) {
    if (!newChildSnap->isEmpty()) {
      // With a new child that has data, an empty old child makes this an addition and any other a
      // change. A change also carries the old child, which FEventGenerator needs to detect moves.
      if (oldChild->isEmpty()) {
        accumulator->trackChildChange(std::make_shared<const FChange>(
            FIRDataEventTypeChildAdded, FIndexedNode::indexedNodeWithNode(newChildSnap), childKey));
      } else {
        accumulator->trackChildChange(std::make_shared<const FChange>(
            FIRDataEventTypeChildChanged, FIndexedNode::indexedNodeWithNode(newChildSnap), childKey,
            FIndexedNode::indexedNodeWithNode(oldChild)));
      }
    } else if (node->hasChild(childKey)) {
      // A removal carries the old child, as the new one is empty and has no data to show.
      accumulator->trackChildChange(std::make_shared<const FChange>(
          FIRDataEventTypeChildRemoved, FIndexedNode::indexedNodeWithNode(oldChild), childKey));
    }
  }
  // A leaf has no children, so taking one away leaves it as it is.
  if (node->isLeafNode() && newChildSnap->isEmpty()) return oldSnap;
  return oldSnap->updateChild(childKey, newChildSnap);
}

FIndexedNodePtr FIndexedFilter::updateFullNode(const FIndexedNodePtr& oldSnap,
                                               const FIndexedNodePtr& newSnap,
                                               FChildChangeAccumulator* accumulator) const {
  // The same node on both sides has no child changes (a listen completing
  // over data already held): no need to walk a large node twice.
  if (accumulator && oldSnap->node() != newSnap->node()) {
    const FNodePtr& oldNode = oldSnap->node();
    const FNodePtr& newNode = newSnap->node();
    // The first pass finds removals, the second additions and changes. From {a:1, b:2} to {b:3,
    // c:4} it reports a removed, b changed and c added.
    oldNode->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      if (!newNode->hasChild(key)) {
        accumulator->trackChildChange(std::make_shared<const FChange>(
            FIRDataEventTypeChildRemoved, FIndexedNode::indexedNodeWithNode(child), key));
      }
    });
    // A new leaf has no children to add or compare; the first pass has already reported the old
    // ones as removed.
    if (!newNode->isLeafNode()) {
      // With no old children, each new child is an addition, so the number of entries is known and
      // the map need not grow step by step.
      if (oldNode->numChildren() == 0) accumulator->reserve(size_t(newNode->numChildren()));
      newNode->enumerateChildrenUsingBlock(
          [&](const std::string& key, const FNodePtr& child, bool*) {
            if (oldNode->hasChild(key)) {
              FNodePtr oldChild = oldNode->getImmediateChild(key);
              if (!oldChild->isEqual(*child)) {
                accumulator->trackChildChange(std::make_shared<const FChange>(
                    FIRDataEventTypeChildChanged, FIndexedNode::indexedNodeWithNode(child), key,
                    FIndexedNode::indexedNodeWithNode(oldChild)));
              }
            } else {
              accumulator->trackChildChange(std::make_shared<const FChange>(
                  FIRDataEventTypeChildAdded, FIndexedNode::indexedNodeWithNode(child), key));
            }
          });
    }
  }
  // The new node is returned whole; the old one serves only for the comparison.
  return newSnap;
}

FIndexedNodePtr FIndexedFilter::updatePriority(const FNodePtr& priority,
                                               const FIndexedNodePtr& snap) const {
  // An empty node is returned unchanged, so a priority is set only where data exists.
  if (snap->node()->isEmpty()) return snap;
  return snap->updatePriority(priority);
}
