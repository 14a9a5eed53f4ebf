#include "Rudivoze/Database/persistence/FCacheLayout.h"

#include <algorithm>
#include <string_view>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/JSON.h"

namespace cachelayout {

namespace {

// How deep below a read path stored data is read: a node is at most 1000
// levels deep (the value conversion's limit), below a path of as many.
constexpr int kMaxStoredDepth = 2048;

std::string serializePrimitive(const os::Value& value) {
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  return os::JSON::write(value, options);
}

// The JSON text of a leaf value, written directly for the common types.
void appendPrimitive(const os::Value& value, std::string& out) {
  switch (value.type()) {
    case os::Value::Type::Boolean:
      out += *value.getBool() ? "true" : "false";
      return;
    case os::Value::Type::Integer:
      out += std::to_string(*std::get_if<int64_t>(&value.storage()));
      return;
    case os::Value::Type::Unsigned:
      out += std::to_string(*std::get_if<uint64_t>(&value.storage()));
      return;
    case os::Value::Type::String:
      os::JSON::appendQuoted(out, *value.getString());
      return;
    default:
      out += serializePrimitive(value);
  }
}

// Plain integers, booleans and strings without escapes, read directly; the
// rest goes through the JSON reader.
std::optional<os::Value> fastPrimitive(std::string_view bytes) {
  if (bytes == "true") return os::Value(true);
  if (bytes == "false") return os::Value(false);
  if (bytes.size() >= 2 && bytes.front() == '"' && bytes.back() == '"') {
    std::string_view body = bytes.substr(1, bytes.size() - 2);
    for (unsigned char c : body) {
      if (c == '\\' || c == '"' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return os::Value(std::string(body));
  }
  if (!bytes.empty() && bytes.size() < 19) {
    size_t i = bytes[0] == '-' ? 1 : 0;
    if (i == bytes.size() || (bytes[i] == '0' && bytes.size() > i + 1)) return std::nullopt;
    int64_t v = 0;
    for (; i < bytes.size(); ++i) {
      if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
      v = v * 10 + (bytes[i] - '0');
    }
    return os::Value(static_cast<long long>(bytes[0] == '-' ? -v : v));
  }
  return std::nullopt;
}

os::Value deserializePrimitive(std::string_view bytes) {
  if (std::optional<os::Value> fast = fastPrimitive(bytes)) return std::move(*fast);
  os::JSONReadOptions options;
  options.allowFragments = true;
  os::ErrorPtr error;
  os::Value value = os::JSON::parse(bytes, options, &error);
  if (error) {
    FFWarn("I-RDB076034",
           "Failed to load primitive %.*s, likely because doubles where out of range (Error: %s)",
           static_cast<int>(bytes.size()), bytes.data(), error->localizedDescription().c_str());
    return os::Value();
  }
  return fixDoubleParsing(value);
}

FNodePtr leafFromStored(const os::Value& value) {
  if (value.isNull()) return FEmptyNode::emptyNode();
  if (value.isBool() || value.isNumber() || value.isString()) {
    return std::make_shared<const FLeafNode>(value);
  }
  return FEmptyNode::emptyNode();
}

}  // namespace

os::Value fixDoubleParsing(const os::Value& value) {
  if (value.type() != os::Value::Type::Double) return value;
  const double d = *std::get_if<double>(&value.storage());
  // Only doubles inside the 64-bit range can be integers; converting others
  // would be undefined.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    const auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) == d) return os::Value(static_cast<long long>(i));
  }
  return value;
}

// Stores the leaves of `node` under `key` (which ends in "/"), as the
// exported value's leaves: a priority as ".priority", a leaf with a
// priority as ".value" beside it. `key` is restored before returning.
void storeNode(const FNode& node, std::string& key, std::string& value, APLevelDBWriteBatch& batch,
               uint64_t* counter) {
  if (node.isEmpty()) return;
  const size_t mark = key.size();
  auto put = [&](const os::Value& primitive) {
    value.clear();
    appendPrimitive(primitive, value);
    batch.setData(value, key);
    ++*counter;
  };
  const FNodePtr& priority = node.priorityRef();
  if (node.isLeafNode()) {
    const os::Value& leafValue = static_cast<const FLeafNode&>(node).value();
    if (priority->isEmpty()) {
      put(leafValue);
      return;
    }
    key += ".value/";
    put(leafValue);
    key.resize(mark);
  } else {
    static_cast<const FChildrenNode&>(node).children().enumerateKeysAndObjectsUsingBlock(
        [&](const std::string& childKey, const FNodePtr& child, bool*) {
          key += childKey;
          key += '/';
          storeNode(*child, key, value, batch, counter);
          key.resize(mark);
        });
    if (priority->isEmpty()) return;
  }
  key += ".priority/";
  put(static_cast<const FLeafNode&>(*priority).value());
  key.resize(mark);
}

// Builds the node stored under `prefix` straight from the key range (one
// forward scan); the keys of one level come in byte order and are put in
// key order once per level. A leaf key with deeper keys beside it (a cache
// of an older build, whose merges could write below a leaf) reads as the
// deeper data, as the write that made it did in memory. Data nested deeper
// than a node may be (no write stores it) is skipped.
FNodePtr nodeFromIterator(APLevelDBIterator& it, std::string& prefix, int depth) {
  if (depth > kMaxStoredDepth) {
    while (it.isValid() && startsWith(it.keyView(), prefix)) it.nextKey();
    return FEmptyNode::emptyNode();
  }
  FNodePtr leaf;
  if (it.keyView() == prefix) {
    leaf = leafFromStored(deserializePrimitive(it.valueView()));
    it.nextKey();
    if (!it.isValid() || !startsWith(it.keyView(), prefix)) return leaf;
  }
  std::vector<std::pair<std::string, FNodePtr>> children;
  FNodePtr priority = FEmptyNode::emptyNode();
  FNodePtr dotValue;
  const size_t mark = prefix.size();
  while (it.isValid() && startsWith(it.keyView(), std::string_view(prefix).substr(0, mark))) {
    std::string_view remainder = it.keyView().substr(mark);
    const size_t slash = remainder.find('/');
    if (slash == std::string_view::npos || slash == 0) {
      // A key without its closing "/" (or with an empty piece) is no leaf
      // of ours: skip it.
      it.nextKey();
      continue;
    }
    std::string piece(remainder.substr(0, slash));
    prefix += piece;
    prefix += '/';
    FNodePtr child = nodeFromIterator(it, prefix, depth + 1);
    prefix.resize(mark);
    if (piece == ".priority") {
      if (child->isLeafNode() && FValueValidation::validatePriorityValue(child->val())) {
        priority = child;
      }
    } else if (piece == ".value") {
      if (child->isLeafNode()) dotValue = child;
    } else if (!child->isEmpty() && FValueValidation::isValidKey(piece)) {
      children.emplace_back(std::move(piece), std::move(child));
    }
  }
  if (!children.empty()) {
    return std::make_shared<const FChildrenNode>(
        priority, FChildrenMap::fromDictionary(std::move(children), FKeyCompare{}));
  }
  const FNodePtr& value = dotValue ? dotValue : leaf;
  if (!value) return FEmptyNode::emptyNode();
  return priority->isEmpty() ? value : std::make_shared<const FLeafNode>(value->val(), priority);
}

namespace {

bool onlyDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isLevelDBName(const std::string& name) {
  if (name == "CURRENT" || name == "LOCK" || name == "LOG" || name == "LOG.old") return true;
  if (name.starts_with("MANIFEST-")) return onlyDigits(std::string_view(name).substr(9));
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  const std::string_view suffix = std::string_view(name).substr(dot);
  return onlyDigits(std::string_view(name).substr(0, dot)) &&
         (suffix == ".log" || suffix == ".ldb" || suffix == ".sst" || suffix == ".dbtmp");
}

}  // namespace cachelayout
