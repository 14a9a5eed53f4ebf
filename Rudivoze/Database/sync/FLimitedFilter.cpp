/*
 * Applies changes to a size-limited window over an ordered range, either one child at a time or by
 * rebuilding the window from a full node. A single-child change first turns an out-of-range child
 * into the empty node. It then goes to the indexed filter while the window has room, or to the
 * full-window path, which may swap one child for another. Both routes rely on the old window
 * already obeying the range and the limit. The direction flag goes into the walks and the window
 * comparisons, so one body of code serves windows counted from either end.
 */
#include "Rudivoze/Database/sync/FLimitedFilter.h"

// An unanchored limit takes its side from the range: limitTo(5) without a start gives
// isViewFromLeft() false and so reverse_ true, while the same limit with a start counts from the
// left.
FLimitedFilter::FLimitedFilter(const FQueryParams& params)
    : rangedFilter_(params),
      index_(params.index()),
      limit_(params.limit()),
      reverse_(!params.isViewFromLeft()) {}

FIndexedNodePtr FLimitedFilter::updateChildIn(const FIndexedNodePtr& oldSnap,
                                              const std::string& childKey, FNodePtr newChildSnap,
                                              const FPath& affectedPath,
                                              const FCompleteChildSource& source,
                                              FChildChangeAccumulator* accumulator) const {
  if (!rangedFilter_.matchesKey(childKey, *newChildSnap)) newChildSnap = FEmptyNode::emptyNode();
  // Returning the same pointer before any tracking means an unchanged child reports nothing.
  if (oldSnap->node()->getImmediateChild(childKey)->isEqual(*newChildSnap)) return oldSnap;
  // With limit 3 and 2 children there is room, and one update brings the count to 3 at most. A
  // window below its limit already holds every child of the range, so a removal has no replacement
  // to look for. At 3 children, 3 > 3 fails and the full-window path takes over.
  if (limit_ > static_cast<int64_t>(static_cast<int32_t>(oldSnap->node()->numChildren()))) {
    return rangedFilter_.indexedFilter().updateChildIn(oldSnap, childKey, newChildSnap,
                                                       affectedPath, source, accumulator);
  }
  return fullLimitUpdateNode(oldSnap, childKey, newChildSnap, source, accumulator);
}

