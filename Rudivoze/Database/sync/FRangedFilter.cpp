/*
 * Cuts a node down to the children between two posts, then leaves the update and its reporting to
 * the indexed filter. The posts are computed once from the query parameters. Both update methods
 * use the same inclusive test, so a child changed alone and one in a full replacement are judged
 * alike.
 */
#include "Rudivoze/Database/sync/FRangedFilter.h"

FRangedFilter::FRangedFilter(const FQueryParams& params)
    : indexedFilter_(params.index()),
      index_(params.index()),
      startPost_(startPostFromQueryParams(params)),
      endPost_(endPostFromQueryParams(params)) {}

// A missing start becomes the index's lowest post, and a missing end its highest, so the range
// test needs no special case for open ends.
FNamedNodePtr FRangedFilter::startPostFromQueryParams(const FQueryParams& params) {
  if (params.hasStart()) {
    return params.index()->makePost(params.indexStartValue(), params.indexStartKey());
  }
  return params.index()->minPost();
}

FNamedNodePtr FRangedFilter::endPostFromQueryParams(const FQueryParams& params) {
  if (params.hasEnd())
    return params.index()->makePost(params.indexEndValue(), params.indexEndKey());
  return params.index()->maxPost();
}

// The child's node takes part as well as its key, because the index may order by content; a new
// value alone can move a child into or out of the range.
bool FRangedFilter::matchesKey(const std::string& key, const FNode& node) const {
  return index_->compareKey(startPost_->name(), *startPost_->node(), key, node) <= 0 &&
         index_->compareKey(key, node, endPost_->name(), *endPost_->node()) <= 0;
}

FIndexedNodePtr FRangedFilter::updateChildIn(const FIndexedNodePtr& oldSnap,
                                             const std::string& childKey, FNodePtr newChildSnap,
                                             const FPath& affectedPath,
                                             const FCompleteChildSource& source,
                                             FChildChangeAccumulator* accumulator) const {
  // A child that leaves the range is passed on as empty, so the indexed filter handles it as a
  // removal.
  if (!matchesKey(childKey, *newChildSnap)) newChildSnap = FEmptyNode::emptyNode();
  return indexedFilter_.updateChildIn(oldSnap, childKey, std::move(newChildSnap), affectedPath,
                                      source, accumulator);
}

FIndexedNodePtr FRangedFilter::updateFullNode(const FIndexedNodePtr& oldSnap,
                                              const FIndexedNodePtr& newSnap,
                                              FChildChangeAccumulator* accumulator) const {
  FIndexedNodePtr filtered;
  // A leaf has no children to select, so a filtered view shows it as empty.
  if (newSnap->node()->isLeafNode()) {
    filtered = FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), index_);
  } else {
    filtered = newSnap->updatePriority(FEmptyNode::emptyNode());
    // The walk runs over newSnap while removals build up in filtered. Updates answer new nodes, so
    // the walk is not disturbed.
    newSnap->node()->enumerateChildrenUsingBlock(
        [&](const std::string& key, const FNodePtr& child, bool*) {
          if (!matchesKey(key, *child))
            filtered = filtered->updateChild(key, FEmptyNode::emptyNode());
        });
  }
  return indexedFilter_.updateFullNode(oldSnap, filtered, accumulator);
}
