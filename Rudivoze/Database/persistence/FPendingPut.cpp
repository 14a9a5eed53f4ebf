/*
 * Converts an overwrite to an archive object and back under the same three keys. The path travels
 * as text and is parsed again on the way in, so a key changed on one side must change on the
 * other.
 */
#include "Rudivoze/Database/persistence/FPendingPut.h"

namespace {

// An absent member gives a null value, so a record without a priority still loads.
os::Value memberValue(const os::ArchiveNode& node, std::string_view key) {
  const os::ArchiveNode* member = node.member(key);
  return member ? member->toValue() : os::Value();
}

}  // namespace

os::ArchiveNode FPendingPut::archiveNode() const {
  return os::ArchiveNode::object(kClassName, {{"path", os::ArchiveNode::of(path_->toString())},
                                              {"data", os::ArchiveNode::fromValue(data_)},
                                              {"priority", os::ArchiveNode::fromValue(priority_)}});
}

std::optional<FPendingPut> FPendingPut::fromArchiveNode(const os::ArchiveNode& node) {
  if (node.kind != os::ArchiveNode::Kind::Object || node.className != kClassName) {
    return std::nullopt;
  }
  std::optional<std::string> path = node.string("path");
  if (!path) return std::nullopt;
  return FPendingPut(FPath::pathWithString(*path), memberValue(node, "data"),
                     memberValue(node, "priority"));
}
