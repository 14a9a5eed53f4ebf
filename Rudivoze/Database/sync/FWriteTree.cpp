/*
 * Pending writes live in records_ under a rising sequence number, with sequenceOfId_ leading from
 * a write id to its record. Visible ones are also folded into visibleWrites_, which answers the
 * calculate methods, and filed in visibleIndex_, which tells a removal what else touches its path.
 * Adding and removing must keep these in step. A removal takes the write out of the fold directly
 * when nothing overlaps it, and otherwise the fold is layered again from the records in the order
 * they were made.
 */
#include "Rudivoze/Database/sync/FWriteTree.h"

#include <algorithm>
#include <set>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"

// The visible records filed by their path, so that removing a write looks
// only at the writes above and below it.
struct FWriteTree::PathIndex {
  // Holds the records written exactly at this path in sequences, while subtreeCount also includes
  // those below. After writes at /a and /a/b, node a has one sequence and a count of 2.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>> children;
    std::set<uint64_t> sequences;
    size_t subtreeCount = 0;
  };
  Node root;

  void add(const FPath& path, uint64_t sequence) {
    Node* node = &root;
    ++node->subtreeCount;
    for (size_t i = 0; i < path.length(); ++i) {
      auto& child = node->children[path.pieceAt(i)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
      ++node->subtreeCount;
    }
    node->sequences.insert(sequence);
  }

  // Looks up the whole path before changing a count, so an unknown path or sequence leaves the
  // index as it was. The trail points into the path's pieces, so the path must outlive the call.
  void remove(const FPath& path, uint64_t sequence) {
    std::vector<std::pair<Node*, const std::string*>> trail;
    Node* node = &root;
    for (size_t i = 0; i < path.length(); ++i) {
      auto it = node->children.find(path.pieceAt(i));
      if (it == node->children.end()) return;
      trail.emplace_back(node, &path.pieceAt(i));
      node = it->second.get();
    }
    if (node->sequences.erase(sequence) == 0) return;
    --root.subtreeCount;
    // Goes from the deepest node upwards because erasing a child frees everything under it;
    // starting at the top could free nodes the trail still points to.
    for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
      Node* child = it->first->children[*it->second].get();
      if (--child->subtreeCount == 0) it->first->children.erase(*it->second);
    }
  }

  // The node at `path`, or nullptr.
  const Node* find(const FPath& path) const {
    const Node* node = &root;
    for (size_t i = 0; i < path.length() && node; ++i) {
      auto it = node->children.find(path.pieceAt(i));
      node = it == node->children.end() ? nullptr : it->second.get();
    }
    return node;
  }

  void clear() { root = Node(); }
};

FWriteTree::FWriteTree()
    : visibleWrites_(FCompoundWrite::emptyWrite()), visibleIndex_(std::make_unique<PathIndex>()) {}

FWriteTree::~FWriteTree() = default;

// Uses shared_from_this, so the tree must already be owned by a shared_ptr. The returned ref then
// keeps the tree alive.
FWriteTreeRefPtr FWriteTree::childWritesForPath(const FPathPtr& path) {
  return std::make_shared<const FWriteTreeRef>(path, shared_from_this());
}

// Ids must be distinct while pending: a reused id would point sequenceOfId_ at the newer record,
// and the older one could no longer be found by id. A hidden write is recorded but stays out of
// the visible layer and the index.
void FWriteTree::addOverwriteAtPath(const FPathPtr& path, const FNodePtr& newData, int64_t writeId,
                                    bool visible) {
  const uint64_t sequence = nextSequence_++;
  records_.emplace(sequence, std::make_shared<const FWriteRecord>(path, newData, writeId, visible));
  sequenceOfId_[writeId] = sequence;
  if (visible) {
    visibleWrites_ = visibleWrites_->addWrite(newData, *path);
    visibleIndex_->add(*path, sequence);
  }
  lastWriteId_ = writeId;
}

void FWriteTree::addMergeAtPath(const FPathPtr& path, const FCompoundWritePtr& changedChildren,
                                int64_t writeId) {
  const uint64_t sequence = nextSequence_++;
  records_.emplace(sequence, std::make_shared<const FWriteRecord>(path, changedChildren, writeId));
  sequenceOfId_[writeId] = sequence;
  visibleWrites_ = visibleWrites_->addCompoundWrite(*changedChildren, *path);
  visibleIndex_->add(*path, sequence);
  lastWriteId_ = writeId;
}

FWriteRecordPtr FWriteTree::writeForId(int64_t writeId) const {
  auto it = sequenceOfId_.find(writeId);
  if (it == sequenceOfId_.end()) return nullptr;
  return records_.at(it->second);
}

