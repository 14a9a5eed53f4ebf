/*
 * Applies one operation to a view's pair of caches and answers the new pair with the changes it
 * caused. User writes touch only the event cache; server data first updates the server cache and
 * then has generateEventCacheAfterServerEvent lay the pending writes over it. Merges are split
 * into single overwrites, and an acknowledged write is replayed as server data the view already
 * holds. The old caches are never altered, so a handler can return its input to mean that nothing
 * changed.
 */
#include "Rudivoze/Database/sync/FViewProcessor.h"

#include "os/foundation/Error.h"

namespace {

// Complete child data for the filters: the view's own event cache where it
// is complete, else the pending writes over the server data.
class FWriteTreeCompleteChildSource : public FCompleteChildSource {
 public:
  // Keeps a reference to the writes, so a source must not outlive the writesCache it was built
  // from. The ordered cache is accepted only if it wraps the very node given as the complete
  // server cache, since the order of another node could name the wrong neighbours.
  FWriteTreeCompleteChildSource(const FWriteTreeRef& writes, const FViewCachePtr& viewCache,
                                const FNodePtr& optCompleteServerCache,
                                const FIndexedNode* orderedServerCache)
      : writes_(writes),
        viewCache_(viewCache),
        optCompleteServerCache_(optCompleteServerCache),
        orderedServerCache_(orderedServerCache && optCompleteServerCache &&
                                    orderedServerCache->node() == optCompleteServerCache
                                ? orderedServerCache
                                : nullptr) {}

  FNodePtr completeChild(const std::string& key) const override {
    const FCacheNodePtr& eventCache = viewCache_->cachedEventSnap();
    // The event cache comes first because it already has the pending writes applied. The fallbacks
    // have to lay them over server data, and the answer may be nullptr when the child is not fully
    // known.
    if (eventCache->isCompleteForChild(key)) return eventCache->node()->getImmediateChild(key);
    if (optCompleteServerCache_) {
      FCacheNode serverNode(
          FIndexedNode::indexedNodeWithNode(optCompleteServerCache_, FKeyIndex::keyIndex()), true,
          false);
      return writes_.calculateCompleteChild(key, serverNode);
    }
    return writes_.calculateCompleteChild(key, *viewCache_->cachedServerSnap());
  }

  FNamedNodePtr childByIndex(const FIndex& index, const FNamedNodePtr& post,
                             bool reverse) const override {
    FNodePtr completeServerData = optCompleteServerCache_;
    const FIndexedNode* indexed = orderedServerCache_;
    // With no cache from the caller, the view's own server cache serves if it is complete, and its
    // order comes along. If neither is there, both pointers stay null, as orderedServerCache_ is
    // never set without optCompleteServerCache_.
    if (!completeServerData) {
      completeServerData = viewCache_->completeServerSnap();
      if (completeServerData) indexed = viewCache_->cachedServerSnap()->indexedNode().get();
    }
    return writes_.calculateNextNodeAfterPost(post, completeServerData, reverse, index, indexed);
  }

 private:
  const FWriteTreeRef& writes_;
  FViewCachePtr viewCache_;
  FNodePtr optCompleteServerCache_;
  // The complete server cache already ordered, when the caller has it.
  const FIndexedNode* orderedServerCache_;
};

FPathPtr onePiece(const std::string& key) {
  return FPath::withPieces({key});
}

const FNodePtr& orEmpty(const FNodePtr& node) {
  return node ? node : FEmptyNode::emptyNode();
}

}  // namespace

