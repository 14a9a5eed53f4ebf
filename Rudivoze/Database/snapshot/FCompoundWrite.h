// FCompoundWrite: an immutable set of writes keyed by path; each write says
// that the data at its path is now exactly its node. Merges, the write
// tree's visible layer and stored user updates are compound writes.
//
// What a caller may rely on:
//  - Writes never overlap: a write at or below an existing write is folded
//    into that write's node; a write above existing writes replaces them.
//  - Every change answers a new compound write sharing the unchanged parts;
//    instances are immutable and may cross threads (FCompoundWritePtr).
//  - Walks (enumerateWrites, valForExport) visit children before their
//    parent, siblings in the tree's key order.
//  - Folding keeps what the writes did to the places above them: a write
//    below a path makes that path an object (a leaf there is replaced), and
//    that stays true when a later write removes the data again. Such places
//    are kept as object marks, applied before the writes; they never lie at
//    or below a write, and count as content (isEmpty() is false).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Rudivoze/Database/snapshot/FNamedNode.h"
#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/utilities/FImmutableTree.h"
#include "os/foundation/Value.h"

class FCompoundWrite;
using FCompoundWritePtr = std::shared_ptr<const FCompoundWrite>;

class FCompoundWrite {
 public:
  using Tree = FImmutableTree<FNodePtr>;
  using WriteBlock = std::function<void(const FPathPtr& path, const FNodePtr& node, bool* stop)>;

  explicit FCompoundWrite(Tree writeTree, Tree objectMarks = Tree())
      : writeTree_(std::move(writeTree)), objectMarks_(std::move(objectMarks)) {}
  static const FCompoundWritePtr& emptyWrite();
  // Path strings to plain values (each converted with nodeFrom); the keys
  // must not be ancestors of one another. Defined with the conversions from
  // plain values, in FSnapshotUtilities.cpp.
  static FCompoundWritePtr compoundWriteWithValueDictionary(const os::Dictionary& dictionary);
  static FCompoundWritePtr compoundWriteWithNodeDictionary(
      const std::vector<std::pair<std::string, FNodePtr>>& dictionary);

  const Tree& writeTree() const { return writeTree_; }

  FCompoundWritePtr addWrite(const FNodePtr& node, const FPath& path) const;
  FCompoundWritePtr addWriteAtKey(const FNodePtr& node, const std::string& key) const;
  FCompoundWritePtr addCompoundWrite(const FCompoundWrite& write, const FPath& path) const;
  FCompoundWritePtr removeWriteAtPath(const FPath& path) const;
  bool hasCompleteWriteAtPath(const FPath& path) const {
    return completeNodeAtPath(path) != nullptr;
  }
  // The node the writes fix at `path`, or nullptr.
  FNodePtr completeNodeAtPath(const FPath& path) const;
  std::vector<FNamedNodePtr> completeChildren() const;
  std::vector<std::pair<std::string, FCompoundWritePtr>> childCompoundWrites() const;
  FCompoundWritePtr childCompoundWriteAtPath(const FPath& path) const;
  FNodePtr applyToNode(const FNodePtr& node) const;
  static FNodePtr applySubtreeWrite(const Tree& tree, const FPath& path, FNodePtr node);
  void enumerateWrites(const WriteBlock& block) const;
  bool isEmpty() const { return writeTree_.isEmpty() && objectMarks_.isEmpty(); }
  // The write at the root, or nullptr.
  FNodePtr rootWrite() const;
  // Path wire form -> exported value.
  os::Dictionary valForExport(bool exp) const;

  bool isEqual(const FCompoundWrite& other) const;
  size_t hash() const;
  std::string description() const;

 private:
  static FNodePtr applyObjectMarks(const Tree& marks, FNodePtr node);

  Tree writeTree_;
  // Places that writes made objects, for the writes' data is gone again
  // (any value marks the place).
  Tree objectMarks_;
};
