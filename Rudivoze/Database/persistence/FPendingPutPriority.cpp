/*
 * Writes a priority and its path as an archive object and rebuilds the pair from one; both
 * directions must agree on the class name and keys.
 */
#include "Rudivoze/Database/persistence/FPendingPutPriority.h"

os::ArchiveNode FPendingPutPriority::archiveNode() const {
  return os::ArchiveNode::object(kClassName, {{"path", os::ArchiveNode::of(path_->toString())},
                                              {"priority", os::ArchiveNode::fromValue(priority_)}});
}

std::optional<FPendingPutPriority> FPendingPutPriority::fromArchiveNode(
    const os::ArchiveNode& node) {
  if (node.kind != os::ArchiveNode::Kind::Object || node.className != kClassName) {
    return std::nullopt;
  }
  std::optional<std::string> path = node.string("path");
  if (!path) return std::nullopt;
  // A missing priority is tolerated, unlike a missing path, which has already refused the record.
  const os::ArchiveNode* priority = node.member("priority");
  return FPendingPutPriority(FPath::pathWithString(*path),
                             priority ? priority->toValue() : os::Value());
}
