/*
 * Turns plain values into node trees and update dictionaries into compound writes, and derives
 * hash texts and size estimates from finished nodes. The shorter nodeFrom overloads fill in a
 * missing priority, operation name or path and end in the recursive one, which checks each value
 * before it builds a node from it. One path vector is shared by the whole recursion and serves
 * only the error messages. Hashing and estimating recurse too: a leaf's priority is itself a node
 * and goes through the same functions.
 */
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"

#include <algorithm>
#include <utility>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Error.h"
#include "os/foundation/Strings.h"

namespace {

// The deepest level still converted: a value at depth 1000 passes, one at 1001 raises. This also
// bounds the recursion of nodeFrom.
constexpr int kMaxDepth = 1000;
constexpr std::string_view kDefaultOp = "nodeFrom:priority:";
// Lives for the process, like the other shared constants: worker threads may
// still build nodes while static objects are destroyed at exit.
const os::Value& kNoPriority = *new os::Value();

// Call this only after the priority was validated, since nodeFrom alone would also accept values
// that are no priority, such as true. The priority is converted without a priority of its own, so
// the nesting ends here.
FNodePtr priorityNodeFrom(const os::Value& priority) {
  return priority.isNull() ? FEmptyNode::emptyNode() : FSnapshotUtilities::nodeFrom(priority);
}

}  // namespace

FNodePtr FSnapshotUtilities::nodeFrom(const os::Value& value) {
  return nodeFrom(value, kNoPriority, kDefaultOp);
}

FNodePtr FSnapshotUtilities::nodeFrom(const os::Value& value, const os::Value& priority) {
  return nodeFrom(value, priority, kDefaultOp);
}

FNodePtr FSnapshotUtilities::nodeFromWithValidationFrom(const os::Value& value,
                                                        std::string_view op) {
  return nodeFrom(value, kNoPriority, op);
}

FNodePtr FSnapshotUtilities::nodeFrom(const os::Value& value, const os::Value& priority,
                                      std::string_view op) {
  std::vector<std::string_view> path;
  return nodeFrom(value, priority, op, 0, path);
}

