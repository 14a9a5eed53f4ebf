/*
 * Reads and edits a JSON tree in place and derives hashes and query views from it, with plain
 * functions over os::Value. In a merge, resolveServerValues runs first, because it needs the value
 * about to be replaced, and setAt then stores a normalized copy. For reading, getAt finds a node,
 * applyQuery builds a filtered view of its children, and dataHash digests either one. Hashing and
 * queries share the comparison helpers in the unnamed namespace. Nothing here takes a lock, so
 * callers must guard the tree.
 */
#include "services/database/DatabaseTree.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "os/foundation/JSON.h"

namespace services::dbserver {

// Empty segments are skipped, so "/a//b/" and "a/b" both give {"a", "b"}, and "" or "/" gives no
// segments, which is the root.
Segments split(const std::string& path) {
  Segments out;
  size_t i = 0;
  // The bound includes path.size() so that i may sit just past a trailing slash; the next step
  // moves it beyond the end and stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const Segments& segs) {
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

// A path counts as its own prefix, and the empty prefix (the root) matches every path.
bool isPrefix(const Segments& prefix, const Segments& path) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != path[i]) return false;
  return true;
}

// Arrays become dictionaries keyed by index; nulls and empty objects vanish.
os::Value normalize(const os::Value& v) {
  if (const auto* a = v.getArray()) {
    os::Dictionary d;
    for (size_t i = 0; i < a->size(); ++i) {
      os::Value c = normalize((*a)[i]);
      // Children keep their original index when a null is dropped: [5, null, 7] becomes {"0": 5,
      // "2": 7}.
      if (!c.isNull()) d[std::to_string(i)] = std::move(c);
    }
    return d.empty() ? os::Value() : os::Value(std::move(d));
  }
  if (const auto* dict = v.getDictionary()) {
    os::Dictionary d;
    for (const auto& [k, c] : *dict) {
      os::Value n = normalize(c);
      if (!n.isNull()) d[k] = std::move(n);
    }
    return d.empty() ? os::Value() : os::Value(std::move(d));
  }
  return v;
}

// The result refers into `tree`, or to one shared null when a segment is missing, so it must not
// be used after a write that changes or removes that node.
const os::Value& getAt(const os::Value& tree, const Segments& segs, size_t from) {
  static const os::Value null;
  const os::Value* node = &tree;
  for (size_t i = from; i < segs.size(); ++i) {
    const os::Value* child = node->find(segs[i]);
    if (!child) return null;
    node = child;
  }
  return *node;
}