// Keeps a full window full where it can. Take limit 2 from the left over a, b, c, where the window
// is a, b: removing a reports a removed and c added, and answers b, c. If the window is b, c and a
// arrives, c is removed and a added, which answers a, b.
FIndexedNodePtr FLimitedFilter::fullLimitUpdateNode(const FIndexedNodePtr& oldIndexed,
                                                    const std::string& childKey,
                                                    const FNodePtr& childSnap,
                                                    const FCompleteChildSource& source,
                                                    FChildChangeAccumulator* accumulator) const {
  // The boundary is the child farthest from the end the limit counts from, so it is the first to
  // be pushed out. For limit 2 over a, b, c, d it is b from the left and c from the right.
  FNamedNodePtr windowBoundary = reverse_ ? oldIndexed->firstChild() : oldIndexed->lastChild();
  const bool inRange = rangedFilter_.matchesKey(childKey, *childSnap);
  if (oldIndexed->node()->hasChild(childKey)) {
    FNodePtr oldChildSnap = oldIndexed->node()->getImmediateChild(childKey);
    FNamedNodePtr nextChild = source.childByIndex(*index_, windowBoundary, reverse_);
    if (nextChild &&
        (nextChild->name() == childKey || oldIndexed->node()->hasChild(nextChild->name()))) {
      // The source may answer the changed child itself or a child already in
      // the window (their old places); look one further.
      nextChild = source.childByIndex(*index_, nextChild, reverse_);
    }
    // The changed child keeps its place only if it still sorts no later than the best candidate
    // outside the window. Without a candidate, any non-empty child in range stays, however far it
    // moved.
    const bool remainsInWindow =
        inRange && !childSnap->isEmpty() &&
        (!nextChild || index_->compareKey(nextChild->name(), *nextChild->node(), childKey,
                                          *childSnap, reverse_) >= 0);
    if (remainsInWindow) {
      if (accumulator) {
        accumulator->trackChildChange(std::make_shared<const FChange>(
            FIRDataEventTypeChildChanged, FIndexedNode::indexedNodeWithNode(childSnap), childKey,
            FIndexedNode::indexedNodeWithNode(oldChildSnap)));
      }
      return oldIndexed->updateChild(childKey, childSnap);
    }
    if (accumulator) {
      accumulator->trackChildChange(std::make_shared<const FChange>(
          FIRDataEventTypeChildRemoved, FIndexedNode::indexedNodeWithNode(oldChildSnap), childKey));
    }
    FIndexedNodePtr newIndexed = oldIndexed->updateChild(childKey, FEmptyNode::emptyNode());
    // The source is asked by index and direction only, not by range, so the candidate may lie past
    // the end post. In that case the window shrinks by one.
    if (nextChild && rangedFilter_.matchesKey(nextChild->name(), *nextChild->node())) {
      if (accumulator) {
        accumulator->trackChildChange(std::make_shared<const FChange>(
            FIRDataEventTypeChildAdded, FIndexedNode::indexedNodeWithNode(nextChild->node()),
            nextChild->name()));
      }
      return newIndexed->updateChild(nextChild->name(), nextChild->node());
    }
    return newIndexed;
  }
  if (childSnap->isEmpty() || !inRange) return oldIndexed;
  // A newcomer enters only if it sorts before the boundary child, which then leaves so that the
  // count stays at the limit. One that sorts after it changes nothing.
  if (index_->compareKey(windowBoundary->name(), *windowBoundary->node(), childKey, *childSnap,
                         reverse_) >= 0) {
    if (accumulator) {
      accumulator->trackChildChange(std::make_shared<const FChange>(
          FIRDataEventTypeChildRemoved, FIndexedNode::indexedNodeWithNode(windowBoundary->node()),
          windowBoundary->name()));
      accumulator->trackChildChange(std::make_shared<const FChange>(
          FIRDataEventTypeChildAdded, FIndexedNode::indexedNodeWithNode(childSnap), childKey));
    }
    return oldIndexed->updateChild(childKey, childSnap)
        ->updateChild(windowBoundary->name(), FEmptyNode::emptyNode());
  }
  return oldIndexed;
}

FIndexedNodePtr FLimitedFilter::updateFullNode(const FIndexedNodePtr& oldSnap,
                                               const FIndexedNodePtr& newSnap,
                                               FChildChangeAccumulator* accumulator) const {
  FIndexedNodePtr filtered;
  if (newSnap->node()->isLeafNode() || newSnap->node()->isEmpty()) {
    filtered = FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), index_);
  } else {
    // The root priority is dropped because a filtered view does not carry one; the loop below then
    // removes children from this copy while it walks newSnap.
    filtered = newSnap->updatePriority(FEmptyNode::emptyNode());
    // The posts swap with the direction so that the walk always meets startPost first. For the
    // last 2 of range a to c over a, b, c, d, the walk goes d, c, b, a: d comes before the start,
    // c and b are kept, and a fails the count.
    FNamedNodePtr startPost = reverse_ ? rangedFilter_.endPost() : rangedFilter_.startPost();
    FNamedNodePtr endPost = reverse_ ? rangedFilter_.startPost() : rangedFilter_.endPost();
    bool foundStartPost = false;
    int64_t count = 0;
    newSnap->enumerateChildrenReverse(
        reverse_, [&](const std::string& key, const FNodePtr& child, bool*) {
          // Children arrive in index order, so once one has passed the start post all later ones
          // have too, and the comparison is not repeated.
          if (!foundStartPost && index_->compareKey(startPost->name(), *startPost->node(), key,
                                                    *child, reverse_) <= 0) {
            foundStartPost = true;
          }
          const bool inRange =
              foundStartPost && count < limit_ &&
              index_->compareKey(key, *child, endPost->name(), *endPost->node(), reverse_) <= 0;
          if (inRange) {
            ++count;
          } else {
            filtered = filtered->updateChild(key, FEmptyNode::emptyNode());
          }
        });
  }
  return rangedFilter_.indexedFilter().updateFullNode(oldSnap, filtered, accumulator);
}
