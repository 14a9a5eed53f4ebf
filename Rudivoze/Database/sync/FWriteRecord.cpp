/*
 * Builds, reads and compares a single pending write whose payload is either one node or one
 * compound write. Each constructor fills one payload and leaves the other null, and the accessors,
 * description, equality and hash all tell the two kinds apart by that null.
 */
#include "Rudivoze/Database/sync/FWriteRecord.h"

#include "os/foundation/Error.h"

FWriteRecord::FWriteRecord(FPathPtr path, FNodePtr overwrite, int64_t writeId, bool visible)
    : visible_(visible),
      writeId_(writeId),
      path_(std::move(path)),
      overwrite_(std::move(overwrite)) {
  if (!overwrite_) {
    os::raise(os::kInvalidArgumentException,
              "Can't pass nil as overwrite parameter to an overwrite write record");
  }
}

// Takes no visible argument: a merge is always stored as visible, so only an overwrite can be
// hidden.
FWriteRecord::FWriteRecord(FPathPtr path, FCompoundWritePtr merge, int64_t writeId)
    : visible_(true), writeId_(writeId), path_(std::move(path)), merge_(std::move(merge)) {
  if (!merge_) {
    os::raise(os::kInvalidArgumentException,
              "Can't pass nil as merge parameter to an merge write record");
  }
}

const FNodePtr& FWriteRecord::overwrite() const {
  if (!overwrite_)
    os::raise(os::kInvalidArgumentException, "Can't get overwrite for merge write record!");
  return overwrite_;
}

const FCompoundWritePtr& FWriteRecord::compoundWrite() const {
  if (!merge_)
    os::raise(os::kInvalidArgumentException, "Can't get merge for overwrite write record!");
  return merge_;
}

std::string FWriteRecord::description() const {
  if (overwrite_) {
    return "FWriteRecord { writeId = " + std::to_string(writeId_) +
           ", path = " + path_->toString() + ", overwrite = " + overwrite_->description() +
           ", visible = " + std::to_string(visible_) + " }";
  }
  // Dereferencing merge_ unchecked relies on the constructors, which raise when their payload is
  // null; without an overwrite there must be a merge.
  return "FWriteRecord { writeId = " + std::to_string(writeId_) + ", path = " + path_->toString() +
         ", merge = " + merge_->description() + " }";
}

bool FWriteRecord::isEqual(const FWriteRecord& other) const {
  // Two nulls count as equal, one null does not. Comparing a set with an update therefore gives
  // false without dereferencing the missing payload.
  auto sameNode = [](const FNodePtr& a, const FNodePtr& b) {
    return a == b || (a && b && a->isEqual(*b));
  };
  auto sameMerge = [](const FCompoundWritePtr& a, const FCompoundWritePtr& b) {
    return a == b || (a && b && a->isEqual(*b));
  };
  return writeId_ == other.writeId_ && path_->isEqual(*other.path_) &&
         sameNode(overwrite_, other.overwrite_) && sameMerge(merge_, other.merge_) &&
         visible_ == other.visible_;
}

size_t FWriteRecord::hash() const {
  uint64_t h = static_cast<uint64_t>(writeId_) * 527 + path_->hash();
  // An absent payload adds 0, so both kinds of record go through the same steps.
  h = h * 31 + (overwrite_ ? overwrite_->hash() : 0);
  h = h * 31 + (merge_ ? merge_->hash() : 0);
  h = h * 31 + (visible_ ? 1 : 0);
  return static_cast<size_t>(h);
}