// Sets `value` (normalized) at the path below `node`, in place: only the
// nodes along the path change, so a write costs the same however much data
// sits beside it. A node emptied on the way vanishes; a leaf on the way
// becomes an object.
void setAt(os::Value& node, const Segments& segs, size_t i, const os::Value& value) {
  // `i` is the segment to descend into next; once all are used up, `node` itself is the target.
  if (i == segs.size()) {
    node = normalize(value);
    return;
  }
  if (!node.isDictionary()) node = os::Value(os::Dictionary{});
  os::Dictionary& d = *node.getDictionary();
  auto it = d.find(segs[i]);
  if (it == d.end()) it = d.emplace(segs[i], os::Value()).first;
  setAt(it->second, segs, i + 1, value);
  // Pruning runs as the recursion unwinds. Writing null at a/b in {"a": {"b": 1}} erases b, which
  // turns a into null, so the level above erases a as well.
  if (it->second.isNull()) d.erase(it);
  if (d.empty()) node = os::Value();
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Server values: {".sv": "timestamp"} and {".sv": {"increment": n}}.
os::Value resolveServerValues(const os::Value& v, const os::Value& existing) {
  if (const auto* d = v.getDictionary()) {
    // Only an object whose sole key is ".sv" is a marker; with further keys beside it, it is
    // walked as ordinary data.
    if (d->size() == 1 && d->begin()->first == ".sv") {
      const os::Value& sv = d->begin()->second;
      if (sv.asString() == "timestamp") return os::Value(nowMillis());
      if (const os::Value* inc = sv.find("increment"); inc && inc->isNumber()) {
        // Two integers add as integers, and any other pair of numbers as doubles: an increment of
        // 2 turns 5 into 7 and 5.5 into 7.5. Where no number exists yet, the increment itself
        // becomes the value.
        if (existing.isInteger() && inc->isInteger())
          return os::Value(existing.asInt64() + inc->asInt64());
        if (existing.isNumber()) return os::Value(existing.asDouble() + inc->asDouble());
        return *inc;
      }
      return v;
    }
    os::Dictionary out;
    for (const auto& [k, c] : *d) {
      // The old tree is walked in step with the new one, so a nested increment sees the value at
      // its own path; a missing counterpart counts as null.
      const os::Value* e = existing.find(k);
      out[k] = resolveServerValues(c, e ? *e : os::Value());
    }
    return out;
  }
  return v;
}

// A merge's children written one by one, server values resolved against
// what each replaces; answers the children as written.
os::Dictionary mergeAt(os::Value& tree, const Segments& path, const os::Dictionary& children) {
  os::Dictionary resolved;
  for (const auto& [rel, v] : children) {
    Segments child = path;
    // A merge key may itself be a path such as "a/b", so it is split before being appended.
    for (auto& s : split(rel)) child.push_back(s);
    // The value is resolved before setAt overwrites the old one, and each child sees the writes of
    // those before it.
    os::Value value = resolveServerValues(v, getAt(tree, child));
    setAt(tree, child, 0, value);
    resolved[rel] = value;
  }
  return resolved;
}

// ---- key and value order, hashing ----------------------------------------------

namespace {

// The number a key stands for if it is a 32-bit integer in canonical form: "42" and "-7" qualify,
// while "007", "-0", "-" and "2147483648" remain text.
std::optional<int64_t> intKey(const std::string& k) {
  // "-2147483648" has 11 characters, so anything longer cannot fit; the cap also keeps std::stoll
  // within its range.
  if (k.empty() || k.size() > 11) return std::nullopt;
  size_t i = k[0] == '-' ? 1 : 0;
  if (i == k.size()) return std::nullopt;
  if (k[i] == '0' && (k.size() > i + 1 || i == 1)) return std::nullopt;
  for (size_t j = i; j < k.size(); ++j)
    if (k[j] < '0' || k[j] > '9') return std::nullopt;
  int64_t v = std::stoll(k);
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

// Integer keys sort by number and come before all text keys, which sort bytewise: "2", "10", "a".
int compareKeys(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  auto ia = intKey(a), ib = intKey(b);
  if (ia && ib) {
    if (*ia != *ib) return *ia < *ib ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  if (ia) return -1;
  if (ib) return 1;
  return a < b ? -1 : 1;
}

// The order across types: null, false, true, numbers, strings, then objects. With a rank of its
// own for each boolean, compareValues needs no case for them.
int typeRank(const os::Value& v) {
  if (v.isNull()) return 0;
  if (v.isBool()) return *v.getBool() ? 2 : 1;
  if (v.isNumber()) return 3;
  if (v.isString()) return 4;
  return 5;
}

int compareValues(const os::Value& a, const os::Value& b) {
  int ra = typeRank(a), rb = typeRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 3) {
    double x = a.asDouble(), y = b.asDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (ra == 4) {
    auto x = a.asString(), y = b.asString();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Equal ranks without a case above, such as two objects, tie here; the sorts below then decide
  // by key.
  return 0;
}

std::string base64(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte that the resize cuts off.
  // A 20-byte SHA-1 digest gives 28 characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(size_t(len));
  return out;
}

std::string sha1Base64(const std::string& text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base64(d, sizeof d);
}

std::string leafText(const os::Value& v) {
  if (v.isBool()) return std::string("boolean:") + (*v.getBool() ? "true" : "false");
  if (v.isNumber()) {
    // Numbers are hashed by the bits of their double form, so integer 1 and 1.0 both give
    // "number:3ff0000000000000".
    double d = v.asDouble();
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    return std::string("number:") + hex;
  }
  return "string:" + v.asString();
}

os::Value priorityOf(const os::Value& v) {
  const os::Value* p = v.find(".priority");
  return p ? *p : os::Value();
}

}  // namespace

std::string dataHash(const os::Value& v) {
  if (v.isNull()) return "";
  os::Value priority = priorityOf(v);
  std::string prefix = priority.isNull() ? "" : "priority:" + leafText(priority) + ":";
  const auto* d = v.getDictionary();
  if (!d) return sha1Base64(leafText(v));
  // An object with ".value" is a leaf wrapped to carry a priority, so it hashes as a leaf with the
  // priority text in front.
  if (const os::Value* leaf = v.find(".value")) return sha1Base64(prefix + leafText(*leaf));
  std::vector<std::pair<std::string, const os::Value*>> kids;
  bool anyPriority = false;
  for (const auto& [k, c] : *d) {
    if (k == ".priority") continue;
    kids.emplace_back(k, &c);
    anyPriority = anyPriority || !priorityOf(c).isNull();
  }
  // Child order changes the digest, so it must be fixed: by priority if any child has one, then by
  // key.
  std::sort(kids.begin(), kids.end(), [&](const auto& a, const auto& b) {
    if (anyPriority) {
      int c = compareValues(priorityOf(*a.second), priorityOf(*b.second));
      if (c != 0) return c < 0;
    }
    return compareKeys(a.first, b.first) < 0;
  });
  std::string text = prefix;
  for (const auto& [k, c] : kids) {
    std::string h = dataHash(*c);
    // Children without data add nothing, so an empty object hashes the same as an absent one.
    if (!h.empty()) text += ":" + k + ":" + h;
  }
  return text.empty() ? "" : sha1Base64(text);
}

// Whether dataHash(v) is empty, without computing any digest.
bool hasEmptyDataHash(const os::Value& v) {
  // These cases mirror dataHash and must change together with it. The walk stops at the first leaf
  // or priority found.
  if (v.isNull()) return true;
  const auto* d = v.getDictionary();
  if (!d || v.find(".value") || !priorityOf(v).isNull()) return false;
  for (const auto& [k, c] : *d)
    if (k != ".priority" && !hasEmptyDataHash(c)) return false;
  return true;
}

// The query's view of a node: index order, bounds and limit.
os::Value applyQuery(const os::Value& node, const os::Value& q) {
  const auto* d = node.getDictionary();
  if (!d || !q.isDictionary() || q.size() == 0) return node;
  std::string index = q["i"].asString(".key");
  Segments indexPath = split(index);
  auto indexValue = [&](const std::string& key, const os::Value& child) -> os::Value {
    if (index == ".key") return os::Value(key);
    // All objects get the same empty object as index value, so under ".value" they sort after the
    // leaves and among themselves by key.
    if (index == ".value") return child.isDictionary() ? os::Value(os::Dictionary{}) : child;
    if (index == ".priority") return priorityOf(child);
    return getAt(child, indexPath);
  };
  std::vector<std::tuple<os::Value, std::string, const os::Value*>> kids;
  for (const auto& [k, c] : *d)
    if (k != ".priority") kids.emplace_back(indexValue(k, c), k, &c);
  std::sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) {
    int c = compareValues(std::get<0>(a), std::get<0>(b));
    if (c != 0) return c < 0;
    return compareKeys(std::get<1>(a), std::get<1>(b)) < 0;
  });
  std::vector<std::tuple<os::Value, std::string, const os::Value*>> kept;
  for (auto& kid : kids) {
    if (const os::Value* sp = q.find("sp")) {
      // Key bounds use compareKeys, so integer keys compare as numbers: with "sp" of "9", key "10"
      // passes.
      int c = index == ".key" ? compareKeys(std::get<1>(kid), sp->asString())
                              : compareValues(std::get<0>(kid), *sp);
      if (c < 0) continue;
      // "sn" only decides among children equal to the start value. With "sp" 3 and "sn" "b", a
      // child "a" holding 3 is dropped, but "a" holding 4 stays.
      if (c == 0 && q.find("sn") && compareKeys(std::get<1>(kid), q["sn"].asString()) < 0) continue;
    }
    if (const os::Value* ep = q.find("ep")) {
      int c = index == ".key" ? compareKeys(std::get<1>(kid), ep->asString())
                              : compareValues(std::get<0>(kid), *ep);
      if (c > 0) continue;
      if (c == 0 && q.find("en") && compareKeys(std::get<1>(kid), q["en"].asString()) > 0) continue;
    }
    kept.push_back(kid);
  }
  // The limit applies after the bounds. With five children left and a limit of 2, "r" erases the
  // first three and otherwise the last three go.
  if (const os::Value* l = q.find("l")) {
    size_t limit = size_t(l->asInt64());
    if (kept.size() > limit) {
      if (q["vf"].asString("l") == "r")
        kept.erase(kept.begin(), kept.end() - long(limit));
      else
        kept.resize(limit);
    }
  }
  os::Dictionary out;
  for (auto& kid : kept) out[std::get<1>(kid)] = *std::get<2>(kid);
  return out.empty() ? os::Value() : os::Value(std::move(out));
}

// handleListen compares these strings to tell whether two listens on a path are the same.
std::string queryOf(const os::Value& q) {
  return q.isNull() ? "{}" : os::JSON::write(q, {}, nullptr);
}

}  // namespace services::dbserver