FViewProcessorResult FViewProcessor::applyOperationOn(
    const FViewCachePtr& oldViewCache, const FOperation& operation,
    const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
    const FIndexedNodePtr& orderedCompleteCache) const {
  // Held for this call only: the worker queue runs one operation at a time.
  orderedServerCache_ = orderedCompleteCache.get();
  FChildChangeAccumulator accumulator;
  FViewCachePtr newViewCache;
  const FPath& path = *operation.path();
  switch (operation.type()) {
    case FOperationTypeOverwrite: {
      const auto& overwrite = static_cast<const FOverwrite&>(operation);
      if (operation.source()->fromUser()) {
        newViewCache = applyUserOverwrite(oldViewCache, path, overwrite.snap(), writesCache,
                                          completeCache, &accumulator);
      } else {
        // An untagged overwrite of the whole location brings complete data, so it may turn a
        // filtered server cache back into an unfiltered one. A deeper overwrite leaves the other
        // children as they were, so a filtered cache has to stay filtered.
        const bool filterServerNode =
            operation.source()->isTagged() ||
            (oldViewCache->cachedServerSnap()->isFiltered() && !path.isEmpty());
        newViewCache = applyServerOverwrite(oldViewCache, path, overwrite.snap(), writesCache,
                                            completeCache, filterServerNode, &accumulator);
      }
      break;
    }
    case FOperationTypeMerge: {
      const auto& merge = static_cast<const FMerge&>(operation);
      if (operation.source()->fromUser()) {
        newViewCache = applyUserMerge(oldViewCache, path, *merge.children(), writesCache,
                                      completeCache, &accumulator);
      } else {
        // Unlike an overwrite, a merge gets no exception for the empty path: it names only some
        // children, so the rest of a filtered cache remains partial.
        const bool filterServerNode =
            operation.source()->isTagged() || oldViewCache->cachedServerSnap()->isFiltered();
        newViewCache = applyServerMerge(oldViewCache, path, *merge.children(), writesCache,
                                        completeCache, filterServerNode, &accumulator);
      }
      break;
    }
    case FOperationTypeAckUserWrite: {
      const auto& ack = static_cast<const FAckUserWrite&>(operation);
      if (!ack.revert()) {
        newViewCache = ackUserWrite(oldViewCache, path, ack.affectedTree(), writesCache,
                                    completeCache, &accumulator);
      } else {
        newViewCache =
            revertUserWrite(oldViewCache, path, writesCache, completeCache, &accumulator);
      }
      break;
    }
    case FOperationTypeListenComplete:
      newViewCache = listenComplete(oldViewCache, path, writesCache, completeCache, &accumulator);
      break;
    default:
      os::raise(os::kInternalInconsistencyException, "Unknown operation encountered %ld.",
                static_cast<long>(operation.type()));
  }
  // Cleared because the pointer is borrowed from the caller and may dangle once this call returns.
  orderedServerCache_ = nullptr;
  std::vector<FChangePtr> changes =
      maybeAddValueFromOldViewCache(*oldViewCache, *newViewCache, accumulator.changes());
  return {newViewCache, std::move(changes)};
}

std::vector<FChangePtr> FViewProcessor::maybeAddValueFromOldViewCache(
    const FViewCache& oldViewCache, const FViewCache& newViewCache,
    std::vector<FChangePtr> changes) const {
  const FCacheNodePtr& eventSnap = newViewCache.cachedEventSnap();
  if (!eventSnap->isFullyInitialized()) return changes;
  const FNodePtr& newNode = eventSnap->node();
  const bool isLeafOrEmpty = newNode->isLeafNode() || newNode->isEmpty();
  FNodePtr oldCompleteSnap = oldViewCache.completeEventSnap();
  // Any child change implies a value change, and so does data becoming complete, even if empty.
  // The last two tests catch what yields no child change: a leaf going from 1 to 2, or a new
  // priority. They must stay last, since oldCompleteSnap is nullptr unless the old event cache was
  // complete.
  if (!changes.empty() || !oldViewCache.cachedEventSnap()->isFullyInitialized() ||
      (isLeafOrEmpty && !newNode->isEqual(*oldCompleteSnap)) ||
      !newNode->getPriority()->isEqual(*oldCompleteSnap->getPriority())) {
    changes.push_back(
        std::make_shared<const FChange>(FIRDataEventTypeValue, eventSnap->indexedNode()));
  }
  return changes;
}