FNodePtr FSnapshotUtilities::nodeFrom(const os::Value& value, const os::Value& priority,
                                      std::string_view op, int depth,
                                      std::vector<std::string_view>& path) {
  // Comes before anything else, so even a null below the limit raises. The message shows at most
  // the first 100 keys.
  if (depth > kMaxDepth) {
    throw os::Exception("InvalidRudivozeData",
                        "(" + std::string(op) + ") Max object depth exceeded: " +
                            FValueValidation::pathDescription(path, 100) + "...");
  }
  // Null is the empty node whatever priority was passed; that priority is not looked at.
  if (value.isNull()) return FEmptyNode::emptyNode();

  FValueValidation::validateFromIsValidPriorityValue(op, priority, path);
  FNodePtr priorityNode = priorityNodeFrom(priority);

  const os::Value* leafValue = &value;
  bool explicitValue = false;
  const os::Dictionary* dictionary = value.getDictionary();
  if (dictionary) {
    // A ".priority" inside the dictionary replaces the one passed as an argument. For example
    // {".value": 5, ".priority": 2} becomes the leaf 5 with priority 2.
    auto p = dictionary->find(".priority");
    if (p != dictionary->end()) {
      FValueValidation::validateFromIsValidPriorityValue(op, p->second, path);
      priorityNode = priorityNodeFrom(p->second);
    }
    auto v = dictionary->find(".value");
    if (v != dictionary->end()) {
      // A false result means a container or an unsupported type. NaN, an infinity or a bad string
      // raises inside the check, with its own reason.
      if (!FValueValidation::validateFromIsValidLeafValue(op, v->second, path)) {
        throw os::Exception(
            "InvalidLeafValueType",
            "(" + std::string(op) +
                ") Invalid data type used with .value. Can only use NSString and NSNumber or be "
                "null. Found " +
                FValueValidation::className(v->second) + " instead.");
      }
      leafValue = &v->second;
      explicitValue = true;
    }
  }

  // A ".value" has been checked above and settles the matter: the dictionary's remaining keys are
  // not visited. Without it the value itself is tested, which makes {".sv": name} a leaf holding
  // the entire dictionary, while a plain dictionary or an array goes on to the children below.
  if (explicitValue || FValueValidation::validateFromIsValidLeafValue(op, *leafValue, path)) {
    // {".value": null} is no data, like null itself.
    if (leafValue->isNull()) return FEmptyNode::emptyNode();
    return std::make_shared<const FLeafNode>(*leafValue, std::move(priorityNode));
  }

  std::vector<std::pair<std::string, FNodePtr>> children;
  if (dictionary) {
    children.reserve(dictionary->size());
    for (const auto& [key, child] : *dictionary) {
      // The check must precede the skip below. It lets just three keys with a leading dot through
      // and raises for others, so ".foo" is an error, whereas ".priority", already read above, is
      // passed over.
      FValueValidation::validateFromValidDictionaryKey(op, key, path);
      if (!key.empty() && key[0] == '.') continue;
      path.push_back(key);
      FNodePtr node = nodeFrom(child, kNoPriority, op, depth + 1, path);
      path.pop_back();
      if (!node->isEmpty()) children.emplace_back(key, std::move(node));
    }
  } else if (const os::Array* array = value.getArray()) {
    children.reserve(array->size());
    for (size_t i = 0; i < array->size(); ++i) {
      // The key is the position in the array, not a running count of kept entries: [null, "x"]
      // gives the single child "1".
      std::string key = std::to_string(i);
      path.push_back(key);
      FNodePtr node = nodeFrom((*array)[i], kNoPriority, op, depth + 1, path);
      // The path holds a view of key, so the pop has to happen before key is moved into children.
      path.pop_back();
      if (!node->isEmpty()) children.emplace_back(std::move(key), std::move(node));
    }
  } else {
    throw os::Exception("InvalidRudivozeData",
                        "(" + std::string(op) + ") Cannot store object of type " +
                            FValueValidation::className(value) + " at " +
                            FValueValidation::pathDescription(path, 50) +
                            ". Can only store objects of type NSNumber, NSString, NSDictionary, "
                            "and NSArray.");
  }

  // Without children the priority is dropped as well: {".priority": 1} and {"a": null} both become
  // the empty node.
  if (children.empty()) return FEmptyNode::emptyNode();
  return std::make_shared<const FChildrenNode>(
      std::move(priorityNode), FChildrenMap::fromDictionary(std::move(children), FKeyCompare{}));
}

void FSnapshotUtilities::validatePriorityNode(const FNodePtr& priorityNode) {
  if (!priorityNode) {
    os::raise(os::kInvalidArgumentException, "Priority node must not be nil.");
  }
}

