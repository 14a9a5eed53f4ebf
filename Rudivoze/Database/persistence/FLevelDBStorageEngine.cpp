#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FCacheRepair.h"
#include "Rudivoze/Database/persistence/FAcknowledgedWrites.h"
#include "Rudivoze/Database/persistence/FPendingPut.h"
#include "Rudivoze/Database/persistence/FPendingPutPriority.h"
#include "Rudivoze/Database/persistence/FPendingUpdate.h"
#include "Rudivoze/Database/persistence/FRemovalRetry.h"
#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/Strings.h"

namespace {

constexpr const char* kServerCachePrefix = "/server_cache/";
constexpr const char* kTrackedQueriesPrefix = "/tracked_queries/";
constexpr const char* kTrackedQueryKeysPrefix = "/tracked_query_keys/";
constexpr const char* kVersion = "1";
// In the writes database beside the records: "legacy/<id>" marks a write
// moved from the old cache (or sent from it) as acknowledged, while its old
// entry may still be there.
constexpr const char* kLegacyMarkPrefix = "legacy/";
// How deep below a read path stored data is read: a node is at most 1000
// levels deep (the value conversion's limit), below a path of as many.
constexpr int kMaxStoredDepth = 2048;
// The operation a stored write that fails a check is refused for.
constexpr std::string_view kRestoreOp = "restoreWrites";

std::string serverCacheKey(const FPath& path) {
  return kServerCachePrefix + path.toStringWithTrailingSlash();
}

std::string writeRecordKey(int64_t writeId) {
  return std::to_string(static_cast<unsigned long>(writeId));
}

std::string legacyMarkKey(int64_t writeId) {
  return kLegacyMarkPrefix + std::to_string(writeId);
}

std::string trackedQueryKey(uint64_t queryId) {
  return kTrackedQueriesPrefix + std::to_string(queryId);
}

std::string trackedQueryKeysPrefix(uint64_t queryId) {
  return kTrackedQueryKeysPrefix + std::to_string(queryId) + "/";
}

class Stopwatch {
 public:
  double milliseconds() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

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
  return FLevelDBStorageEngine::fixDoubleParsing(value);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

FNodePtr leafFromStored(const os::Value& value) {
  if (value.isNull()) return FEmptyNode::emptyNode();
  if (value.isBool() || value.isNumber() || value.isString()) {
    return std::make_shared<const FLeafNode>(value);
  }
  return FEmptyNode::emptyNode();
}

// Builds the node stored under `prefix` straight from the key range (one
// forward scan); the keys of one level come in byte order and are put in
// key order once per level. A leaf key with deeper keys beside it (a cache
// of an older build, whose merges could write below a leaf) reads as the
// deeper data, as the write that made it did in memory. Data nested deeper
// than a node may be (no write stores it) is skipped.
FNodePtr nodeFromIterator(APLevelDBIterator& it, std::string& prefix, int depth = 0) {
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

// The offsets at which the keys of `key`'s ancestors end: [0] the root's,
// the last `key` itself.
std::vector<size_t> ancestorKeyEnds(const std::string& key) {
  std::vector<size_t> ends;
  size_t pos = std::string_view(kServerCachePrefix).size() + 1;
  ends.push_back(pos);
  while ((pos = key.find('/', pos)) != std::string::npos) ends.push_back(++pos);
  return ends;
}

// Deletes the leaf stored under `key`: its plain form and its ".value"
// form (a leaf with a priority, whose ".priority" stays: the node that
// replaces the leaf keeps it in memory too).
void removeLeafKey(const std::string& key, APLevelDBWriteBatch& batch) {
  batch.removeKey(key);
  batch.removeKey(key + ".value/");
}

// Data is about to be stored under `key`: the leaves stored at its
// ancestors of at least `fromLength` pieces can no longer stand. A
// ".priority" written below a leaf keeps the leaf's value, moved to the
// ".value" form beside it.
void removeLeavesAbove(const std::string& key, size_t fromLength, APLevelDBWriteBatch& batch,
                       const APLevelDB& db) {
  const std::vector<size_t> ends = ancestorKeyEnds(key);
  const size_t length = ends.size() - 1;
  const bool priority = key.ends_with("/.priority/");
  for (size_t n = fromLength; n < length; ++n) {
    const std::string ancestor = key.substr(0, ends[n]);
    if (priority && n + 1 == length) {
      if (std::optional<std::string> value = db.dataForKey(ancestor)) {
        batch.removeKey(ancestor);
        batch.setData(*value, ancestor + ".value/");
      }
      continue;
    }
    removeLeafKey(ancestor, batch);
  }
}

}  // namespace

os::Value FLevelDBStorageEngine::fixDoubleParsing(const os::Value& value) {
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

std::string FLevelDBStorageEngine::rudivozeDir() {
  return os::FileManager::join(os::Container::documents(), "rudivoze");
}

bool FLevelDBStorageEngine::isUsableFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::shared_ptr<FLevelDBStorageEngine> FLevelDBStorageEngine::engineWithPath(
    const std::string& name) {
  if (!isUsableFolderName(name)) {
    FFLog("I-RDB076037", "Refusing persistence folder name '%s'; running without disk cache",
          name.c_str());
    return nullptr;
  }
  return openAt(os::FileManager::join(rudivozeDir(), name));
}

std::string FLevelDBStorageEngine::sessionFolder(const std::string& session,
                                                 const std::string& repoKey) {
  return session + "/" + repoKey;
}

std::shared_ptr<FLevelDBStorageEngine> FLevelDBStorageEngine::engineForSession(
    const std::string& session, const std::string& repoKey) {
  for (const std::string* piece : {&session, &repoKey}) {
    if (!isUsableFolderName(*piece)) {
      FFLog("I-RDB076037", "Refusing persistence folder name '%s'; running without disk cache",
            piece->c_str());
      return nullptr;
    }
  }
  const std::string basePath =
      os::FileManager::join(rudivozeDir(), sessionFolder(session, repoKey));
  // Earlier builds joined the pieces into one folder: its pending writes
  // move to the new place, once, unless that already holds a cache.
  const std::string legacyPath = os::FileManager::join(rudivozeDir(), session + "_" + repoKey);
  if (os::FileManager::isDirectory(legacyPath) && !os::FileManager::exists(basePath)) {
    os::ErrorPtr error;
    if (!os::FileManager::createDirectories(os::FileManager::join(rudivozeDir(), session),
                                            &error) ||
        !os::FileManager::move(legacyPath, basePath, &error)) {
      FFLog("I-RDB076042", "Could not move the disk cache from %s to %s: %s", legacyPath.c_str(),
            basePath.c_str(), error ? error->localizedDescription().c_str() : "unknown error");
    } else {
      FFDebug("I-RDB076043", "Moved the disk cache from %s to %s", legacyPath.c_str(),
              basePath.c_str());
    }
  }
  return openAt(basePath);
}

namespace {

// The system's reason in an error of the file manager.
std::string systemReason(const os::ErrorPtr& error) {
  if (error && error->userInfo.count(os::kPOSIXErrorCodeKey))
    return std::strerror(static_cast<int>(error->userInfo.at(os::kPOSIXErrorCodeKey).asInt64()));
  return error ? error->localizedDescription() : "unknown error";
}

}  // namespace

void FLevelDBStorageEngine::ensureDir(const std::string& path, bool markAsDoNotBackup) {
  const std::string shown = os::Strings::escapingStrayBytes(path);
  os::ErrorPtr made;
  if (!os::FileManager::createDirectories(path, &made)) {
    // The line that reports it names the folder and the system's reason.
    throw os::Exception(
        "FailedToCreatePersistenceDir",
        "Failed to create persistence directory " + shown + ": " + systemReason(made),
        {{"path", path}});
  }
  if (!markAsDoNotBackup) return;
  os::ErrorPtr error;
  if (!os::BackupExclusion::setExcludedFromBackup(path, true, &error)) {
    const std::string reason = systemReason(error);
    FFWarn("I-RDB076035", "Failed to mark rudivoze database folder as do not backup: %s",
           error ? error->localizedDescription().c_str() : "");
    // A read-only folder ends here: the line that reports it says why.
    const std::string url = "file://" + shown + (path.ends_with('/') ? "" : "/");
    throw os::Exception("Error marking as do not backup",
                        "Failed to mark folder " + url + " as do not backup: " + reason);
  }
}

std::shared_ptr<FLevelDBStorageEngine> FLevelDBStorageEngine::openAt(const std::string& basePath) {
  ensureDir(basePath, true);
  std::shared_ptr<FLevelDBStorageEngine> engine(new FLevelDBStorageEngine(basePath));
  const std::optional<std::string> unreadable = engine->runMigration();
  if (!unreadable) return nullptr;
  engine->openDatabases();
  if (!unreadable->empty() && !engine->adoptUnreadableVersion(*unreadable)) return nullptr;
  engine->openAcknowledgedWrites();
  return engine;
}

FLevelDBStorageEngine::FLevelDBStorageEngine(std::string basePath)
    : basePath_(std::move(basePath)) {}

FLevelDBStorageEngine::~FLevelDBStorageEngine() {
  close();
}

namespace {

// A version file's text that names a layout: a number without sign or
// leading zeros.
bool isVersionNumber(const std::string& text) {
  if (text.empty() || text.size() > 9 || text[0] == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isWriteRecordKey(const std::string& key) {
  return !key.empty() && key.size() <= 20 && (key == "0" || key[0] != '0') &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> FLevelDBStorageEngine::runMigration() {
  const std::string versionPath = os::FileManager::join(basePath_, "version");
  if (std::optional<os::Data> data = os::FileManager::readFile(versionPath)) {
    std::string text(data->begin(), data->end());
    if (text == kVersion) return std::string();
    if (isVersionNumber(text)) {
      // Files of a version this build does not know are left alone, pending
      // writes included; this process runs without the disk cache.
      FFLog("I-RDB076038", "Unrecognized database version: %s; running without disk cache",
            text.c_str());
      return std::nullopt;
    }
    // No version at all: what the folder holds decides, once it is open.
    return text.empty() ? std::string(" ") : text;
  }
  os::ErrorPtr error;
  if (!os::FileManager::writeAtomically(versionPath, std::string_view(kVersion), &error)) {
    FFWarn("I-RDB076001", "Failed to write version for database: %s",
           error ? error->localizedDescription().c_str() : "");
  }
  return std::string();
}

bool FLevelDBStorageEngine::adoptUnreadableVersion(const std::string& text) {
  const std::string versionPath = os::FileManager::join(basePath_, "version");
  // Today's layout: write records under decimal ids (and the marks of old
  // writes) beside server data under its three prefixes.
  std::string foreign;
  unsigned long pending = 0;
  writesDB_->enumerateKeys([&](const std::string& key, bool* stop) {
    if (isWriteRecordKey(key)) {
      ++pending;
    } else if (!startsWith(key, kLegacyMarkPrefix)) {
      foreign = "writes/" + key;
      *stop = true;
    }
  });
  if (foreign.empty()) {
    serverCacheDB_->enumerateKeys([&](const std::string& key, bool* stop) {
      if (!startsWith(key, kServerCachePrefix) && !startsWith(key, kTrackedQueriesPrefix) &&
          !startsWith(key, kTrackedQueryKeysPrefix)) {
        foreign = "server_data/" + key;
        *stop = true;
      }
    });
  }
  if (!foreign.empty()) {
    // Not ours to read or to reset: left alone for a build that knows it.
    FFLog("I-RDB076038",
          "Unrecognized database version: %s beside a key of another layout (%s); running "
          "without disk cache",
          text.c_str(), foreign.c_str());
    close();
    return false;
  }
  os::ErrorPtr error;
  if (!os::FileManager::writeAtomically(versionPath, std::string_view(kVersion), &error)) {
    FFWarn("I-RDB076038",
           "Unreadable database version '%s' beside a cache of this layout, kept %lu pending "
           "writes, could not read 0; the version could not be written again: %s",
           text.c_str(), pending, error ? error->localizedDescription().c_str() : "");
    return true;
  }
  FFWarn("I-RDB076038",
         "Unreadable database version '%s' beside a cache of this layout: wrote version %s "
         "again, kept %lu pending writes, could not read 0",
         text.c_str(), kVersion, pending);
  return true;
}

void FLevelDBStorageEngine::openDatabases() {
  serverCacheDB_ = createDB("server_data");
  writesDB_ = createDB("writes");
  closed_ = false;
  writesRepaired_ = false;
  serverDataRepaired_ = false;
  writesDamaged_ = false;
  serverDataDamaged_ = false;
}

APLevelDB::LogSink FLevelDBStorageEngine::logSink(const std::string& name) const {
  return FCacheRepair(os::FileManager::join(basePath_, name), name).sink();
}

std::shared_ptr<APLevelDB> FLevelDBStorageEngine::createDB(const std::string& name) {
  FCacheRepair repair(os::FileManager::join(basePath_, name), name);
  const bool repairFirst = repair.damageBeforeOpen();
  return openDB(repair, repairFirst);
}

namespace {

bool isCorruption(const os::ErrorPtr& error) {
  return error && error->userInfo.count(kAPLevelDBIsCorruptionKey) &&
         error->userInfo.at(kAPLevelDBIsCorruptionKey).asBool();
}

}  // namespace

std::shared_ptr<APLevelDB> FLevelDBStorageEngine::openDB(FCacheRepair& repair, bool repairFirst,
                                                         std::string seen) {
  const std::string& name = repair.name();
  const std::string& path = repair.path();
  const bool writes = name == "writes";
  bool repaired = false;
  // Why the repair's child ended without finishing, when it did.
  std::string crash;
  auto runRepair = [&] {
    repaired = true;
    std::string why;
    switch (repair.repair(&why)) {
      case FCacheRepair::Outcome::kRepaired:
        break;
      case FCacheRepair::Outcome::kFailed:
        repair.noteLoss("", "LevelDB's repair failed: " + why);
        break;
      case FCacheRepair::Outcome::kCrashed:
        crash = why;
        return;
    }
    // The damage that asked for the repair, when LevelDB named none.
    if (!repair.hasLosses() && !seen.empty()) repair.noteLoss("", seen);
  };
  if (repairFirst) runRepair();
  os::ErrorPtr error;
  std::shared_ptr<APLevelDB> db;
  while (crash.empty()) {
    db = APLevelDB::levelDBWithPath(path, &error, repair.sink());
    if (!db) {
      FFWarn("I-RDB076036", "Failed to read database persistence file '%s': %s", name.c_str(),
             error->localizedDescription().c_str());
      // Only data LevelDB calls corrupt is repaired or given up; a lock held
      // elsewhere or a lack of file handles must not touch good data.
      if (!isCorruption(error)) break;
      repair.noteLoss("", error->localizedDescription());
      if (repaired) break;
      runRepair();
      continue;
    }
    if (!repair.hasLosses()) {
      // A repair that names no loss may still have lost something.
      if (repaired && !writes) forgetCompleteness(*db);
      return db;
    }
    // What is left after the damage, counted for the line that reports it.
    unsigned long kept = 0;
    const bool whole = db->enumerateKeys([&](const std::string& key, bool*) {
      if (writes ? isWriteRecordKey(key) : startsWith(key, kServerCachePrefix)) ++kept;
    });
    if (!whole && !repaired) {
      seen = db->lastReadErrorText();
      db->close();
      db.reset();
      runRepair();
      continue;
    }
    if (!writes) forgetCompleteness(*db);
    FFWarn("I-RDB076050",
           "%s the damaged database persistence file '%s' at %s: kept %lu %s, could not read "
           "%lu damaged %s: %s",
           repaired ? "Repaired" : "Opened", name.c_str(),
           os::Strings::escapingStrayBytes(path).c_str(), kept,
           writes ? "pending writes" : "cached values",
           static_cast<unsigned long>(repair.lostCount()),
           repair.lostCount() == 1 ? "piece" : "pieces", repair.lostText().c_str());
    return db;
  }
  const std::string lost = "kept 0 " + std::string(writes ? "pending writes" : "cached values") +
                           ", could not read the database (" + std::to_string(repair.lostCount()) +
                           " damaged pieces): " + repair.lostText();
  if (!crash.empty()) {
    // What the repair left half done stays for a look, out of the way.
    const std::string aside = path + ".damaged";
    os::ErrorPtr moved;
    if (os::FileManager::exists(aside)) os::FileManager::remove(aside, &moved);
    if (os::FileManager::move(path, aside, &moved)) {
      FFWarn("I-RDB076053",
             "Moved the damaged database persistence file '%s' aside to %s (%s) and started it "
             "empty: %s",
             name.c_str(), os::Strings::escapingStrayBytes(aside).c_str(), crash.c_str(),
             lost.c_str());
    } else {
      purgeDatabase(name, crash + "; it could not be moved aside (" +
                              (moved ? moved->localizedDescription() : std::string("unknown")) +
                              "); " + lost);
    }
    if (!writes) ++serverCacheRepairs_;
  } else if (isCorruption(error)) {
    purgeDatabase(name, lost);
    if (!writes) ++serverCacheRepairs_;
  } else {
    throw os::Exception("RudivozeDatabasePersistenceFailure",
                        "Error initializing persistence: " + error->localizedDescription());
  }
  db = APLevelDB::levelDBWithPath(path, &error, logSink(name));
  if (db) return db;
  throw os::Exception("RudivozeDatabasePersistenceFailure",
                      "Error initializing persistence: " + error->localizedDescription());
}

void FLevelDBStorageEngine::forgetCompleteness(APLevelDB& db) {
  ++serverCacheRepairs_;
  // What the server sent may be lost in part: no query counts as complete,
  // and no child as known, until the server answers again.
  auto batch = db.beginWriteBatch();
  size_t changed = 0;
  db.enumerateKeysAndValuesWithPrefix(kTrackedQueriesPrefix,
                                      [&](const std::string& key, const std::string& data, bool*) {
                                        os::ErrorPtr error;
                                        os::Value record = os::JSON::parse(data, {}, &error);
                                        os::Dictionary* fields = record.getDictionary();
                                        // An unreadable record is dropped when the queries are
                                        // loaded.
                                        if (error || !fields) return;
                                        auto complete = fields->find("c");
                                        if (complete == fields->end() || !complete->second.asBool())
                                          return;
                                        complete->second = os::Value(false);
                                        batch->setData(os::JSON::write(record), key);
                                        ++changed;
                                      });
  db.enumerateKeysWithPrefix(kTrackedQueryKeysPrefix, [&](const std::string& key, bool*) {
    batch->removeKey(key);
    ++changed;
  });
  if (changed > 0 && !batch->commit()) {
    // The tracked query manager stores the same when it learns of the repair.
    FFWarn("I-RDB076054", "Failed to mark the cached queries incomplete after the repair: %s",
           db.lastErrorText().c_str());
  }
}

bool FLevelDBStorageEngine::repairStore(Store store, const std::string& readError) {
  bool& done = store == Store::kWrites ? writesRepaired_ : serverDataRepaired_;
  // Once per open: a database that reads damaged after its repair is read
  // as far as it goes.
  if (done || closed_) return false;
  done = true;
  const std::string name = store == Store::kWrites ? "writes" : "server_data";
  std::shared_ptr<APLevelDB>& db = field(store);
  if (db) db->close();
  db.reset();
  FCacheRepair repair(os::FileManager::join(basePath_, name), name);
  try {
    db = openDB(repair, true, readError);
  } catch (const std::exception& e) {
    FFWarn("I-RDB076045", "Failed to open database persistence file '%s' again: %s", name.c_str(),
           e.what());
    return false;
  }
  (store == Store::kWrites ? writesDamaged_ : serverDataDamaged_) = false;
  return true;
}

void FLevelDBStorageEngine::purgeDatabase(const std::string& name, const std::string& why) {
  const std::string path = os::FileManager::join(basePath_, name);
  const std::string shown = os::Strings::escapingStrayBytes(path);
  if (why.empty()) {
    FFWarn("I-RDB076009", "Deleting database at path %s", shown.c_str());
  } else {
    FFWarn("I-RDB076009", "Deleting database at path %s: %s", shown.c_str(), why.c_str());
  }
  if (!os::FileManager::exists(path)) return;
  os::ErrorPtr error;
  if (!os::FileManager::remove(path, &error)) {
    os::raise(os::kInternalInconsistencyException, "Failed to delete database files: %s",
              error ? error->localizedDescription().c_str() : "");
  }
}

void FLevelDBStorageEngine::purgeEverything() {
  // Nothing is owed to databases that go: close() must not try.
  unsavedRecords_.clear();
  legacyMarksOwed_.clear();
  unremovedKeys_.clear();
  close();
  purgeDatabase("server_data");
  purgeDatabase("writes");
  // No record is left for an id to stand for.
  removalsLanded();
  openDatabases();
}

std::shared_ptr<APLevelDB>& FLevelDBStorageEngine::field(Store store) {
  return store == Store::kWrites ? writesDB_ : serverCacheDB_;
}

std::shared_ptr<APLevelDB> FLevelDBStorageEngine::writable(Store store, std::string* why) {
  if (closed_) {
    *why = "the cache is closed";
    return nullptr;
  }
  std::shared_ptr<APLevelDB>& db = field(store);
  bool& damaged = store == Store::kWrites ? writesDamaged_ : serverDataDamaged_;
  if (db && !damaged) return db;
  const char* name = store == Store::kWrites ? "writes" : "server_data";
  if (db) db->close();
  db.reset();
  os::ErrorPtr error;
  db = APLevelDB::levelDBWithPath(os::FileManager::join(basePath_, name), &error, logSink(name));
  if (!db) {
    *why = error ? error->localizedDescription() : "unknown error";
    FFWarn("I-RDB076045", "Failed to open database persistence file '%s' again: %s", name,
           why->c_str());
    // Damage met since the open (a table a compaction read): repaired once,
    // as when a read meets it.
    if (!isCorruption(error) || !repairStore(store, *why) || !field(store)) return nullptr;
  }
  damaged = false;
  FFDebug("I-RDB076046", "Opened database persistence file '%s' again", name);
  if (store == Store::kWrites && hasOwedWrites()) {
    // There is room again, it seems: what earlier failures owe goes now.
    settleOwedWrites();
    if (writesDamaged_) {
      *why = db->lastErrorText();
      return nullptr;
    }
  }
  return db;
}

std::shared_ptr<APLevelDB> FLevelDBStorageEngine::readable(Store store) {
  if (closed_) return nullptr;
  if (field(store)) return field(store);
  std::string why;
  return writable(store, &why);
}

bool FLevelDBStorageEngine::commit(Store store, APLevelDB& db, APLevelDBWriteBatch& batch,
                                   std::string* why) {
  // While ids wait in the record of acknowledged writes, a batch on the
  // writes database carries their removals: it is on the disk before the
  // record is emptied.
  const bool sync = store == Store::kWrites && acknowledged_ && !acknowledged_->empty();
  return succeeded(store, db, batch.commit(sync), why);
}

bool FLevelDBStorageEngine::succeeded(Store store, APLevelDB& db, bool ok, std::string* why) {
  if (ok) return true;
  *why = db.lastErrorText();
  // LevelDB's log may now end in half a record: nothing more is written
  // through this handle.
  (store == Store::kWrites ? writesDamaged_ : serverDataDamaged_) = true;
  return false;
}

std::shared_ptr<APLevelDBWriteBatch> FLevelDBStorageEngine::writesBatch(APLevelDB& db) {
  auto batch = db.beginWriteBatch();
  for (const auto& [writeId, json] : unsavedRecords_) batch->setData(json, writeRecordKey(writeId));
  for (const std::string& key : unremovedKeys_) batch->removeKey(key);
  for (int64_t writeId : legacyMarksOwed_) batch->setData("", legacyMarkKey(writeId));
  return batch;
}

void FLevelDBStorageEngine::settleOwedWrites() {
  if (!hasOwedWrites()) return;
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kWrites, &why);
  // Opening the database again may have settled them already.
  if (!db || !hasOwedWrites()) return;
  auto batch = writesBatch(*db);
  if (!commit(Store::kWrites, *db, *batch, &why)) {
    FFWarn("I-RDB076040", "Failed to store or remove %lu user writes on disk: %s",
           static_cast<unsigned long>(owedWrites()), why.c_str());
    return;
  }
  FFDebug("I-RDB076047", "Stored or removed %lu user writes that earlier failed to",
          static_cast<unsigned long>(owedWrites()));
  owedWritesLanded();
}

void FLevelDBStorageEngine::owedWritesLanded(std::optional<int64_t> alsoMarked) {
  // Stored here now: old-cache writes among them leave the old cache.
  const std::map<int64_t, std::string> stored = std::move(unsavedRecords_);
  unsavedRecords_.clear();
  for (const auto& [writeId, json] : stored) {
    if (keptLegacy_.erase(writeId)) dropLegacyEntry(writeId);
  }
  removalsLanded();
  std::set<int64_t> marked = std::move(legacyMarksOwed_);
  legacyMarksOwed_.clear();
  if (alsoMarked) marked.insert(*alsoMarked);
  for (int64_t writeId : marked) dropLegacyEntry(writeId);
  if (!migrating_ && !legacyFolder_.empty() && legacyLeft_.empty()) finishLegacyMigration();
}

// ---- What the disk refused: the record of acknowledged writes and the retry

void FLevelDBStorageEngine::openAcknowledgedWrites() {
  // Earlier builds kept room for removals in a file of their own; the
  // record of acknowledged writes does that job now.
  const std::string oldReserve = os::FileManager::join(basePath_, "reserve");
  if (os::FileManager::exists(oldReserve)) os::FileManager::remove(oldReserve, nullptr);
  acknowledged_ = std::make_unique<FAcknowledgedWrites>(basePath_);
  std::weak_ptr<FLevelDBStorageEngine> weak = weak_from_this();
  retry_ = std::make_unique<FRemovalRetry>(os::dispatch::Queue::current(), [weak] {
    std::shared_ptr<FLevelDBStorageEngine> self = weak.lock();
    return !self || self->retryOwedWork();
  });
  if (!acknowledged_->open()) {
    // Made by the retry once the disk has room for it.
    retry_->start();
    return;
  }
  if (acknowledged_->empty()) return;
  // Acknowledged before the last run ended, while the disk refused their
  // removal: never sent, removed now when the disk takes it.
  const std::vector<int64_t> ids(acknowledged_->ids().begin(), acknowledged_->ids().end());
  for (int64_t writeId : ids) unremovedKeys_.insert(writeRecordKey(writeId));
  settleOwedWrites();
  const std::string listed = FAcknowledgedWrites::describe(ids);
  if (acknowledged_->empty()) {
    FFWarn("I-RDB076064",
           "Removed %lu acknowledged writes (%s) that the disk refused to remove before the last "
           "run ended; none of them is sent again",
           static_cast<unsigned long>(ids.size()), listed.c_str());
    return;
  }
  FFWarn("I-RDB076064",
         "%lu acknowledged writes (%s) are still on disk: the disk refuses their removal; they "
         "are not sent, and are removed once it takes them",
         static_cast<unsigned long>(ids.size()), listed.c_str());
  retry_->start();
}

bool FLevelDBStorageEngine::removalRefused(const std::vector<int64_t>& writeIds,
                                           const std::string& why) {
  const bool first = !acknowledged_ || acknowledged_->empty();
  const std::vector<int64_t> unrecorded =
      acknowledged_ ? acknowledged_->record(writeIds) : writeIds;
  if (!unrecorded.empty()) {
    std::string reason = "it could not be made";
    if (acknowledged_ && acknowledged_->isOpen()) {
      reason = acknowledged_->ids().size() >= FAcknowledgedWrites::kCapacity
                   ? "it is full, at " + std::to_string(FAcknowledgedWrites::kCapacity) + " ids"
                   : "it could not be written";
    }
    FFWarn("I-RDB076061",
           "Could not keep the acknowledged writes %s in the record of acknowledged writes %s "
           "(%s): they may be sent again after a restart unless the disk takes their removal "
           "first (%s)",
           FAcknowledgedWrites::describe(unrecorded).c_str(),
           acknowledged_ ? os::Strings::escapingStrayBytes(acknowledged_->path()).c_str() : "",
           reason.c_str(), why.c_str());
  } else if (first && acknowledged_ && !acknowledged_->empty()) {
    FFWarn("I-RDB076060",
           "The disk refused to remove acknowledged writes (%s): their ids are kept in %s, so "
           "that they are never sent again, until the disk takes the removals",
           why.c_str(), os::Strings::escapingStrayBytes(acknowledged_->path()).c_str());
  }
  if (retry_) retry_->start();
  return unrecorded.empty();
}

void FLevelDBStorageEngine::removalsLanded() {
  unremovedKeys_.clear();
  if (acknowledged_ && !acknowledged_->empty()) acknowledged_->clear();
}

bool FLevelDBStorageEngine::retryOwedWork() {
  if (closed_ || !acknowledged_) return true;
  if (!acknowledged_->isOpen() &&
      freeBytes() > 2 * FAcknowledgedWrites::kFileBytes) {
    acknowledged_->open();
  }
  if (hasOwedWrites()) {
    // What the disk refused is tried again once it has more room than
    // when it last failed.
    const uint64_t room = freeBytes();
    if (room > freeAtFailedRetry_) {
      settleOwedWrites();
      freeAtFailedRetry_ = hasOwedWrites() ? freeBytes() : 0;
    }
    if (hasOwedWrites()) return false;
  }
  return acknowledged_->isOpen();
}

uint64_t FLevelDBStorageEngine::freeBytes() const {
  struct statvfs fs {};
  if (::statvfs(basePath_.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

int64_t FLevelDBStorageEngine::lowestUnusedWriteId() {
  if (!acknowledged_ || acknowledged_->empty()) return 0;
  return *acknowledged_->ids().rbegin() + 1;
}

std::string FLevelDBStorageEngine::legacyFolder(const std::string& host, const std::string& ns) {
  return rudivozeDir() + "/1/" + host + "_" + ns + "/v1";
}

namespace {

// The write id an old entry was kept under: its key in decimal.
std::optional<int64_t> legacyWriteId(const std::string& key) {
  int64_t id = 0;
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, id);
  if (key.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

os::Dictionary overwriteRecord(const FNodePtr& node, const FPath& path, int64_t writeId) {
  return os::Dictionary{{"id", static_cast<long long>(writeId)},
                        {"path", path.toStringWithTrailingSlash()},
                        {"o", node->valForExport(true)}};
}

os::Dictionary mergeRecord(const FCompoundWrite& merge, const FPath& path, int64_t writeId) {
  return os::Dictionary{{"id", static_cast<long long>(writeId)},
                        {"path", path.toStringWithTrailingSlash()},
                        {"m", merge.valForExport(true)}};
}

// An old entry as a pending write of this cache: the write and its record.
struct LegacyWrite {
  FWriteRecordPtr write;
  os::Dictionary record;
};

std::optional<LegacyWrite> legacyWriteFrom(const std::string& value, int64_t writeId) {
  const std::set<std::string> allowed{FPendingPut::kClassName, FPendingPutPriority::kClassName,
                                      FPendingUpdate::kClassName};
  std::optional<os::ArchiveNode> root = os::KeyedUnarchiver::unarchivedObject(
      os::Data(value.begin(), value.end()), "root", allowed);
  if (!root) return std::nullopt;
  // Stored data that no longer makes a valid node is reported like an
  // unknown record instead of stopping the start.
  try {
    auto overwrite = [&](const FNodePtr& node, FPathPtr path) {
      return LegacyWrite{std::make_shared<const FWriteRecord>(path, node, writeId, true),
                         overwriteRecord(node, *path, writeId)};
    };
    if (auto put = FPendingPut::fromArchiveNode(*root)) {
      return overwrite(FSnapshotUtilities::nodeFrom(put->data(), put->priority()), put->path());
    }
    if (auto priority = FPendingPutPriority::fromArchiveNode(*root)) {
      // Only a value a priority may hold is written as one.
      if (!FValueValidation::validatePriorityValue(priority->priority())) return std::nullopt;
      return overwrite(FSnapshotUtilities::nodeFrom(priority->priority()),
                       priority->path()->childFromString(".priority"));
    }
    if (auto update = FPendingUpdate::fromArchiveNode(*root)) {
      const os::Dictionary* data = update->data().getDictionary();
      if (!data) return std::nullopt;
      FCompoundWritePtr merge = FCompoundWrite::compoundWriteWithValueDictionary(*data);
      return LegacyWrite{std::make_shared<const FWriteRecord>(update->path(), merge, writeId),
                         mergeRecord(*merge, *update->path(), writeId)};
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

void FLevelDBStorageEngine::runLegacyMigration(const std::string& host, const std::string& ns,
                                               const LegacyWriteStored& writeStored) {
  const std::string folder = legacyFolder(host, ns);
  if (!os::FileManager::isDirectory(folder)) {
    removeLegacyMarks();
    return;
  }
  FFWarn("I-RDB076002", "Legacy database found, migrating...");
  os::ErrorPtr error;
  std::shared_ptr<APLevelDB> legacy =
      APLevelDB::levelDBWithPath(os::FileManager::join(folder, "outstanding_puts"), &error);
  if (!legacy) {
    FFWarn("I-RDB076008", "Failed to migrate old database: %s",
           error ? error->localizedDescription().c_str() : "");
    return;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  legacy->enumerateKeysAndValues([&](const std::string& key, const std::string& value, bool*) {
    entries.emplace_back(key, value);
  });
  legacyFolder_ = folder;
  legacyDB_ = legacy;
  migrating_ = true;
  unsigned long migrated = 0;
  unsigned long unstored = 0;
  // Once this cache refuses a write, the rest waits in the old one too.
  bool storing = true;
  std::string why;
  for (const auto& [key, value] : entries) {
    const std::optional<int64_t> writeId = legacyWriteId(key);
    std::optional<LegacyWrite> write;
    if (writeId) write = legacyWriteFrom(value, *writeId);
    if (!write) {
      FFWarn("I-RDB076003", "Failed to migrate legacy write, meh!");
      continue;
    }
    const int64_t id = *writeId;
    legacyLeft_[id] = key;
    std::shared_ptr<APLevelDB> writes = readable(Store::kWrites);
    const bool recorded = acknowledged_ && acknowledged_->ids().count(id) > 0;
    if (recorded || (writes && writes->dataForKey(legacyMarkKey(id)))) {
      // Sent from the old cache by an earlier start and acknowledged. A
      // mark stands for it once the record of acknowledged writes is
      // emptied.
      if (recorded) legacyMarksOwed_.insert(id);
      dropLegacyEntry(id);
      continue;
    }
    os::ErrorPtr jsonError;
    const std::string json = os::JSON::write(os::Value(write->record), {}, &jsonError);
    if (std::optional<std::string> held =
            writes ? writes->dataForKey(writeRecordKey(id)) : std::nullopt) {
      if (!jsonError && *held == json) {
        // Stored by a migration that stopped before its old entry went.
        ++migrated;
      } else {
        // The id went to a write made after this one: the old write must
        // neither replace it nor reach the server after it.
        FFWarn("I-RDB076044",
               "Not migrating legacy write %ld: the cache holds a newer write under its id",
               static_cast<long>(id));
      }
      dropLegacyEntry(id);
      continue;
    }
    bool stored = false;
    if (jsonError) {
      why = jsonError->localizedDescription();
    } else if (!storing) {
      why = "a write before it could not be stored";
    } else {
      stored = storing = storeWriteRecord(json, id, &why);
    }
    if (stored) {
      ++migrated;
      if (writeStored) writeStored(id);
      // Once stored here the old entry goes, so that a migration stopped
      // halfway never brings a write back after it was sent.
      dropLegacyEntry(id);
      continue;
    }
    FFWarn("I-RDB076039", "Failed to save user write %ld on disk: %s", static_cast<long>(id),
           why.c_str());
    ++unstored;
    keptLegacy_[id] = write->write;
    if (!jsonError) unsavedRecords_[id] = json;
  }
  migrating_ = false;
  FFWarn("I-RDB076004", "Migrated %lu writes", migrated);
  if (unstored > 0) {
    FFWarn("I-RDB076008",
           "Failed to migrate old database: %lu writes could not be stored; they are sent from "
           "the old database until stored here or acknowledged",
           unstored);
  }
  if (legacyLeft_.empty()) finishLegacyMigration();
}

void FLevelDBStorageEngine::dropLegacyEntry(int64_t writeId) {
  auto it = legacyLeft_.find(writeId);
  if (it == legacyLeft_.end() || !legacyDB_) return;
  if (!legacyDB_->removeKey(it->second)) {
    // The mark in the writes database stands for it until a later start.
    FFWarn("I-RDB076048", "Failed to remove legacy write %ld from the old database: %s",
           static_cast<long>(writeId), legacyDB_->lastErrorText().c_str());
    return;
  }
  legacyLeft_.erase(it);
  keptLegacy_.erase(writeId);
}

void FLevelDBStorageEngine::finishLegacyMigration() {
  if (legacyDB_) legacyDB_->close();
  legacyDB_.reset();
  if (legacyFolder_.empty()) return;
  const std::string folder = std::move(legacyFolder_);
  legacyFolder_.clear();
  FFWarn("I-RDB076005", "Deleting legacy database...");
  os::ErrorPtr error;
  if (!os::FileManager::remove(folder, &error)) {
    FFWarn("I-RDB076006", "Failed to delete legacy database: %s",
           error ? error->localizedDescription().c_str() : "");
    return;
  }
  FFWarn("I-RDB076007", "Finished migrating legacy database.");
  // No old entry is left for a mark to stand for.
  legacyLeft_.clear();
  keptLegacy_.clear();
  legacyMarksOwed_.clear();
  removeLegacyMarks();
}

void FLevelDBStorageEngine::removeLegacyMarks() {
  std::shared_ptr<APLevelDB> db = readable(Store::kWrites);
  if (!db) return;
  std::vector<std::string> marks;
  db->enumerateKeysWithPrefix(kLegacyMarkPrefix,
                              [&](const std::string& key, bool*) { marks.push_back(key); });
  if (marks.empty()) return;
  std::string why;
  db = writable(Store::kWrites, &why);
  if (!db) return;
  auto batch = db->beginWriteBatch();
  for (const std::string& key : marks) batch->removeKey(key);
  // Left for a later start when the disk refuses: they harm nothing.
  if (!commit(Store::kWrites, *db, *batch, &why))
    FFDebug("I-RDB076049", "Failed to remove the marks of legacy writes: %s", why.c_str());
}

void FLevelDBStorageEngine::close() {
  if (!closed_) {
    settleOwedWrites();
    if (hasOwedWrites()) {
      const size_t kept = acknowledged_ ? acknowledged_->ids().size() : 0;
      FFWarn("I-RDB076065",
             "Closing the disk cache %s with work the disk refused: %lu acknowledged writes not "
             "removed (%lu of them kept in %s, not to be sent again), %lu pending writes not "
             "stored (sent only while this process lives)",
             os::Strings::escapingStrayBytes(basePath_).c_str(),
             static_cast<unsigned long>(unremovedKeys_.size()), static_cast<unsigned long>(kept),
             acknowledged_ ? os::Strings::escapingStrayBytes(acknowledged_->path()).c_str()
                           : "no record",
             static_cast<unsigned long>(unsavedRecords_.size()));
    }
  }
  closed_ = true;
  if (retry_) retry_->stop();
  if (legacyDB_) legacyDB_->close();
  legacyDB_.reset();
  if (serverCacheDB_) serverCacheDB_->close();
  serverCacheDB_.reset();
  if (writesDB_) writesDB_->close();
  writesDB_.reset();
}

bool FLevelDBStorageEngine::storeWriteRecord(const std::string& json, int64_t writeId,
                                             std::string* why) {
  std::shared_ptr<APLevelDB> db = writable(Store::kWrites, why);
  if (!db) return false;
  // Nothing owed: one put, as LevelDB makes it.
  if (!hasOwedWrites())
    return succeeded(Store::kWrites, *db, db->setData(json, writeRecordKey(writeId)), why);
  auto batch = writesBatch(*db);
  batch->setData(json, writeRecordKey(writeId));
  if (!commit(Store::kWrites, *db, *batch, why)) return false;
  owedWritesLanded();
  return true;
}

bool FLevelDBStorageEngine::saveUserWrite(const os::Value& record, int64_t writeId) {
  os::ErrorPtr error;
  std::string json = os::JSON::write(record, {}, &error);
  std::string why;
  if (error) {
    why = error->localizedDescription();
  } else if (storeWriteRecord(json, writeId, &why)) {
    return true;
  } else {
    // Stored with the next write the disk takes, unless removed first.
    unsavedRecords_[writeId] = std::move(json);
  }
  FFWarn("I-RDB076039", "Failed to save user write %ld on disk: %s", static_cast<long>(writeId),
         why.c_str());
  return false;
}

bool FLevelDBStorageEngine::saveUserOverwrite(const FNodePtr& node, const FPath& path,
                                              int64_t writeId) {
  return saveUserWrite(overwriteRecord(node, path, writeId), writeId);
}

bool FLevelDBStorageEngine::saveUserMerge(const FCompoundWrite& merge, const FPath& path,
                                          int64_t writeId) {
  return saveUserWrite(mergeRecord(merge, path, writeId), writeId);
}

bool FLevelDBStorageEngine::removeUserWrite(int64_t writeId) {
  // Acknowledged or reverted: no pending write any more, whatever the disk
  // says, and never to be stored.
  keptLegacy_.erase(writeId);
  unsavedRecords_.erase(writeId);
  const bool fromLegacy = legacyLeft_.count(writeId) > 0;
  std::string why;
  if (std::shared_ptr<APLevelDB> db = writable(Store::kWrites, &why)) {
    if (!fromLegacy && !hasOwedWrites()) {
      if (succeeded(Store::kWrites, *db, db->removeKey(writeRecordKey(writeId)), &why))
        return true;
    } else {
      auto batch = writesBatch(*db);
      batch->removeKey(writeRecordKey(writeId));
      if (fromLegacy) batch->setData("", legacyMarkKey(writeId));
      if (commit(Store::kWrites, *db, *batch, &why)) {
        owedWritesLanded(fromLegacy ? std::optional<int64_t>(writeId) : std::nullopt);
        return true;
      }
    }
  }
  unremovedKeys_.insert(writeRecordKey(writeId));
  if (fromLegacy) legacyMarksOwed_.insert(writeId);
  FFWarn("I-RDB076040", "Failed to remove user write %ld on disk: %s", static_cast<long>(writeId),
         why.c_str());
  return removalRefused({writeId}, why);
}

bool FLevelDBStorageEngine::removeAllUserWrites() {
  Stopwatch watch;
  keptLegacy_.clear();
  unsavedRecords_.clear();
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kWrites, &why);
  std::vector<std::string> keys;
  // Read even when the disk refuses writes: the ids of what stays are kept.
  if (std::shared_ptr<APLevelDB> read = db ? db : readable(Store::kWrites)) {
    read->enumerateKeys([&](const std::string& key, bool*) {
      if (!startsWith(key, kLegacyMarkPrefix)) keys.push_back(key);
    });
  }
  if (db) {
    auto batch = writesBatch(*db);
    for (const std::string& key : keys) batch->removeKey(key);
    for (const auto& [writeId, key] : legacyLeft_) batch->setData("", legacyMarkKey(writeId));
    if (commit(Store::kWrites, *db, *batch, &why)) {
      // Every old entry is answered (each has its mark now): the old cache
      // goes.
      removalsLanded();
      legacyMarksOwed_.clear();
      if (!legacyFolder_.empty()) finishLegacyMigration();
      FFDebug("I-RDB076011", "Removed %lu writes in %fms", static_cast<unsigned long>(keys.size()),
              watch.milliseconds());
      return true;
    }
  }
  unremovedKeys_.insert(keys.begin(), keys.end());
  std::vector<int64_t> ids;
  for (const std::string& key : keys) {
    if (std::optional<int64_t> id = legacyWriteId(key)) ids.push_back(*id);
  }
  for (const auto& [writeId, key] : legacyLeft_) {
    legacyMarksOwed_.insert(writeId);
    ids.push_back(writeId);
  }
  FFWarn("I-RDB076010", "Failed to remove all users writes on disk: %s", why.c_str());
  return removalRefused(ids, why);
}

std::vector<FWriteRecordPtr> FLevelDBStorageEngine::userWrites() {
  std::vector<FWriteRecordPtr> writes;
  std::shared_ptr<APLevelDB> db = readable(Store::kWrites);
  if (!db) return writes;
  Stopwatch watch;
  std::vector<std::string> unreadable;
  const bool whole = db->enumerateKeysAndValues([&](const std::string& key, const std::string& data,
                                                    bool*) {
    if (startsWith(key, kLegacyMarkPrefix) || unremovedKeys_.count(key)) return;
    os::ErrorPtr error;
    os::Value record = os::JSON::parse(data, {}, &error);
    try {
      if (error) os::raise("UnreadableWrite", "%s", error->localizedDescription().c_str());
      const os::Value* id = record.find("id");
      const os::Value* path = record.find("path");
      if (!id || !id->isNumber() || !path || !path->isString()) {
        os::raise("UnreadableWrite", "missing id or path");
      }
      // A record stands under its own id: removing it by its id must find it.
      if (writeRecordKey(id->asInt64()) != key) os::raise("UnreadableWrite", "id is not its key");
      FPathPtr writePath = FPath::pathWithString(*path->getString());
      // Only what the database's interface takes is replayed: keys it
      // allows, ".priority" only last and holding a priority.
      if (const os::Value* merge = record.find("m")) {
        if (!merge->isDictionary()) os::raise("UnreadableWrite", "merge is not an object");
        for (size_t i = 0; i < writePath->length(); ++i) {
          if (!FValueValidation::isValidKey(writePath->pieceAt(i)))
            os::raise("UnreadableWrite", "a merge at a path that takes none");
        }
        for (const auto& [relative, value] : *merge->getDictionary())
          FValueValidation::validateFromValidUpdateDictionaryKey(kRestoreOp, relative, value);
        writes.push_back(std::make_shared<const FWriteRecord>(
            writePath, FCompoundWrite::compoundWriteWithValueDictionary(*merge->getDictionary()),
            id->asInt64()));
      } else if (const os::Value* overwrite = record.find("o")) {
        FValueValidation::validateFromValidUpdateDictionaryKey(kRestoreOp, *path->getString(),
                                                               *overwrite);
        writes.push_back(std::make_shared<const FWriteRecord>(
            writePath, FSnapshotUtilities::nodeFrom(*overwrite), id->asInt64(), true));
      } else {
        os::raise("UnreadableWrite", "neither overwrite nor merge");
      }
    } catch (const std::exception& e) {
      // A record that cannot be read cannot be replayed; dropping it lets
      // the others load instead of failing every start.
      FFWarn("I-RDB076012",
             "Failed to deserialize write (%s), likely because of out of range doubles (Error: %s)",
             data.c_str(), e.what());
      FFWarn("I-RDB076013", "Removing failed write with key %s", key.c_str());
      unreadable.push_back(key);
    }
  });
  if (!whole) {
    // The walk ended on a damaged part: what LevelDB's repair keeps is read
    // again (the walk stops at the damage, the repair reads past it).
    const std::string readError = db->lastReadErrorText();
    db.reset();
    if (repairStore(Store::kWrites, readError)) return userWrites();
    FFWarn("I-RDB076050", "Could not read all pending writes on disk: %s; read %lu of them",
           readError.c_str(), static_cast<unsigned long>(writes.size()));
    db = readable(Store::kWrites);
  }
  for (const std::string& key : unreadable) {
    std::string why;
    std::shared_ptr<APLevelDB> w = writable(Store::kWrites, &why);
    if (w) {
      auto batch = w->beginWriteBatch();
      batch->removeKey(key);
      if (commit(Store::kWrites, *w, *batch, &why)) continue;
    }
    FFWarn("I-RDB076013", "Failed to remove failed write with key %s: %s", key.c_str(),
           why.c_str());
  }
  // Writes the old cache still holds: under their ids, in order with these.
  for (const auto& [writeId, write] : keptLegacy_) writes.push_back(write);
  std::stable_sort(writes.begin(), writes.end(),
                   [](const FWriteRecordPtr& a, const FWriteRecordPtr& b) {
                     return a->writeId() < b->writeId();
                   });
  writes.erase(std::unique(writes.begin(), writes.end(),
                           [](const FWriteRecordPtr& a, const FWriteRecordPtr& b) {
                             return a->writeId() == b->writeId();
                           }),
               writes.end());
  FFDebug("I-RDB076014", "Loaded %lu writes in %fms", static_cast<unsigned long>(writes.size()),
          watch.milliseconds());
  return writes;
}

FNodePtr FLevelDBStorageEngine::internalNodeForPath(const FPath& path) {
  std::shared_ptr<APLevelDB> db = readable(Store::kServerData);
  if (!db) return FEmptyNode::emptyNode();
  std::string prefix = serverCacheKey(path);
  std::unique_ptr<APLevelDBIterator> it = APLevelDBIterator::iteratorWithLevelDB(db);
  if (!it) return FEmptyNode::emptyNode();
  it->seekToKey(prefix);
  FNodePtr node = FEmptyNode::emptyNode();
  if (it->isValid() && startsWith(it->keyView(), prefix)) node = nodeFromIterator(*it, prefix);
  const std::string readError = it->errorText();
  if (readError.empty()) return node;
  // A damaged part of the server cache: repaired once and read again.
  it.reset();
  db.reset();
  if (repairStore(Store::kServerData, readError)) return internalNodeForPath(path);
  return node;
}

FNodePtr FLevelDBStorageEngine::serverCacheAtPath(const FPath& path) {
  Stopwatch watch;
  FNodePtr node = internalNodeForPath(path);
  FFDebug("I-RDB076015", "Loaded node with %d children at %s in %fms", node->numChildren(),
          path.toString().c_str(), watch.milliseconds());
  return node;
}

FNodePtr FLevelDBStorageEngine::serverCacheForKeys(const std::set<std::string>& keys,
                                                   const FPath& path) {
  Stopwatch watch;
  FNodePtr node = FEmptyNode::emptyNode();
  for (const std::string& key : keys) {
    // Keys come from the disk: only those a node may have are read.
    if (!FValueValidation::isValidKey(key)) continue;
    FNodePtr child = internalNodeForPath(*path.childFromString(key));
    node = node->updateImmediateChild(key, child);
  }
  FFDebug("I-RDB076016", "Loaded node with %d children for %lu keys at %s in %fms",
          node->numChildren(), static_cast<unsigned long>(keys.size()), path.toString().c_str(),
          watch.milliseconds());
  return node;
}

void FLevelDBStorageEngine::saveNodeInternal(const FNodePtr& node, const FPath& path,
                                             APLevelDBWriteBatch& batch, uint64_t* counter) {
  std::string key = serverCacheKey(path);
  std::string value;
  storeNode(*node, key, value, batch, counter);
}

void FLevelDBStorageEngine::removeAllLeafNodesOnPath(const FPath& path,
                                                     APLevelDBWriteBatch& batch, APLevelDB& db) {
  const std::string key = serverCacheKey(path);
  removeLeafKey(key, batch);
  removeLeavesAbove(key, 0, batch, db);
}

void FLevelDBStorageEngine::removeAllWithPrefix(const std::string& prefix,
                                                APLevelDBWriteBatch& batch, APLevelDB& db) {
  db.enumerateKeysWithPrefix(prefix, [&](const std::string& key, bool*) { batch.removeKey(key); });
}

bool FLevelDBStorageEngine::updateServerCache(const FNodePtr& node, const FPath& path, bool merge) {
  Stopwatch watch;
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kServerData, &why);
  uint64_t counter = 0;
  if (db) {
    auto batch = db->beginWriteBatch();
    removeAllLeafNodesOnPath(path, *batch, *db);
    if (!merge) {
      removeAllWithPrefix(serverCacheKey(path), *batch, *db);
      saveNodeInternal(node, path, *batch, &counter);
    } else {
      node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
        FPathPtr childPath = path.childFromString(key);
        removeAllWithPrefix(serverCacheKey(*childPath), *batch, *db);
        saveNodeInternal(child, *childPath, *batch, &counter);
      });
    }
    if (commit(Store::kServerData, *db, *batch, &why)) {
      FFDebug("I-RDB076018", "Saved %lu leaf nodes for overwrite in %fms",
              static_cast<unsigned long>(counter), watch.milliseconds());
      settleOwedWrites();
      return true;
    }
  }
  FFWarn("I-RDB076017", "Failed to update server cache on disk: %s", why.c_str());
  return false;
}

bool FLevelDBStorageEngine::updateServerCacheWithMerge(const FCompoundWrite& merge,
                                                       const FPath& path) {
  Stopwatch watch;
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kServerData, &why);
  uint64_t counter = 0;
  if (db) {
    auto batch = db->beginWriteBatch();
    // A leaf at the merge's path gives way to children written below it; a
    // priority written alone keeps its value.
    bool childWrites = false;
    merge.enumerateWrites([&](const FPathPtr& relative, const FNodePtr&, bool*) {
      const std::string* front = relative->getFront();
      if (!front || *front != ".priority" || relative->length() > 1) childWrites = true;
    });
    const std::string pathKey = serverCacheKey(path);
    if (childWrites) {
      removeAllLeafNodesOnPath(path, *batch, *db);
    } else {
      removeLeavesAbove(pathKey + ".priority/", 0, *batch, *db);
    }
    const size_t below = path.length() + 1;
    merge.enumerateWrites([&](const FPathPtr& relative, const FNodePtr& node, bool*) {
      FPathPtr writePath = path.child(*relative);
      const std::string key = serverCacheKey(*writePath);
      // A leaf between the merge's path and this write gives way to it.
      removeLeavesAbove(key, below, *batch, *db);
      removeAllWithPrefix(key, *batch, *db);
      saveNodeInternal(node, *writePath, *batch, &counter);
    });
    if (commit(Store::kServerData, *db, *batch, &why)) {
      FFDebug("I-RDB076020", "Saved %lu leaf nodes for merge in %fms",
              static_cast<unsigned long>(counter), watch.milliseconds());
      settleOwedWrites();
      return true;
    }
  }
  FFWarn("I-RDB076019", "Failed to update server cache on disk: %s", why.c_str());
  return false;
}

uint64_t FLevelDBStorageEngine::serverCacheEstimatedSizeInBytes() {
  std::shared_ptr<APLevelDB> db = readable(Store::kServerData);
  if (!db) return 0;
  return db->exactSizeFrom(kServerCachePrefix, "/server_cache~");
}

bool FLevelDBStorageEngine::pruneCache(const FPruneForest& forest, const FPath& path) {
  Stopwatch watch;
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kServerData, &why);
  uint64_t pruned = 0, kept = 0;
  if (db) {
    auto batch = db->beginWriteBatch();
    const std::string prefix = serverCacheKey(path);
    db->enumerateKeysWithPrefix(prefix, [&](const std::string& key, bool*) {
      FPath relative(std::string_view(key).substr(prefix.size()));
      if (forest.shouldPruneUnkeptDescendantsAtPath(relative)) {
        batch->removeKey(key);
        ++pruned;
      } else {
        ++kept;
      }
    });
    if (commit(Store::kServerData, *db, *batch, &why)) {
      FFDebug("I-RDB076022", "Pruned %lu paths, kept %lu paths in %fms",
              static_cast<unsigned long>(pruned), static_cast<unsigned long>(kept),
              watch.milliseconds());
      return true;
    }
  }
  FFWarn("I-RDB076021", "Failed to prune cache on disk: %s", why.c_str());
  return false;
}

std::vector<FTrackedQueryPtr> FLevelDBStorageEngine::loadTrackedQueries() {
  std::vector<FTrackedQueryPtr> queries;
  std::shared_ptr<APLevelDB> db = readable(Store::kServerData);
  if (!db) return queries;
  Stopwatch watch;
  std::vector<std::pair<std::string, std::optional<uint64_t>>> unreadable;
  const bool whole = db->enumerateKeysAndValuesWithPrefix(
      kTrackedQueriesPrefix, [&](const std::string& key, const std::string& data, bool*) {
        os::ErrorPtr error;
        os::Value record = os::JSON::parse(data, {}, &error);
        std::optional<uint64_t> id;
        try {
          if (error)
            os::raise("UnreadableTrackedQuery", "%s", error->localizedDescription().c_str());
          const os::Value* idValue = record.find("id");
          const os::Value* path = record.find("path");
          if (!idValue || !idValue->isNumber() || !path || !path->isString()) {
            os::raise("UnreadableTrackedQuery", "missing id or path");
          }
          id = idValue->asUInt64();
          FQueryParamsPtr params = FQueryParams::fromQueryObject(record["p"]);
          auto query =
              std::make_shared<const FQuerySpec>(FPath::pathWithString(*path->getString()), params);
          queries.push_back(std::make_shared<const FTrackedQuery>(
              *id, query, record["lu"].asDouble(), record["a"].asBool(), record["c"].asBool()));
        } catch (const std::exception& e) {
          FFWarn("I-RDB076023",
                 "Failed to deserialize tracked query (%s), likely because of out of range doubles "
                 "(Error: %s)",
                 data.c_str(), e.what());
          FFWarn("I-RDB076024", "Removing failed tracked query with key %s", key.c_str());
          unreadable.emplace_back(key, id);
        }
      });
  if (!whole) {
    const std::string readError = db->lastReadErrorText();
    db.reset();
    if (repairStore(Store::kServerData, readError)) return loadTrackedQueries();
  }
  for (const auto& [key, id] : unreadable) {
    if (id) {
      removeTrackedQuery(*id);
      continue;
    }
    std::string why;
    std::shared_ptr<APLevelDB> w = writable(Store::kServerData, &why);
    if (w) {
      auto batch = w->beginWriteBatch();
      batch->removeKey(key);
      if (commit(Store::kServerData, *w, *batch, &why)) continue;
    }
    FFWarn("I-RDB076024", "Failed to remove failed tracked query with key %s: %s", key.c_str(),
           why.c_str());
  }
  FFDebug("I-RDB076025", "Loaded %lu tracked queries in %fms",
          static_cast<unsigned long>(queries.size()), watch.milliseconds());
  return queries;
}

bool FLevelDBStorageEngine::saveTrackedQuery(const FTrackedQuery& query) {
  Stopwatch watch;
  os::Dictionary record{{"id", static_cast<unsigned long long>(query.queryId())},
                        {"path", query.query()->path()->toStringWithTrailingSlash()},
                        {"p", query.query()->params()->wireProtocolParams()},
                        {"lu", query.lastUse()},
                        {"c", query.isComplete()},
                        {"a", query.isActive()}};
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kServerData, &why);
  if (db) {
    auto batch = db->beginWriteBatch();
    batch->setData(os::JSON::write(record), trackedQueryKey(query.queryId()));
    if (commit(Store::kServerData, *db, *batch, &why)) {
      FFDebug("I-RDB076028", "Saved tracked query %lu in %fms",
              static_cast<unsigned long>(query.queryId()), watch.milliseconds());
      return true;
    }
  }
  FFWarn("I-RDB076041", "Failed to save tracked query on disk: %s", why.c_str());
  return false;
}

bool FLevelDBStorageEngine::removeTrackedQuery(uint64_t queryId) {
  Stopwatch watch;
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kServerData, &why);
  uint64_t keys = 0;
  if (db) {
    auto batch = db->beginWriteBatch();
    batch->removeKey(trackedQueryKey(queryId));
    db->enumerateKeysWithPrefix(trackedQueryKeysPrefix(queryId),
                                [&](const std::string& key, bool*) {
                                  batch->removeKey(key);
                                  ++keys;
                                });
    if (commit(Store::kServerData, *db, *batch, &why)) {
      FFDebug("I-RDB076027", "Removed query with id %lu (and removed %lu keys) in %fms",
              static_cast<unsigned long>(queryId), static_cast<unsigned long>(keys),
              watch.milliseconds());
      return true;
    }
  }
  FFWarn("I-RDB076026", "Failed to remove tracked query on disk: %s", why.c_str());
  return false;
}

bool FLevelDBStorageEngine::setTrackedQueryKeys(const std::set<std::string>& keys,
                                                uint64_t queryId) {
  Stopwatch watch;
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kServerData, &why);
  uint64_t removed = 0, added = 0;
  if (db) {
    auto batch = db->beginWriteBatch();
    const std::string prefix = trackedQueryKeysPrefix(queryId);
    std::set<std::string> present;
    db->enumerateKeysAndValuesWithPrefix(
        prefix, [&](const std::string& key, const std::string& childKey, bool*) {
          if (keys.count(childKey)) {
            present.insert(childKey);
          } else {
            batch->removeKey(key);
            ++removed;
          }
        });
    for (const std::string& key : keys) {
      if (!present.count(key)) {
        batch->setString(key, prefix + key);
        ++added;
      }
    }
    if (commit(Store::kServerData, *db, *batch, &why)) {
      FFDebug("I-RDB076030", "Set %lu tracked keys (%lu added, %lu removed) for query %lu in %fms",
              static_cast<unsigned long>(keys.size()), static_cast<unsigned long>(added),
              static_cast<unsigned long>(removed), static_cast<unsigned long>(queryId),
              watch.milliseconds());
      return true;
    }
  }
  FFWarn("I-RDB076029", "Failed to set tracked queries on disk: %s", why.c_str());
  return false;
}

bool FLevelDBStorageEngine::updateTrackedQueryKeys(const std::set<std::string>& added,
                                                   const std::set<std::string>& removed,
                                                   uint64_t queryId) {
  Stopwatch watch;
  std::string why;
  std::shared_ptr<APLevelDB> db = writable(Store::kServerData, &why);
  if (db) {
    auto batch = db->beginWriteBatch();
    const std::string prefix = trackedQueryKeysPrefix(queryId);
    for (const std::string& key : removed) batch->removeKey(prefix + key);
    for (const std::string& key : added) batch->setString(key, prefix + key);
    if (commit(Store::kServerData, *db, *batch, &why)) {
      FFDebug("I-RDB076032", "Added %lu tracked keys, removed %lu for query %lu in %fms",
              static_cast<unsigned long>(added.size()), static_cast<unsigned long>(removed.size()),
              static_cast<unsigned long>(queryId), watch.milliseconds());
      return true;
    }
  }
  FFWarn("I-RDB076031", "Failed to update tracked queries on disk: %s", why.c_str());
  return false;
}

std::set<std::string> FLevelDBStorageEngine::trackedQueryKeysForQuery(uint64_t queryId) {
  std::set<std::string> keys;
  std::shared_ptr<APLevelDB> db = readable(Store::kServerData);
  if (!db) return keys;
  Stopwatch watch;
  db->enumerateKeysAndValuesWithPrefix(
      trackedQueryKeysPrefix(queryId),
      [&](const std::string&, const std::string& value, bool*) { keys.insert(value); });
  FFDebug("I-RDB076033", "Loaded %lu tracked keys for query %lu in %fms",
          static_cast<unsigned long>(keys.size()), static_cast<unsigned long>(queryId),
          watch.milliseconds());
  return keys;
}