FViewCachePtr FViewProcessor::generateEventCacheAfterServerEvent(
    const FViewCachePtr& viewCache, const FPath& changePath, const FWriteTreeRef& writesCache,
    const FCompleteChildSource& source, FChildChangeAccumulator* accumulator) const {
  const FCacheNodePtr& oldEventSnap = viewCache->cachedEventSnap();
  // A pending write that covers the change path hides the server data, so the event cache stays as
  // it is. The server cache in viewCache was already updated by the caller and is kept.
  if (writesCache.shadowingWriteAtPath(changePath)) return viewCache;
  FIndexedNodePtr newEventCache;
  if (changePath.isEmpty()) {
    FNodePtr nodeWithLocalWrites;
    // A filtered server cache holds only some children, so writes are laid over those children
    // rather than over a supposedly whole node. A leaf has no children to offer and counts as
    // empty here.
    if (viewCache->cachedServerSnap()->isFiltered()) {
      FNodePtr serverCache = viewCache->completeServerSnap();
      FNodePtr completeChildren =
          serverCache && !serverCache->isLeafNode() ? serverCache : FEmptyNode::emptyNode();
      nodeWithLocalWrites =
          writesCache.calculateCompleteEventChildrenWithCompleteServerChildren(completeChildren);
    } else {
      nodeWithLocalWrites = writesCache.calculateCompleteEventCacheWithCompleteServerCache(
          viewCache->completeServerSnap());
    }
    newEventCache = filter_->updateFullNode(
        oldEventSnap->indexedNode(),
        FIndexedNode::indexedNodeWithNode(orEmpty(nodeWithLocalWrites), filter_->index()),
        accumulator);
  } else {
    const std::string& childKey = *changePath.getFront();
    if (childKey == ".priority") {
      FNodePtr updatedPriority = writesCache.calculateEventCacheAfterServerOverwriteWithChildPath(
          changePath, oldEventSnap->node(), viewCache->cachedServerSnap()->node());
      newEventCache = updatedPriority
                          ? filter_->updatePriority(updatedPriority, oldEventSnap->indexedNode())
                          : oldEventSnap->indexedNode();
    } else {
      FPathPtr childChangePath = changePath.popFront();
      FNodePtr newEventChild;
      // For a child the event cache knows in full, only the part at the change path is recomputed,
      // and nullptr leaves the child as it was. Any other child must be built whole from server
      // data plus writes; if that fails, the event cache keeps its data.
      if (oldEventSnap->isCompleteForChild(childKey)) {
        FNodePtr eventChildUpdate =
            writesCache.calculateEventCacheAfterServerOverwriteWithChildPath(
                changePath, oldEventSnap->node(), viewCache->cachedServerSnap()->node());
        FNodePtr oldChild = oldEventSnap->node()->getImmediateChild(childKey);
        newEventChild =
            eventChildUpdate ? oldChild->updateChild(*childChangePath, eventChildUpdate) : oldChild;
      } else {
        newEventChild =
            writesCache.calculateCompleteChild(childKey, *viewCache->cachedServerSnap());
      }
      newEventCache = newEventChild ? filter_->updateChildIn(oldEventSnap->indexedNode(), childKey,
                                                             newEventChild, *childChangePath,
                                                             source, accumulator)
                                    : oldEventSnap->indexedNode();
    }
  }
  return viewCache->updateEventSnap(newEventCache,
                                    oldEventSnap->isFullyInitialized() || changePath.isEmpty(),
                                    filter_->filtersNodes());
}

