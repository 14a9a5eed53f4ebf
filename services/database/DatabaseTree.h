// The loopback database server's data model: "/"-separated paths, the JSON
// tree of a namespace changed in place, server values, the protocol's key
// and value order, data hashes and a query's view of a node. Plain
// functions over os::Value, shared by the server's endpoints; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Value.h"

namespace services::dbserver {

using Segments = std::vector<std::string>;

Segments split(const std::string& path);
std::string join(const Segments& segs);
bool isPrefix(const Segments& prefix, const Segments& path);

// Arrays become dictionaries keyed by index; nulls and empty objects vanish.
os::Value normalize(const os::Value& v);
// The node at the path (from segment `from` on), or null.
const os::Value& getAt(const os::Value& tree, const Segments& segs, size_t from = 0);
// Sets `value` (normalized) at the path below `node`, in place: only the
// nodes along the path change, so a write costs the same however much data
// sits beside it. A node emptied on the way vanishes; a leaf on the way
// becomes an object.
void setAt(os::Value& node, const Segments& segs, size_t i, const os::Value& value);

int64_t nowMillis();
// Server values: {".sv": "timestamp"} and {".sv": {"increment": n}}.
os::Value resolveServerValues(const os::Value& v, const os::Value& existing);
// A merge's children written one by one, server values resolved against
// what each replaces; answers the children as written.
os::Dictionary mergeAt(os::Value& tree, const Segments& path, const os::Dictionary& children);

// The data hash of a node, as the protocol defines it ("" for no data).
std::string dataHash(const os::Value& v);
// Whether dataHash(v) is empty, without computing any digest.
bool hasEmptyDataHash(const os::Value& v);
// The query's view of a node: index order, bounds and limit.
os::Value applyQuery(const os::Value& node, const os::Value& q);
// A query's identity: its parameters as JSON ("{}" for none).
std::string queryOf(const os::Value& q);

}  // namespace services::dbserver
