// FCompoundHash: a node's data cut into consecutive ranges in tree order, one
// digest per range, with the path of the last leaf of each range (its post).
// The listen of large cached data carries it so the server can tell which
// ranges changed. There is always exactly one more hash than posts; the last
// hash is the empty text.
//
// FCompoundHashBuilder writes the range texts; a split strategy decides after
// each leaf whether the open range ends there. The simple size strategy ends
// a range once its text exceeds max(512, floor(sqrt(100 × estimated size)))
// UTF-16 units, never right after a ".priority" leaf. Leaves are never split.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Rudivoze/Database/snapshot/FNode.h"

class FLeafNode;
class FCompoundHashBuilder;

class FCompoundHash {
 public:
  using SplitStrategy = std::function<bool(const FCompoundHashBuilder&)>;

  // Raises NSInvalidArgumentException unless hashes has one more entry than
  // posts.
  FCompoundHash(std::vector<FPathPtr> posts, std::vector<std::string> hashes);

  static FCompoundHash fromNode(const FNodePtr& node);
  static FCompoundHash fromNode(const FNodePtr& node, const SplitStrategy& splitStrategy);
  static SplitStrategy simpleSizeSplitStrategyForNode(const FNode& node);

  const std::vector<FPathPtr>& posts() const { return posts_; }
  const std::vector<std::string>& hashes() const { return hashes_; }

 private:
  static void processNode(const FNode& node, FCompoundHashBuilder& builder);

  std::vector<FPathPtr> posts_;
  std::vector<std::string> hashes_;
};

class FCompoundHashBuilder {
 public:
  explicit FCompoundHashBuilder(FCompoundHash::SplitStrategy splitStrategy);

  bool isBuildingRange() const { return building_; }
  // Length of the open range's text in UTF-16 units.
  size_t currentHashLength() const { return hashLength_; }
  // The first currentPathDepth keys.
  FPathPtr currentPath() const { return currentPathWithDepth(depth_); }
  FPathPtr currentPathWithDepth(size_t depth) const;
  void enumerateCurrentPathToDepth(size_t depth,
                                   const std::function<void(const std::string& key)>& block) const;
  // The key at the current depth's end; nullptr at the root.
  const std::string* lastKey() const { return depth_ ? &currentPath_[depth_ - 1] : nullptr; }
  size_t currentPathDepth() const { return depth_; }

  // The key in the quoted, escaped form of version-1 hash texts.
  static void appendKey(const std::string& key, std::string& out);
  void ensureRange();
  void processLeaf(const FLeafNode& leaf);
  void startChild(const std::string& key);
  void endChild();
  void finishHashing();
  void endRange();

  const std::vector<FPathPtr>& currentPaths() const { return paths_; }
  const std::vector<std::string>& currentHashes() const { return hashes_; }

 private:
  void append(std::string_view text);

  bool building_ = false;
  std::string text_;
  size_t hashLength_ = 0;
  std::vector<std::string> currentPath_;
  long lastLeafDepth_ = -1;
  size_t depth_ = 0;
  bool needsComma_ = false;
  FCompoundHash::SplitStrategy splitStrategy_;
  std::vector<FPathPtr> paths_;
  std::vector<std::string> hashes_;
};