// Updates the server cache in one of three ways and then derives the event cache. The server cache
// is updated with a null accumulator, because registrations see the event cache and only its
// changes may count.
FViewCachePtr FViewProcessor::applyServerOverwrite(
    const FViewCachePtr& oldViewCache, const FPath& changePath, const FNodePtr& changedSnap,
    const FWriteTreeRef& writesCache, const FNodePtr& completeCache, bool filterServerNode,
    FChildChangeAccumulator* accumulator) const {
  const FCacheNodePtr& oldServerSnap = oldViewCache->cachedServerSnap();
  const FNodeFilter& serverFilter = filterServerNode ? *filter_ : filter_->indexedFilter();
  FIndexedNodePtr newServerCache;
  if (changePath.isEmpty()) {
    newServerCache = serverFilter.updateFullNode(
        oldServerSnap->indexedNode(),
        FIndexedNode::indexedNodeWithNode(changedSnap, serverFilter.index()), nullptr);
  } else if (serverFilter.filtersNodes() && !oldServerSnap->isFiltered()) {
    // The cache is about to become filtered for the first time, so the child is put into the
    // unfiltered node and the filter then runs over all of it, dropping what lies outside the
    // query.
    const std::string& childKey = *changePath.getFront();
    FPathPtr rest = changePath.popFront();
    FNodePtr newChild =
        oldServerSnap->node()->getImmediateChild(childKey)->updateChild(*rest, changedSnap);
    FIndexedNodePtr newServerNode = oldServerSnap->indexedNode()->updateChild(childKey, newChild);
    newServerCache =
        serverFilter.updateFullNode(oldServerSnap->indexedNode(), newServerNode, nullptr);
  } else {
    const std::string& childKey = *changePath.getFront();
    // Data below an unloaded child cannot be kept, since the child would look whole while holding
    // one piece. With a not loaded, a change at a/b is dropped, but one at a is taken because it
    // brings the entire child.
    if (!oldServerSnap->isCompleteForPath(changePath) && changePath.length() > 1) {
      return oldViewCache;
    }
    FPathPtr rest = changePath.popFront();
    FNodePtr newChild =
        oldServerSnap->node()->getImmediateChild(childKey)->updateChild(*rest, changedSnap);
    if (childKey == ".priority") {
      newServerCache = serverFilter.updatePriority(newChild, oldServerSnap->indexedNode());
    } else {
      // The server cache must hold only what the server sent, so no child built from pending
      // writes may fill a gap in its window.
      newServerCache =
          serverFilter.updateChildIn(oldServerSnap->indexedNode(), childKey, newChild, *rest,
                                     FNoCompleteChildSource::instance(), nullptr);
    }
  }
  FViewCachePtr newViewCache = oldViewCache->updateServerSnap(
      newServerCache, oldServerSnap->isFullyInitialized() || changePath.isEmpty(),
      serverFilter.filtersNodes());
  FWriteTreeCompleteChildSource source(writesCache, newViewCache, completeCache,
                                       orderedServerCache_);
  return generateEventCacheAfterServerEvent(newViewCache, changePath, writesCache, source,
                                            accumulator);
}