// The map is ordered by sequence number, so the writes come out in the order they were added,
// whatever their ids. Layering depends on this.
std::vector<FWriteRecordPtr> FWriteTree::allWrites() const {
  std::vector<FWriteRecordPtr> all;
  all.reserve(records_.size());
  for (const auto& [sequence, record] : records_) all.push_back(record);
  return all;
}

bool FWriteTree::removeWriteId(int64_t writeId) {
  auto idIt = sequenceOfId_.find(writeId);
  if (idIt == sequenceOfId_.end()) return false;
  const uint64_t sequence = idIt->second;
  sequenceOfId_.erase(idIt);
  auto recordIt = records_.find(sequence);
  FWriteRecordPtr removed = recordIt->second;
  records_.erase(recordIt);
  // A hidden write was never folded into the visible layer or indexed, so dropping its record is
  // enough.
  if (!removed->visible()) return false;
  const FPath& path = *removed->path();
  // Must come before the overlap checks below; otherwise the removed write would count as its own
  // overlap and always force a rebuild.
  visibleIndex_->remove(path, sequence);

  // A later visible write that covers the removed one's path hides it
  // completely: nothing visible changes. Such a write lies at the path or
  // above it.
  // A write above the removed one may have absorbed its data when they were
  // layered (the visible layer does not split writes), so it counts as an
  // overlap just like a write below.
  bool overlapAbove = false;
  const PathIndex::Node* node = &visibleIndex_->root;
  for (size_t i = 0;; ++i) {
    // Starts past the removed sequence because an earlier write cannot hide a later one. With
    // sequences 3 and 7 here and 5 removed, only 7 is tested.
    for (auto it = node->sequences.upper_bound(sequence); it != node->sequences.end(); ++it) {
      if (recordContainsPath(*records_.at(*it), path)) return false;
    }
    overlapAbove = overlapAbove || (i < path.length() && !node->sequences.empty());
    if (i == path.length()) break;
    auto child = node->children.find(path.pieceAt(i));
    if (child == node->children.end()) {
      node = nullptr;
      break;
    }
    node = child->second.get();
  }
  // Other writes at or below the path were folded together with the removed
  // one in the visible layer: rebuild it.
  const PathIndex::Node* below = node ? visibleIndex_->find(path) : nullptr;
  // With a set at /a and a later one at /a/b, removing the second finds the first above it. Its
  // data may already have been changed in the fold, so only layering the records again brings back
  // the old value of b.
  if (overlapAbove || (below && below->subtreeCount > 0)) {
    resetTree();
    return true;
  }
  if (removed->isOverwrite()) {
    visibleWrites_ = visibleWrites_->removeWriteAtPath(path);
  } else {
    // A merge was folded in as separate writes at their own paths, so each is taken out at the
    // record's path joined with its relative path.
    removed->merge()->enumerateWrites([&](const FPathPtr& relative, const FNodePtr&, bool*) {
      visibleWrites_ = visibleWrites_->removeWriteAtPath(*path.child(*relative));
    });
  }
  return true;
}

// Copies the list before clearing so the caller receives the dropped writes, hidden ones included.
// nextSequence_ keeps counting.
std::vector<FWriteRecordPtr> FWriteTree::removeAllWrites() {
  std::vector<FWriteRecordPtr> all = allWrites();
  records_.clear();
  sequenceOfId_.clear();
  visibleIndex_->clear();
  visibleWrites_ = FCompoundWrite::emptyWrite();
  return all;
}

FNodePtr FWriteTree::completeWriteDataAtPath(const FPath& path) const {
  return visibleWrites_->completeNodeAtPath(path);
}

