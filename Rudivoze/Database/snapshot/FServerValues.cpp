/*
 * Replaces placeholders in plain values, node trees and compound writes with entries from a
 * dictionary of known values. The three resolvers build on one another: a compound write resolves
 * the nodes it holds, and a node resolves its priority, then its leaf value or its children.
 * Nothing is changed in place: updates yield new objects, and an input that needs no update comes
 * back as the same pointer.
 */
#include "Rudivoze/Database/snapshot/FServerValues.h"

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"

os::Dictionary FServerValues::generateServerValues(const FClock& clock) {
  os::Dictionary values;
  values["timestamp"] = os::Value(static_cast<int64_t>(clock.currentTime() * 1000));
  return values;
}

os::Value FServerValues::resolveDeferredValue(const os::Value& value,
                                              const os::Dictionary& serverValues) {
  const os::Value* name = value.find(".sv");
  if (name && name->isString()) {
    auto known = serverValues.find(*name->getString());
    if (known != serverValues.end()) return known->second;
  }
  return value;
}

FNodePtr FServerValues::resolveDeferredValueSnapshot(const FNodePtr& node,
                                                     const os::Dictionary& serverValues) {
  const os::Value priority = node->getPriority()->val();
  const os::Value resolvedPriority = resolveDeferredValue(priority, serverValues);
  const bool priorityChanged = !(resolvedPriority == priority);

  if (node->isLeafNode()) {
    const auto& leaf = static_cast<const FLeafNode&>(*node);
    os::Value value = resolveDeferredValue(leaf.value(), serverValues);
    // Handing back the same pointer tells the callers below, which compare pointers, that there is
    // nothing to update.
    if (value == leaf.value() && !priorityChanged) return node;
    FNodePtr priorityNode =
        priorityChanged ? FSnapshotUtilities::nodeFrom(resolvedPriority) : leaf.priorityNode();
    return std::make_shared<const FLeafNode>(std::move(value), std::move(priorityNode));
  }

  FNodePtr result = node;
  if (priorityChanged)
    result = result->updatePriority(FSnapshotUtilities::nodeFrom(resolvedPriority));
  // The walk goes over node while the updates collect in result, so replacing a child does not
  // disturb the enumeration.
  node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
    FNodePtr resolved = resolveDeferredValueSnapshot(child, serverValues);
    // The cheap pointer test comes first; isEqual then catches a child that was rebuilt with equal
    // content and spares an update.
    if (resolved != child && !resolved->isEqual(*child)) {
      result = result->updateImmediateChild(key, resolved);
    }
  });
  return result;
}

std::shared_ptr<const FCompoundWrite> FServerValues::resolveDeferredValueCompoundWrite(
    const std::shared_ptr<const FCompoundWrite>& write, const os::Dictionary& serverValues) {
  std::shared_ptr<const FCompoundWrite> resolved = write;
  write->enumerateWrites([&](const FPathPtr& path, const FNodePtr& node, bool*) {
    FNodePtr resolvedNode = resolveDeferredValueSnapshot(node, serverValues);
    if (resolvedNode != node) resolved = resolved->addWrite(resolvedNode, *path);
  });
  return resolved;
}
