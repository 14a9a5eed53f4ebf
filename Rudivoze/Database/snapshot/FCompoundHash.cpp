/*
 * Cuts a node's leaves into ranges and digests the text of each one. fromNode walks the tree depth
 * first through processNode, which reports children and leaves to an FCompoundHashBuilder; the
 * builder grows one bracketed text and, after each leaf, asks the split strategy whether to close
 * it. A closed range is reopened only when the next child or leaf arrives, with the keys above it
 * written again. finishHashing must come last, once each startChild has had its endChild.
 */
#include "Rudivoze/Database/snapshot/FCompoundHash.h"

#include <cmath>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/utilities/FStringUtilities.h"
#include "os/foundation/Error.h"
#include "os/foundation/Strings.h"

FCompoundHash::FCompoundHash(std::vector<FPathPtr> posts, std::vector<std::string> hashes)
    : posts_(std::move(posts)), hashes_(std::move(hashes)) {
  // Checks the members, because the parameters have already been moved from.
  if (hashes_.size() != posts_.size() + 1) {
    os::raise(os::kInvalidArgumentException,
              "Number of posts need to be n-1 for n hashes in FCompoundHash");
  }
}

FCompoundHash FCompoundHash::fromNode(const FNodePtr& node) {
  return fromNode(node, simpleSizeSplitStrategyForNode(*node));
}

FCompoundHash FCompoundHash::fromNode(const FNodePtr& node, const SplitStrategy& splitStrategy) {
  if (node->isEmpty()) return FCompoundHash({}, {""});
  FCompoundHashBuilder builder(splitStrategy);
  processNode(*node, builder);
  builder.finishHashing();
  return FCompoundHash(builder.currentPaths(), builder.currentHashes());
}

FCompoundHash::SplitStrategy FCompoundHash::simpleSizeSplitStrategyForNode(const FNode& node) {
  const double estimate = static_cast<double>(FSnapshotUtilities::estimateSerializedNodeSize(node));
  // An estimate of 10000 gives sqrt(1000000), so a target of 1000; below about 2622 the minimum of
  // 512 wins. A text exactly as long as the target does not split.
  const double target = std::max(512.0, std::floor(std::sqrt(100.0 * estimate)));
  return [target](const FCompoundHashBuilder& builder) {
    const std::string* last = builder.lastKey();
    return static_cast<double>(builder.currentHashLength()) > target &&
           (!last || *last != ".priority");
  };
}

void FCompoundHash::processNode(const FNode& node, FCompoundHashBuilder& builder) {
  if (node.isLeafNode()) {
    builder.processLeaf(static_cast<const FLeafNode&>(node));
    return;
  }
  static_cast<const FChildrenNode&>(node).enumerateChildrenAndPriorityUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) {
        builder.startChild(key);
        processNode(*child, builder);
        builder.endChild();
      });
}

// ---- FCompoundHashBuilder ---------------------------------------------------

FCompoundHashBuilder::FCompoundHashBuilder(FCompoundHash::SplitStrategy splitStrategy)
    : splitStrategy_(std::move(splitStrategy)) {}

void FCompoundHashBuilder::append(std::string_view text) {
  // Range text must grow only through here, or hashLength_ and with it the split decision drifts
  // from text_.
  text_ += text;
  hashLength_ += os::Strings::utf16Length(text);
}

FPathPtr FCompoundHashBuilder::currentPathWithDepth(size_t depth) const {
  return FPath::withPieces(std::vector<std::string>(
      currentPath_.begin(), currentPath_.begin() + static_cast<long>(depth)));
}

void FCompoundHashBuilder::enumerateCurrentPathToDepth(
    size_t depth, const std::function<void(const std::string& key)>& block) const {
  for (size_t i = 0; i < depth && i < currentPath_.size(); ++i) block(currentPath_[i]);
}

void FCompoundHashBuilder::appendKey(const std::string& key, std::string& out) {
  FSnapshotUtilities::appendHashV2RepresentationForString(key, out);
}

void FCompoundHashBuilder::ensureRange() {
  if (building_) return;
  building_ = true;
  text_.clear();
  hashLength_ = 0;
  append("(");
  std::string key;
  for (size_t i = 0; i < depth_; ++i) {
    key.clear();
    appendKey(currentPath_[i], key);
    append(key);
    append(":(");
  }
  // The endChild after a split sets this flag, but the first child in a reopened range must not
  // follow a comma.
  needsComma_ = false;
}

void FCompoundHashBuilder::processLeaf(const FLeafNode& leaf) {
  ensureRange();
  lastLeafDepth_ = static_cast<long>(depth_);
  std::string text;
  FSnapshotUtilities::appendHashRepresentationForLeafNode(leaf, text, 1);
  append(text);
  needsComma_ = true;
  if (splitStrategy_(*this)) endRange();
}

void FCompoundHashBuilder::startChild(const std::string& key) {
  ensureRange();
  if (needsComma_) append(",");
  std::string quoted;
  appendKey(key, quoted);
  append(quoted);
  append(":(");
  if (depth_ == currentPath_.size()) {
    currentPath_.push_back(key);
  } else {
    // Overwrites in place and never shrinks the vector; endRange relies on the keys left beyond
    // depth_.
    currentPath_[depth_] = key;
  }
  ++depth_;
  needsComma_ = false;
}

void FCompoundHashBuilder::endChild() {
  --depth_;
  // If the leaf just closed the range, endRange has already written this bracket.
  if (building_) append(")");
  needsComma_ = true;
}

void FCompoundHashBuilder::endRange() {
  // A split at the leaf a/b writes three brackets: one for each key and one for the outer.
  for (size_t i = 0; i < depth_; ++i) append(")");
  append(")");
  // At the final close depth_ is back to 0, so the post comes from the last leaf's depth and the
  // keys still held in currentPath_.
  paths_.push_back(currentPathWithDepth(static_cast<size_t>(lastLeafDepth_)));
  hashes_.push_back(FStringUtilities::base64EncodedSha1(text_));
  building_ = false;
  text_.clear();
  hashLength_ = 0;
}

void FCompoundHashBuilder::finishHashing() {
  if (building_) endRange();
  hashes_.push_back("");
}
