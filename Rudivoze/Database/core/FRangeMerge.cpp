/*
 * Applies ranges of replacement data to a tree of nodes. Each range is walked from the root:
 * subtrees wholly inside it are swapped for the update, those outside stay, and nodes on a bound
 * are rebuilt child by child. After several ranges have run in sequence, a second walk along the
 * bounds compares with the original tree and puts back priorities lost in between.
 */
#include "Rudivoze/Database/core/FRangeMerge.h"

#include <set>

namespace {

// Never destroyed: work still running at exit may use it.
const std::string& kRangeMergePriorityKey = *new std::string(".priority");

bool rangeMergeHasPriority(const FNodePtr& node) {
  return !node->getPriority()->isEmpty();
}

// node and updates must both be the subtrees at path, so all three descend together. With the
// range (a/b, a/d], a/c becomes whatever the update holds there, or is deleted if it holds
// nothing; a leaf at a/b keeps its value unless the update brings children below it.
FNodePtr updateRangeInNode(const FPathPtr& path, const FNodePtr& node, const FNodePtr& updates,
                           const FRangeMerge& range) {
  const FPathPtr& start = range.optExclusiveStart();
  const FPathPtr& end = range.optInclusiveEnd();
  // A missing bound counts as already passed at the start and not yet reached at the end, which
  // leaves that side open.
  const int startCmp = start ? path->compare(*start) : 1;
  const int endCmp = end ? path->compare(*end) : -1;
  const bool startInNode = start && path->contains(*start);
  const bool endInNode = end && path->contains(*end);
  // A path sorts before its descendants, so endCmp is also negative when the end lies below this
  // node; then some children may be beyond the range and the node can't be swapped whole.
  if (startCmp > 0 && endCmp < 0 && !endInNode) return updates;
  if (startCmp > 0 && endInNode && updates->isLeafNode()) return updates;
  // The end is exactly here: the node's own value is in the range, but its children sort after it
  // and stay.
  if (startCmp > 0 && endCmp == 0) return node->isLeafNode() ? FEmptyNode::emptyNode() : node;
  if (!startInNode && !endInNode) return node;

  // On a boundary: the node itself is not replaced, only its children inside
  // the range. Its priority stays unless the update brings one.
  std::set<std::string> keys;
  auto collect = [&keys](const FNodePtr& n) {
    if (n->isLeafNode()) return;
    n->enumerateChildrenUsingBlock(
        [&keys](const std::string& key, const FNodePtr&, bool*) { keys.insert(key); });
  };
  collect(node);
  collect(updates);
  FNodePtr priority = node->getPriority();
  // A leaf starts from empty because children from the update take the place of its value.
  FNodePtr result =
      node->isLeafNode() ? FEmptyNode::emptyNode() : node->updatePriority(FEmptyNode::emptyNode());
  for (const std::string& key : keys) {
    FNodePtr current = node->getImmediateChild(key);
    FNodePtr updated = updateRangeInNode(path->childFromString(key), current,
                                         updates->getImmediateChild(key), range);
    if (updated != current) result = result->updateImmediateChild(key, updated);
  }
  // With no children on either side the leaf's value survives.
  if (node->isLeafNode() && keys.empty()) result = node->updatePriority(FEmptyNode::emptyNode());
  if (rangeMergeHasPriority(updates)) priority = updates->getPriority();
  return result->isEmpty() ? result : result->updatePriority(priority);
}

// Puts back the priority of every boundary node that a range emptied on the
// way (or that lost it otherwise) without an update bringing a new one.
FNodePtr restoreBoundaryPriorities(const FPathPtr& path, const FNodePtr& original,
                                   const FNodePtr& result, const std::vector<FRangeMerge>& ranges) {
  bool boundary = false;
  std::set<std::string> childKeys;
  FNodePtr newPriority;
  for (const FRangeMerge& range : ranges) {
    const FPathPtr& start = range.optExclusiveStart();
    const FPathPtr& end = range.optInclusiveEnd();
    const int startCmp = start ? path->compare(*start) : 1;
    const int endCmp = end ? path->compare(*end) : -1;
    const bool endInNode = end && path->contains(*end);
    FNodePtr atPath = range.updates()->getChild(*path);
    // Wholly replaced by this range: what it put there stands.
    if (startCmp > 0 && ((endCmp < 0 && !endInNode) || (endInNode && atPath->isLeafNode())))
      return result;
    // Bounds mark the children that need a visit; a bound equal to path has none to follow.
    for (const FPathPtr& bound : {start, end}) {
      if (!bound || !path->contains(*bound)) continue;
      boundary = true;
      if (bound->length() > path->length()) childKeys.insert(bound->pieceAt(path->length()));
    }
    // The last range that brings a priority wins, matching the order of application.
    if (rangeMergeHasPriority(atPath)) newPriority = atPath->getPriority();
  }
  if (!boundary || result->isEmpty()) return result;
  FNodePtr fixed = result;
  for (const std::string& key : childKeys) {
    FNodePtr child = fixed->getImmediateChild(key);
    FNodePtr restored = restoreBoundaryPriorities(path->childFromString(key),
                                                  original->getImmediateChild(key), child, ranges);
    if (restored != child) fixed = fixed->updateImmediateChild(key, restored);
  }
  FNodePtr priority = newPriority ? newPriority : original->getPriority();
  if (!fixed->getPriority()->isEqual(*priority)) fixed = fixed->updatePriority(priority);
  return fixed;
}

}  // namespace

FNodePtr FRangeMerge::applyToNode(const FNodePtr& node) const {
  return updateRangeInNode(FPath::empty(), node, updates_, *this);
}

// Example: a has priority 5 and child b. A first range up to a/b deletes b, so a becomes empty and
// loses its priority; a second range after a/b adds a/c. The final step gives a its 5 back from
// the untouched input node.
FNodePtr FRangeMerge::applyRangesToNode(const std::vector<FRangeMerge>& ranges,
                                        const FNodePtr& node) {
  FNodePtr result = node;
  for (const FRangeMerge& range : ranges) result = range.applyToNode(result);
  return restoreBoundaryPriorities(FPath::empty(), node, result, ranges);
}

std::string FRangeMerge::description() const {
  return "RangeMerge (optExclusiveStart = " +
         (optExclusiveStart_ ? optExclusiveStart_->toString() : std::string("(null)")) +
         ", optExclusiveEng = " +
         (optInclusiveEnd_ ? optInclusiveEnd_->toString() : std::string("(null)")) +
         ", updates = " + updates_->description() + ")";
}