FViewCachePtr FViewProcessor::applyUserOverwrite(const FViewCachePtr& oldViewCache,
                                                 const FPath& changePath,
                                                 const FNodePtr& changedSnap,
                                                 const FWriteTreeRef& writesCache,
                                                 const FNodePtr& completeCache,
                                                 FChildChangeAccumulator* accumulator) const {
  const FCacheNodePtr& oldEventSnap = oldViewCache->cachedEventSnap();
  FWriteTreeCompleteChildSource source(writesCache, oldViewCache, completeCache,
                                       orderedServerCache_);
  if (changePath.isEmpty()) {
    FIndexedNodePtr newEventCache = filter_->updateFullNode(
        oldEventSnap->indexedNode(),
        FIndexedNode::indexedNodeWithNode(changedSnap, filter_->index()), accumulator);
    // A write to the whole location makes the event cache complete even if the server has sent
    // nothing yet.
    return oldViewCache->updateEventSnap(newEventCache, true, filter_->filtersNodes());
  }
  const std::string& childKey = *changePath.getFront();
  if (childKey == ".priority") {
    FIndexedNodePtr newEventCache =
        filter_->updatePriority(changedSnap, oldEventSnap->indexedNode());
    return oldViewCache->updateEventSnap(newEventCache, oldEventSnap->isFullyInitialized(),
                                         oldEventSnap->isFiltered());
  }
  FPathPtr childChangePath = changePath.popFront();
  FNodePtr oldChild = oldEventSnap->node()->getImmediateChild(childKey);
  FNodePtr newChild;
  // A deeper write needs the rest of the child to build on; if that is unknown, an empty node
  // stands in, so partial data is not shown. Writing a/b while a is not loaded leaves an absent a
  // absent, and the equality test below returns the old cache.
  if (childChangePath->isEmpty()) {
    newChild = changedSnap;
  } else if (FNodePtr childNode = source.completeChild(childKey)) {
    if (*childChangePath->getBack() == ".priority" &&
        childNode->getChild(*childChangePath->parent())->isEmpty()) {
      // A priority is not set on missing data.
      newChild = childNode;
    } else {
      newChild = childNode->updateChild(*childChangePath, changedSnap);
    }
  } else {
    newChild = FEmptyNode::emptyNode();
  }
  if (oldChild->isEqual(*newChild)) return oldViewCache;
  FIndexedNodePtr newEventCache = filter_->updateChildIn(
      oldEventSnap->indexedNode(), childKey, newChild, *childChangePath, source, accumulator);
  return oldViewCache->updateEventSnap(newEventCache, oldEventSnap->isFullyInitialized(),
                                       filter_->filtersNodes());
}

FViewCachePtr FViewProcessor::applyUserMerge(const FViewCachePtr& viewCache, const FPath& path,
                                             const FCompoundWrite& changedChildren,
                                             const FWriteTreeRef& writesCache,
                                             const FNodePtr& completeCache,
                                             FChildChangeAccumulator* accumulator) const {
  // Children the view already knows are updated before the others are
  // pulled in, so that a limited window sees its known children first.
  FViewCachePtr current = viewCache;
  for (int pass = 0; pass < 2; ++pass) {
    changedChildren.enumerateWrites([&](const FPathPtr& relative, const FNodePtr& node, bool*) {
      FPathPtr writePath = path.child(*relative);
      // Tested against the caller's viewCache, not current, so a child's group cannot change
      // between passes. Otherwise a known child pushed out of a limited window in the first pass
      // would count as unknown in the second and be written twice.
      const bool known = writePath->isEmpty() || cacheHasChild(*viewCache, *writePath->getFront());
      if (known == (pass == 0)) {
        current =
            applyUserOverwrite(current, *writePath, node, writesCache, completeCache, accumulator);
      }
    });
  }
  return current;
}

FViewCachePtr FViewProcessor::applyServerMerge(const FViewCachePtr& viewCache, const FPath& path,
                                               const FCompoundWrite& changedChildren,
                                               const FWriteTreeRef& writesCache,
                                               const FNodePtr& completeCache, bool filterServerNode,
                                               FChildChangeAccumulator* accumulator) const {
  const FCacheNodePtr& oldServerSnap = viewCache->cachedServerSnap();
  // A merge says nothing about data that was never loaded.
  if (oldServerSnap->node()->isEmpty() && !oldServerSnap->isFullyInitialized()) return viewCache;
  FViewCachePtr current = viewCache;
  // The merge is re-rooted at the view so that its top-level keys are the view's children. A merge
  // of b at path a becomes a/b and is handled as a change to child a.
  FCompoundWritePtr actualMerge =
      path.isEmpty() ? std::make_shared<const FCompoundWrite>(changedChildren.writeTree())
                     : FCompoundWrite::emptyWrite()->addCompoundWrite(changedChildren, path);
  const FNodePtr& serverNode = oldServerSnap->node();
  auto children = actualMerge->childCompoundWrites();
  for (const auto& [childKey, childTree] : children) {
    // Children already present go first, new ones in the second loop. Both loops test the server
    // node from before the merge, so no child is applied twice. Merging into the old child gives
    // one overwrite of the whole child.
    if (serverNode->hasChild(childKey)) {
      FNodePtr newChild = childTree->applyToNode(serverNode->getImmediateChild(childKey));
      current = applyServerOverwrite(current, *onePiece(childKey), newChild, writesCache,
                                     completeCache, filterServerNode, accumulator);
    }
  }
  for (const auto& [childKey, childTree] : children) {
    // A merge that reaches below an unloaded child is skipped, as the rest of the child is
    // unknown. With a not loaded, a/b = 1 is dropped, while a = {b: 1} carries a write at its root
    // and is applied.
    const bool unknownDeepMerge =
        !oldServerSnap->isCompleteForChild(childKey) && !childTree->rootWrite();
    if (!serverNode->hasChild(childKey) && !unknownDeepMerge) {
      FNodePtr newChild = childTree->applyToNode(serverNode->getImmediateChild(childKey));
      current = applyServerOverwrite(current, *onePiece(childKey), newChild, writesCache,
                                     completeCache, filterServerNode, accumulator);
    }
  }
  return current;
}

