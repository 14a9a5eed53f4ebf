// FCacheLayout: the keys the disk cache stores its data under, in its two
// LevelDB databases, the records of pending writes, and how a node's
// leaves are stored and read back.
//  - server_data: "/server_cache/<path>/" per primitive leaf,
//    "/tracked_queries/<id>" per tracked query, and
//    "/tracked_query_keys/<id>/<key>" per key a query tracks.
//  - writes: a pending write's record under its id in decimal, and
//    "legacy/<id>", the mark of a write moved from the old cache (or sent
//    from it) as acknowledged while its old entry may still be there.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FNode.h"
#include "os/foundation/Value.h"

namespace cachelayout {

inline constexpr const char* kServerCachePrefix = "/server_cache/";
inline constexpr const char* kTrackedQueriesPrefix = "/tracked_queries/";
inline constexpr const char* kTrackedQueryKeysPrefix = "/tracked_query_keys/";
inline constexpr const char* kLegacyMarkPrefix = "legacy/";

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

inline std::string writeRecordKey(int64_t writeId) {
  return std::to_string(static_cast<unsigned long>(writeId));
}

inline std::string legacyMarkKey(int64_t writeId) {
  return kLegacyMarkPrefix + std::to_string(writeId);
}

inline bool isWriteRecordKey(const std::string& key) {
  return !key.empty() && key.size() <= 20 && (key == "0" || key[0] != '0') &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The write id a record (or an old entry) is kept under: its key in
// decimal.
inline std::optional<int64_t> writeIdOfKey(const std::string& key) {
  int64_t id = 0;
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, id);
  if (key.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

// The record of a pending overwrite, and of a pending merge.
inline os::Dictionary overwriteRecord(const FNodePtr& node, const FPath& path, int64_t writeId) {
  return os::Dictionary{{"id", static_cast<long long>(writeId)},
                        {"path", path.toStringWithTrailingSlash()},
                        {"o", node->valForExport(true)}};
}

inline os::Dictionary mergeRecord(const FCompoundWrite& merge, const FPath& path, int64_t writeId) {
  return os::Dictionary{{"id", static_cast<long long>(writeId)},
                        {"path", path.toStringWithTrailingSlash()},
                        {"m", merge.valForExport(true)}};
}

// Stores the leaves of `node` under `key` (which ends in "/"), as the
// exported value's leaves: a priority as ".priority", a leaf with a
// priority as ".value" beside it, each counted in `counter`. `key` is
// restored before returning; `value` is room for the leaf's text.
void storeNode(const FNode& node, std::string& key, std::string& value, APLevelDBWriteBatch& batch,
               uint64_t* counter);
// Builds the node stored under `prefix` from the iterator, which stands
// on the first key with that prefix; it ends after the last one.
FNodePtr nodeFromIterator(APLevelDBIterator& it, std::string& prefix, int depth = 0);
// The double a stored number text came back as, made an integer when it
// is one exactly (doubles outside the 64-bit range stay doubles).
os::Value fixDoubleParsing(const os::Value& value);

// A name LevelDB gives a file of its own in a database folder (and so
// opens, renames or removes by that name): CURRENT, LOCK, LOG, LOG.old, a
// MANIFEST, a numbered log, table or temporary.
bool isLevelDBName(const std::string& name);

}  // namespace cachelayout