// Without exclusions or hidden writes, the ready-made visible layer answers. Otherwise the records
// are layered again, since single writes cannot be told apart in the fold. Null means the value
// cannot be known in full: there is no server data and no write that fixes the whole path.
FNodePtr FWriteTree::calculateCompleteEventCacheAtPath(const FPathPtr& treePath,
                                                       const FNodePtr& completeServerCache,
                                                       const std::vector<int64_t>* excludeWriteIds,
                                                       bool includeHiddenWrites) const {
  if (!excludeWriteIds && !includeHiddenWrites) {
    if (FNodePtr shadowing = visibleWrites_->completeNodeAtPath(*treePath)) return shadowing;
    FCompoundWritePtr subMerge = visibleWrites_->childCompoundWriteAtPath(*treePath);
    if (subMerge->isEmpty()) return completeServerCache;
    if (!completeServerCache && !subMerge->hasCompleteWriteAtPath(*FPath::empty())) return nullptr;
    return subMerge->applyToNode(completeServerCache ? completeServerCache
                                                     : FEmptyNode::emptyNode());
  }
  FCompoundWritePtr merge = visibleWrites_->childCompoundWriteAtPath(*treePath);
  // No visible write touches this path, so leaving some out cannot change the result and the
  // server data stands.
  if (!includeHiddenWrites && merge->isEmpty()) return completeServerCache;
  // With hidden writes included this check is skipped, so missing server data is treated as an
  // empty node and the result is not null.
  if (!includeHiddenWrites && !completeServerCache &&
      !merge->hasCompleteWriteAtPath(*FPath::empty())) {
    return nullptr;
  }
  auto filter = [&](const FWriteRecord& record) {
    const bool excluded =
        excludeWriteIds && std::find(excludeWriteIds->begin(), excludeWriteIds->end(),
                                     record.writeId()) != excludeWriteIds->end();
    // A write matters if it lies at, above or below treePath; writes on sibling paths are dropped
    // here.
    return (record.visible() || includeHiddenWrites) && !excluded &&
           (record.path()->contains(*treePath) || treePath->contains(*record.path()));
  };
  FCompoundWritePtr mergeAtPath = layerTreeFromWrites(allWrites(), filter, treePath);
  return mergeAtPath->applyToNode(completeServerCache ? completeServerCache
                                                      : FEmptyNode::emptyNode());
}

// Builds a node from the children known in full, even when the server data as a whole is not
// complete. A visible write that fixes the whole path replaces the server children, and if it is a
// leaf the result is empty.
FNodePtr FWriteTree::calculateCompleteEventChildrenAtPath(
    const FPath& path, const FNodePtr& completeServerChildren) const {
  FNodePtr result = FEmptyNode::emptyNode();
  if (FNodePtr topLevelSet = visibleWrites_->completeNodeAtPath(path)) {
    if (!topLevelSet->isLeafNode()) {
      topLevelSet->enumerateChildrenUsingBlock(
          [&](const std::string& key, const FNodePtr& child, bool*) {
            result = result->updateImmediateChild(key, child);
          });
    }
    return result;
  }
  FCompoundWritePtr merge = visibleWrites_->childCompoundWriteAtPath(path);
  if (completeServerChildren) {
    completeServerChildren->enumerateChildrenUsingBlock(
        [&](const std::string& key, const FNodePtr& child, bool*) {
          FNodePtr node =
              merge->childCompoundWriteAtPath(*FPath::withPieces({key}))->applyToNode(child);
          result = result->updateImmediateChild(key, node);
        });
  }
  // Runs after the server children so that children fixed by local writes appear even when the
  // server has none by that name.
  for (const FNamedNodePtr& child : merge->completeChildren()) {
    result = result->updateImmediateChild(child->name(), child->node());
  }
  return result;
}

// Null means a visible write fully covers the changed path, so the server's change cannot be seen
// there. Otherwise the result is the server's child with any partial writes laid over it.
FNodePtr FWriteTree::calculateEventCacheAfterServerOverwriteAtPath(
    const FPath& path, const FPath& childPath, const FNodePtr&,
    const FNodePtr& existingServerSnap) const {
  FPathPtr fullPath = path.child(childPath);
  if (visibleWrites_->hasCompleteWriteAtPath(*fullPath)) return nullptr;
  FCompoundWritePtr childMerge = visibleWrites_->childCompoundWriteAtPath(*fullPath);
  FNodePtr serverChild = existingServerSnap->getChild(childPath);
  if (childMerge->isEmpty()) return serverChild;
  return childMerge->applyToNode(serverChild);
}

FNodePtr FWriteTree::calculateCompleteChildAtPath(const FPath& path, const std::string& childKey,
                                                  const FCacheNode& cache) const {
  // The order matters: a write that fixes the child answers even if the server cache does not know
  // it. Only then is the cache asked, and null is returned if it cannot vouch for the child.
  FPathPtr childPath = path.childFromString(childKey);
  if (FNodePtr shadowing = visibleWrites_->completeNodeAtPath(*childPath)) return shadowing;
  if (!cache.isCompleteForChild(childKey)) return nullptr;
  return visibleWrites_->childCompoundWriteAtPath(*childPath)
      ->applyToNode(cache.node()->getImmediateChild(childKey));
}