FViewCachePtr FViewProcessor::ackUserWrite(const FViewCachePtr& viewCache, const FPath& ackPath,
                                           const FImmutableTree<bool>& affectedTree,
                                           const FWriteTreeRef& writesCache,
                                           const FNodePtr& completeCache,
                                           FChildChangeAccumulator* accumulator) const {
  // Another pending write still covers the path, so this acknowledgement changes nothing visible.
  if (writesCache.shadowingWriteAtPath(ackPath)) return viewCache;
  const FCacheNodePtr& serverCache = viewCache->cachedServerSnap();
  const bool filterServerNode = serverCache->isFiltered();
  if (affectedTree.value()) {
    // The write covered the path itself. The server data is written over itself unchanged; the
    // gain is that the event cache is recomputed from it and the writes still in writesCache.
    if ((ackPath.isEmpty() && serverCache->isFullyInitialized()) ||
        serverCache->isCompleteForPath(ackPath)) {
      return applyServerOverwrite(viewCache, ackPath, serverCache->node()->getChild(ackPath),
                                  writesCache, completeCache, filterServerNode, accumulator);
    }
    if (ackPath.isEmpty()) {
      FCompoundWritePtr changedChildren = FCompoundWrite::emptyWrite();
      // The location is not complete, so only the children the server has sent are replayed, as a
      // merge. Replaying them as an overwrite of the empty path would mark the cache as complete.
      serverCache->node()->enumerateChildrenUsingBlock(
          [&](const std::string& key, const FNodePtr& node, bool*) {
            changedChildren = changedChildren->addWriteAtKey(node, key);
          });
      return applyServerMerge(viewCache, ackPath, *changedChildren, writesCache, completeCache,
                              filterServerNode, accumulator);
    }
    return viewCache;
  }
  FCompoundWritePtr changedChildren = FCompoundWrite::emptyWrite();
  affectedTree.forEach([&](const FPathPtr& relative, bool) {
    FPathPtr fullPath = ackPath.child(*relative);
    // The write touched only paths below ackPath, and of those just the ones with complete server
    // data are replayed. If it changed b and c under x and the server has sent x/b alone, only b
    // is replayed.
    if (serverCache->isCompleteForPath(*fullPath)) {
      changedChildren =
          changedChildren->addWrite(serverCache->node()->getChild(*fullPath), *relative);
    }
  });
  return applyServerMerge(viewCache, ackPath, *changedChildren, writesCache, completeCache,
                          filterServerNode, accumulator);
}