void FSnapshotUtilities::appendHashV2RepresentationForString(std::string_view string,
                                                             std::string& out) {
  out += '"';
  for (char c : string) {
    // Escaping the backslash along with the quote keeps the closing quote unambiguous. Going byte
    // by byte is fine for UTF-8, where neither character occurs inside a multi-byte sequence.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void FSnapshotUtilities::appendHashRepresentationForLeafNode(const FLeafNode& leaf,
                                                             std::string& out, int hashVersion) {
  // The priority goes in front of the value as "priority:", its own leaf text and ":". In version
  // 0 the leaf true with priority "hi" gives "priority:string:hi:boolean:true".
  const FNodePtr& priority = leaf.priorityNode();
  if (!priority->isEmpty()) {
    if (!priority->isLeafNode()) {
      os::raise(os::kInvalidArgumentException, "Unknown value for hashing: %s",
                leaf.description().c_str());
    }
    out += "priority:";
    appendHashRepresentationForLeafNode(static_cast<const FLeafNode&>(*priority), out, hashVersion);
    out += ':';
  }
  const os::Value& value = leaf.value();
  switch (value.type()) {
    case os::Value::Type::Boolean:
      out += *value.getBool() ? "boolean:true" : "boolean:false";
      return;
    // All three number types are hashed as a double, so the integer 1 and the double 1.0 yield the
    // same text.
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Double:
      out += "number:";
      FUtilities::appendIeee754String(value.asDouble(), out);
      return;
    case os::Value::Type::String:
      out += "string:";
      if (hashVersion == 0) {
        out += *value.getString();
      } else {
        appendHashV2RepresentationForString(*value.getString(), out);
      }
      return;
    default:
      os::raise(os::kInvalidArgumentException, "Unknown value for hashing: %s",
                leaf.description().c_str());
  }
}

int64_t FSnapshotUtilities::estimateLeafNodeSize(const FLeafNode& leaf) {
  int64_t size = 0;
  const os::Value& value = leaf.value();
  switch (value.type()) {
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Double:
      size = 8;
      break;
    case os::Value::Type::Boolean:
      size = 4;
      break;
    case os::Value::Type::String:
      // The string "abc" counts 3 + 2 = 5; with the priority 7 the total is 5 + 24 + 8 = 37.
      size = static_cast<int64_t>(os::Strings::utf16Length(*value.getString())) + 2;
      break;
    default:
      os::raise(os::kInvalidArgumentException, "Unknown leaf type: %s", leaf.description().c_str());
  }
  const FNodePtr& priority = leaf.priorityNode();
  if (!priority->isEmpty()) size += 24 + estimateSerializedNodeSize(*priority);
  return size;
}

int64_t FSnapshotUtilities::estimateSerializedNodeSize(const FNode& node) {
  if (node.isEmpty()) return 4;
  if (node.isLeafNode()) return estimateLeafNodeSize(static_cast<const FLeafNode&>(node));
  // Starts at 1 for the node itself. An entry "ab" holding true then adds 2 + 4 + 4 = 10.
  int64_t size = 1;
  // The cast relies on the two tests above: a node that is neither empty nor a leaf is taken to be
  // a children node.
  static_cast<const FChildrenNode&>(node).enumerateChildrenAndPriorityUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) {
        size += static_cast<int64_t>(os::Strings::utf16Length(key)) + 4 +
                estimateSerializedNodeSize(*child);
      });
  return size;
}

// Converts with nodeFrom, so it lives with the conversions from plain values.
FCompoundWritePtr FCompoundWrite::compoundWriteWithValueDictionary(
    const os::Dictionary& dictionary) {
  // A null value stays in the list as an empty node, unlike a null child inside nodeFrom, which is
  // dropped.
  std::vector<std::pair<std::string, FNodePtr>> nodes;
  nodes.reserve(dictionary.size());
  for (const auto& [key, value] : dictionary)
    nodes.emplace_back(key, FSnapshotUtilities::nodeFrom(value));
  return compoundWriteWithNodeDictionary(nodes);
}

std::shared_ptr<const FCompoundWrite> FSnapshotUtilities::compoundWriteFromDictionary(
    const os::Dictionary& values, std::string_view op) {
  std::shared_ptr<const FCompoundWrite> write = FCompoundWrite::emptyWrite();
  std::vector<FPathPtr> paths;
  for (const auto& [key, value] : values) {
    FValueValidation::validateFromValidUpdateDictionaryKey(op, key, value);
    FPathPtr path = FPath::pathWithString(key);
    // addWrite returns a new compound write, so its result must be kept. The path is used here
    // before the next line moves it away.
    write = write->addWrite(nodeFromWithValidationFrom(value, op), *path);
    paths.push_back(std::move(path));
  }
  // Sorting lets the loop below compare neighbours only. It depends on compare placing a path
  // directly ahead of its descendants: "a", "a/b", "c" raises at the first pair.
  std::sort(paths.begin(), paths.end(),
            [](const FPathPtr& a, const FPathPtr& b) { return a->compare(*b) < 0; });
  for (size_t i = 1; i < paths.size(); ++i) {
    if (paths[i - 1]->contains(*paths[i])) {
      os::raise("InvalidRudivozeData",
                "(%.*s) Invalid path in object. Path (%s) is an ancestor of (%s).",
                static_cast<int>(op.size()), op.data(), paths[i - 1]->toString().c_str(),
                paths[i]->toString().c_str());
    }
  }
  return write;
}