// Finds the child that comes directly after post in index order, or before it when reverse is set.
// For children ordered 2, 5, 9 and post 5 that is 9, or 2 in reverse. Null means there is no such
// child or no data to search.
FNamedNodePtr FWriteTree::calculateNextNodeAfterPost(const FNamedNodePtr& post, const FPath& path,
                                                     const FNodePtr& completeServerData,
                                                     bool reverse, const FIndex& index,
                                                     const FIndexedNode* indexedServerData) const {
  FCompoundWritePtr merge = visibleWrites_->childCompoundWriteAtPath(path);
  FNodePtr toIterate;
  if (FNodePtr root = merge->rootWrite()) {
    toIterate = root;
  } else if (completeServerData) {
    // The shortcut needs the same node object as well as the same index; an ordering built for
    // other data could give a child that is no longer there.
    if (merge->isEmpty() && indexedServerData && indexedServerData->hasIndex(index) &&
        indexedServerData->node() == completeServerData) {
      // No write below: the ordered server data answers directly.
      FNamedNodePtr next;
      indexedServerData->enumerateChildrenReverse(
          reverse, [&](const std::string& key, const FNodePtr& node, bool* stop) {
            if (index.compareKey(key, *node, post->name(), *post->node(), reverse) > 0) {
              next = FNamedNode::nodeWithName(key, node);
              *stop = true;
            }
          });
      return next;
    }
    toIterate = merge->applyToNode(completeServerData);
  } else {
    return nullptr;
  }
  FNamedNodePtr currentNext;
  // Children may come in another order than the index, so all are visited and the nearest one past
  // post is kept. For post 5, a 9 seen first is replaced by a later 7.
  toIterate->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& node, bool*) {
    if (index.compareKey(key, *node, post->name(), *post->node(), reverse) > 0 &&
        (!currentNext ||
         index.compareKey(key, *node, currentNext->name(), *currentNext->node(), reverse) < 0)) {
      currentNext = FNamedNode::nodeWithName(key, node);
    }
  });
  return currentNext;
}

// An update covers only what its separate writes cover: one at /a that writes b covers /a/b/x, but
// neither /a/d nor /a itself.
bool FWriteTree::recordContainsPath(const FWriteRecord& record, const FPath& path) {
  if (record.isOverwrite()) return record.path()->contains(path);
  bool found = false;
  record.merge()->enumerateWrites([&](const FPathPtr& relative, const FNodePtr&, bool* stop) {
    if (record.path()->child(*relative)->contains(path)) found = *stop = true;
  });
  return found;
}

// Layers the visible records again from the root. lastWriteId_ is taken from the newest remaining
// record, hidden or not, and is -1 when none is left.
void FWriteTree::resetTree() {
  visibleWrites_ = layerTreeFromWrites(allWrites(), defaultFilter(), FPath::empty());
  lastWriteId_ = records_.empty() ? -1 : records_.rbegin()->second->writeId();
}

const FWriteTree::Filter& FWriteTree::defaultFilter() {
  // Never destroyed: work still running at exit may use it.
  static const Filter* filter =
      new Filter([](const FWriteRecord& record) { return record.visible(); });
  return *filter;
}

// Folds the accepted writes into one compound with paths relative to treeRoot. The list must be in
// the order made, since a later write replaces what earlier ones put at the same place. Writes
// neither above nor below treeRoot are ignored.
FCompoundWritePtr FWriteTree::layerTreeFromWrites(const std::vector<FWriteRecordPtr>& writes,
                                                  const Filter& filter, const FPathPtr& treeRoot) {
  FCompoundWritePtr compound = FCompoundWrite::emptyWrite();
  for (const FWriteRecordPtr& write : writes) {
    if (!filter(*write)) continue;
    const FPathPtr& writePath = write->path();
    if (write->isOverwrite()) {
      if (treeRoot->contains(*writePath)) {
        compound =
            compound->addWrite(write->overwrite(), *FPath::relativePathFrom(treeRoot, writePath));
      } else if (writePath->contains(*treeRoot)) {
        // The set lies above the root, so only its part at the root counts and becomes the whole
        // value there. For root /a/b, a set at /a contributes its child b at the empty path.
        compound = compound->addWrite(
            write->overwrite()->getChild(*FPath::relativePathFrom(writePath, treeRoot)),
            *FPath::empty());
      }
    } else {
      if (treeRoot->contains(*writePath)) {
        compound = compound->addCompoundWrite(*write->merge(),
                                              *FPath::relativePathFrom(treeRoot, writePath));
      } else if (writePath->contains(*treeRoot)) {
        // Everything the merge writes at or below the root counts, deeper
        // writes included (not only a write that fixes the root whole).
        FPathPtr relative = FPath::relativePathFrom(writePath, treeRoot);
        FCompoundWritePtr below = write->merge()->childCompoundWriteAtPath(*relative);
        if (!below->isEmpty()) compound = compound->addCompoundWrite(*below, *FPath::empty());
      }
    }
  }
  return compound;
}