FViewCachePtr FViewProcessor::revertUserWrite(const FViewCachePtr& viewCache, const FPath& path,
                                              const FWriteTreeRef& writesCache,
                                              const FNodePtr& completeServerCache,
                                              FChildChangeAccumulator* accumulator) const {
  // No early return for a write that shadows the path: the reverted write's
  // data may have been folded into it, so the data is recomputed from the
  // remaining writes (unchanged data yields no change).
  FWriteTreeCompleteChildSource source(writesCache, viewCache, completeServerCache,
                                       orderedServerCache_);
  const FIndexedNodePtr& oldEventCache = viewCache->cachedEventSnap()->indexedNode();
  const FCacheNodePtr& serverCache = viewCache->cachedServerSnap();
  FIndexedNodePtr newEventCache;
  if (path.isEmpty() || *path.getFront() == ".priority") {
    FNodePtr newNode;
    // A priority belongs to the location itself, so both cases recompute the entire event cache.
    // While the server cache is incomplete, just the children it holds can be combined with the
    // remaining writes.
    if (serverCache->isFullyInitialized()) {
      newNode = writesCache.calculateCompleteEventCacheWithCompleteServerCache(
          viewCache->completeServerSnap());
    } else {
      newNode =
          writesCache.calculateCompleteEventChildrenWithCompleteServerChildren(serverCache->node());
    }
    newEventCache = filter_->updateFullNode(
        oldEventCache, FIndexedNode::indexedNodeWithNode(orEmpty(newNode), filter_->index()),
        accumulator);
  } else {
    const std::string& childKey = *path.getFront();
    FPathPtr rest = path.popFront();
    FNodePtr newChild = writesCache.calculateCompleteChild(childKey, *serverCache);
    if (!newChild && serverCache->isCompleteForChild(childKey)) {
      newChild = oldEventCache->node()->getImmediateChild(childKey);
    }
    if (newChild) {
      newEventCache =
          filter_->updateChildIn(oldEventCache, childKey, newChild, *rest, source, accumulator);
    } else if (viewCache->cachedEventSnap()->node()->hasChild(childKey)) {
      newEventCache = filter_->updateChildIn(oldEventCache, childKey, FEmptyNode::emptyNode(),
                                             *rest, source, accumulator);
    } else {
      newEventCache = oldEventCache;
    }
    // Writing a child over a leaf replaces the leaf. If the server holds 5 and the user's a = 1 is
    // reverted, removing a leaves an empty node, so the complete data is computed again and the
    // leaf 5 put back.
    if (newEventCache->node()->isEmpty() && serverCache->isFullyInitialized()) {
      FNodePtr complete = writesCache.calculateCompleteEventCacheWithCompleteServerCache(
          viewCache->completeServerSnap());
      if (complete && complete->isLeafNode()) {
        newEventCache = filter_->updateFullNode(
            newEventCache, FIndexedNode::indexedNodeWithNode(complete), accumulator);
      }
    }
  }
  // Completeness can be lost here. A user write to the whole location makes the event cache
  // complete before the server answers; once it is reverted, only complete server data or another
  // write over the whole location still justifies the flag.
  const bool complete = serverCache->isFullyInitialized() ||
                        writesCache.shadowingWriteAtPath(*FPath::empty()) != nullptr;
  return viewCache->updateEventSnap(newEventCache, complete, filter_->filtersNodes());
}

FViewCachePtr FViewProcessor::listenComplete(const FViewCachePtr& viewCache, const FPath& path,
                                             const FWriteTreeRef& writesCache, const FNodePtr&,
                                             FChildChangeAccumulator* accumulator) const {
  const FCacheNodePtr& oldServerNode = viewCache->cachedServerSnap();
  // The node stays the same; only the flag can change, and only for the empty path. It must be set
  // before the event cache is derived, since completeServerSnap answers nullptr until then. A
  // location without data or pending writes gets its first value change this way.
  FViewCachePtr newViewCache = viewCache->updateServerSnap(
      oldServerNode->indexedNode(), oldServerNode->isFullyInitialized() || path.isEmpty(),
      oldServerNode->isFiltered());
  return generateEventCacheAfterServerEvent(newViewCache, path, writesCache,
                                            FNoCompleteChildSource::instance(), accumulator);
}
