// FWriteRecord: one pending user write: a set (overwrite) or an update
// (merge, always visible) at a path, with the id the repo gave it.
// Immutable. Constructing with a null node or merge, and reading the wrong
// kind, raise NSInvalidArgumentException.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Rudivoze/Database/snapshot/FCompoundWrite.h"

class FWriteRecord;
using FWriteRecordPtr = std::shared_ptr<const FWriteRecord>;

class FWriteRecord {
 public:
  // A set.
  FWriteRecord(FPathPtr path, FNodePtr overwrite, int64_t writeId, bool visible);
  // An update.
  FWriteRecord(FPathPtr path, FCompoundWritePtr merge, int64_t writeId);

  bool visible() const { return visible_; }
  int64_t writeId() const { return writeId_; }
  const FPathPtr& path() const { return path_; }
  const FNodePtr& overwrite() const;
  const FCompoundWritePtr& compoundWrite() const;
  // As stored (null for a set / an update).
  const FCompoundWritePtr& merge() const { return merge_; }
  const FNodePtr& overwriteOrNull() const { return overwrite_; }
  bool isMerge() const { return merge_ != nullptr; }
  bool isOverwrite() const { return overwrite_ != nullptr; }

  std::string description() const;
  bool isEqual(const FWriteRecord& other) const;
  size_t hash() const;

 private:
  bool visible_;
  int64_t writeId_;
  FPathPtr path_;
  FCompoundWritePtr merge_;
  FNodePtr overwrite_;
};
