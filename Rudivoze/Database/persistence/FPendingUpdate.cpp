/*
 * Writes a merge as one archive object, its data kept as a single plain value, and reads it back
 * under the same class name and keys.
 */
#include "Rudivoze/Database/persistence/FPendingUpdate.h"

os::ArchiveNode FPendingUpdate::archiveNode() const {
  return os::ArchiveNode::object(kClassName, {{"path", os::ArchiveNode::of(path_->toString())},
                                              {"data", os::ArchiveNode::fromValue(data_)}});
}

std::optional<FPendingUpdate> FPendingUpdate::fromArchiveNode(const os::ArchiveNode& node) {
  if (node.kind != os::ArchiveNode::Kind::Object || node.className != kClassName) {
    return std::nullopt;
  }
  std::optional<std::string> path = node.string("path");
  if (!path) return std::nullopt;
  // Only the path is required; absent data still gives a record, holding null.
  const os::ArchiveNode* data = node.member("data");
  return FPendingUpdate(FPath::pathWithString(*path), data ? data->toValue() : os::Value());
}
