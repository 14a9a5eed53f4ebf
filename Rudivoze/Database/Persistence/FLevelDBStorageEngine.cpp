/*
 * Keeps a database client's offline state in two LevelDB stores: one for user writes not yet
 * confirmed, the other for cached server data together with the tracked queries and their child
 * keys, told apart by key prefix. The factories check the folder name, prepare the folder, test
 * its version and only then open the stores. Cached trees are split into one entry per leaf and
 * rebuilt by a single ordered scan. Changes that touch several keys go through one write batch.
 * After close() both store pointers are null, and the load and save methods answer with empty
 * results or false.
 */
#include "Rudivoze/Database/Persistence/FLevelDBStorageEngine.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "Rudivoze/Database/Persistence/APLevelDB.h"
#include "Rudivoze/Database/Persistence/FPendingPut.h"
#include "Rudivoze/Database/Persistence/FPendingPutPriority.h"
#include "Rudivoze/Database/Persistence/FPendingUpdate.h"
#include "Rudivoze/Database/Snapshot/FChildrenNode.h"
#include "Rudivoze/Database/Snapshot/FLeafNode.h"
#include "Rudivoze/Database/Snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/Snapshot/FValueValidation.h"
#include "Rudivoze/Database/Utilities/FLogging.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"

namespace {

// These prefixes divide the server_data store. Entries already on disk carry them, so changing one
// would orphan what earlier runs saved.
constexpr const char* kServerCachePrefix = "/server_cache/";
constexpr const char* kTrackedQueriesPrefix = "/tracked_queries/";
constexpr const char* kTrackedQueryKeysPrefix = "/tracked_query_keys/";
constexpr const char* kVersion = "1";

std::string serverCacheKey(const FPath& path) {
  return kServerCachePrefix + path.toStringWithTrailingSlash();
}

// Ids are kept as plain decimal text, whose byte order is not number order: "10" comes before "9".
// That is why userWrites() sorts after loading.
std::string writeRecordKey(int64_t writeId) {
  return std::to_string(static_cast<unsigned long>(writeId));
}

std::string trackedQueryKey(uint64_t queryId) {
  return kTrackedQueriesPrefix + std::to_string(queryId);
}

// The closing slash keeps queries apart: with it, the prefix for query 1 does not match the
// entries of query 12.
std::string trackedQueryKeysPrefix(uint64_t queryId) {
  return kTrackedQueryKeysPrefix + std::to_string(queryId) + "/";
}

// Measures from its own construction, on the steady clock, so a change of the system time cannot
// distort the logged durations.
class Stopwatch {
 public:
  double milliseconds() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A leaf is a bare value and not an object or array, which needs the fragment option here;
// deserializePrimitive() sets the matching one for reading.
std::string serializePrimitive(const os::Value& value) {
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  return os::JSON::write(value, options);
}

// The JSON text of a leaf value, written directly for the common types.
void appendPrimitive(const os::Value& value, std::string& out) {
  // Whatever is written here must read back through deserializePrimitive(). Doubles and every type
  // not listed take the JSON writer, which settles their number format.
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
  // An empty node writes no entry: emptiness is stored as the absence of keys. Old entries must
  // therefore be removed by the caller.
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
    // For a node under K/, the value 5 without priority gives one entry, K/ holding 5. With
    // priority 2 it gives K/.value/ holding 5 and K/.priority/ holding 2. A child b goes under
    // K/b/.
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
          // The key and value buffers are shared by the whole recursion. The key grows by one
          // piece for each child and is cut back to the mark afterwards; without the cut, the next
          // sibling would be stored beneath this one.
          key += childKey;
          key += '/';
          storeNode(*child, key, value, batch, counter);
          key.resize(mark);
        });
    if (priority->isEmpty()) return;
  }
  // Nodes with an empty priority have returned by now, so the cast only meets a real one, which
  // must be a leaf.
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
    // Besides escapes, bytes outside ASCII also take the slow way, which leaves their decoding to
    // the JSON reader.
    for (unsigned char c : body) {
      if (c == '\\' || c == '"' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return os::Value(std::string(body));
  }
  // Fewer than 19 characters means at most 18 digits, which fit in 64 bits without an overflow
  // test. A lone minus, a leading zero as in 007, or another character such as the point in 1.5 is
  // left to the JSON reader.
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

// Text that cannot be parsed is logged and becomes null, which leafFromStored() turns into an
// empty node, so one bad entry drops out of the loaded tree instead of failing the whole load.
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
// key order once per level.
FNodePtr nodeFromIterator(APLevelDBIterator& it, std::string& prefix) {
  // A key equal to the prefix is a leaf and ends the node at once. The iterator moves past it,
  // because the loop in the calling level relies on every nested call consuming at least one
  // entry.
  if (it.keyView() == prefix) {
    FNodePtr leaf = leafFromStored(deserializePrimitive(it.valueView()));
    it.nextKey();
    return leaf;
  }
  std::vector<std::pair<std::string, FNodePtr>> children;
  FNodePtr priority = FEmptyNode::emptyNode();
  FNodePtr dotValue;
  const size_t mark = prefix.size();
  // With prefix K/ and the keys K/a/x/, K/a/y/ and K/b/, the first piece is a; its nested call
  // consumes both entries under a, so the loop next sees b. Entries sharing a prefix lie side by
  // side, which is why one forward pass is enough.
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
    FNodePtr child = nodeFromIterator(it, prefix);
    prefix.resize(mark);
    if (piece == ".priority") {
      // A priority that is not a leaf or not an allowed value is ignored, and the node keeps the
      // empty one.
      if (child->isLeafNode() && FValueValidation::validatePriorityValue(child->val())) {
        priority = child;
      }
    } else if (piece == ".value") {
      if (child->isLeafNode()) dotValue = child;
    } else if (!child->isEmpty() && FValueValidation::isValidKey(piece)) {
      // Only children with content and a valid key get here. An unreadable value has become an
      // empty node by now and is dropped with the others.
      children.emplace_back(std::move(piece), std::move(child));
    }
  }
  // A ".value" entry makes this node a leaf, and children gathered beside it are not used.
  if (dotValue) {
    return priority->isEmpty() ? dotValue
                               : std::make_shared<const FLeafNode>(dotValue->val(), priority);
  }
  // A priority alone does not make a node: without children the result is empty.
  if (children.empty()) return FEmptyNode::emptyNode();
  return std::make_shared<const FChildrenNode>(
      priority, FChildrenMap::fromDictionary(std::move(children), FKeyCompare{}));
}

}  // namespace

// Gives whole doubles back as integers. 5.0 becomes 5, while 2.5 is cut to 2, no longer compares
// equal and stays a double. NaN fails the range test and comes back unchanged.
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

// The name must be exactly one path component: "." and ".." would mean the base folder or its
// parent, and a slash would add a level.
bool FLevelDBStorageEngine::isUsableFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Null means that the name was unusable or the folder has an unknown version, and the caller runs
// without a disk cache. Failing to prepare the folder or open a store throws instead.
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
  // For session s and key r the old folder is s_r and the new one s/r. Only the parent s is
  // created beforehand, as the move itself brings s/r into being. A failed move is logged, and the
  // engine then opens at the new place all the same.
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

// Throws when the folder cannot be created and also when it cannot be excluded from backup, so a
// caller that gets past this call has a folder with the setting it asked for.
void FLevelDBStorageEngine::ensureDir(const std::string& path, bool markAsDoNotBackup) {
  if (!os::FileManager::createDirectories(path)) {
    throw os::Exception("FailedToCreatePersistenceDir", "Failed to create persistence directory.",
                        {{"path", path}});
  }
  if (!markAsDoNotBackup) return;
  os::ErrorPtr error;
  if (!os::BackupExclusion::setExcludedFromBackup(path, true, &error)) {
    FFWarn("I-RDB076035", "Failed to mark rudivoze database folder as do not backup: %s",
           error ? error->localizedDescription().c_str() : "");
    const std::string url = "file://" + path + (path.ends_with('/') ? "" : "/");
    throw os::Exception("Error marking as do not backup",
                        "Failed to mark folder " + url + " as do not backup");
  }
}

// The order matters. The folder must exist before the version file is read or written, and the
// version must be accepted before the stores are opened, because opening a LevelDB store can
// already change its files.
std::shared_ptr<FLevelDBStorageEngine> FLevelDBStorageEngine::openAt(const std::string& basePath) {
  ensureDir(basePath, true);
  std::shared_ptr<FLevelDBStorageEngine> engine(new FLevelDBStorageEngine(basePath));
  if (!engine->runMigration()) return nullptr;
  engine->openDatabases();
  return engine;
}

FLevelDBStorageEngine::FLevelDBStorageEngine(std::string basePath)
    : basePath_(std::move(basePath)) {}

FLevelDBStorageEngine::~FLevelDBStorageEngine() {
  close();
}

// Answers false only for a version file with another text. A missing or unreadable file counts as
// a new folder and gets the current version. Failing to write it is just logged; the start goes
// on, and the next one tries again if it still finds no file.
bool FLevelDBStorageEngine::runMigration() {
  const std::string versionPath = os::FileManager::join(basePath_, "version");
  if (std::optional<os::Data> data = os::FileManager::readFile(versionPath)) {
    std::string text(data->begin(), data->end());
    if (text != kVersion) {
      // Files of a version this build does not know are left alone, pending
      // writes included; this process runs without the disk cache.
      FFLog("I-RDB076038", "Unrecognized database version: %s; running without disk cache",
            text.c_str());
      return false;
    }
    return true;
  }
  os::ErrorPtr error;
  if (!os::FileManager::writeAtomically(versionPath, std::string_view(kVersion), &error)) {
    FFWarn("I-RDB076001", "Failed to write version for database: %s",
           error ? error->localizedDescription().c_str() : "");
  }
  return true;
}

void FLevelDBStorageEngine::openDatabases() {
  serverCacheDB_ = createDB("server_data");
  writesDB_ = createDB("writes");
}

// Opens one store, with a single second try after deleting it when LevelDB reports corruption.
// Every other failure, and a failed second try, throws, so the pointer returned is not null.
std::shared_ptr<APLevelDB> FLevelDBStorageEngine::createDB(const std::string& name) {
  const std::string path = os::FileManager::join(basePath_, name);
  os::ErrorPtr error;
  std::shared_ptr<APLevelDB> db = APLevelDB::levelDBWithPath(path, &error);
  if (db) return db;
  FFWarn("I-RDB076036", "Failed to read database persistence file '%s': %s", name.c_str(),
         error->localizedDescription().c_str());
  // Only data LevelDB calls corrupt is given up; a lock held elsewhere or a
  // lack of file handles must not delete good data.
  if (error->userInfo.count(kAPLevelDBIsCorruptionKey) &&
      error->userInfo.at(kAPLevelDBIsCorruptionKey).asBool()) {
    purgeDatabase(name);
    db = APLevelDB::levelDBWithPath(path, &error);
    if (db) return db;
  }
  throw os::Exception("RudivozeDatabasePersistenceFailure",
                      "Error initializing persistence: " + error->localizedDescription());
}

// A path that does not exist counts as done. A failed deletion raises, which keeps callers from
// going on to reopen a store over files they meant to be rid of.
void FLevelDBStorageEngine::purgeDatabase(const std::string& name) {
  const std::string path = os::FileManager::join(basePath_, name);
  FFWarn("I-RDB076009", "Deleting database at path %s", path.c_str());
  if (!os::FileManager::exists(path)) return;
  os::ErrorPtr error;
  if (!os::FileManager::remove(path, &error)) {
    os::raise(os::kInternalInconsistencyException, "Failed to delete database files: %s",
              error ? error->localizedDescription().c_str() : "");
  }
}

// The stores are closed first because an open LevelDB store holds a lock and open files in its
// folder. The version file is left in place, so the emptied folder is still accepted at the next
// start.
void FLevelDBStorageEngine::purgeEverything() {
  close();
  purgeDatabase("server_data");
  purgeDatabase("writes");
  openDatabases();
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
  // The whole key must be a number: "12" gives 12, while "12a" stops before the end and, like an
  // empty key, gives nullopt.
  if (key.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

}  // namespace

// Brings unsent writes from an older folder layout into the writes store under their old ids, so
// that userWrites() lists them in their old order. Without the old folder nothing happens. The
// engine's own stores must be open, since otherwise every save fails and the old entries stay
// where they are.
void FLevelDBStorageEngine::runLegacyMigration(const std::string& host, const std::string& ns,
                                               const LegacyWriteStored& writeStored) {
  const std::string folder = legacyFolder(host, ns);
  if (!os::FileManager::isDirectory(folder)) return;
  FFWarn("I-RDB076002", "Legacy database found, migrating...");
  os::ErrorPtr error;
  std::shared_ptr<APLevelDB> legacy =
      APLevelDB::levelDBWithPath(os::FileManager::join(folder, "outstanding_puts"), &error);
  if (!legacy) {
    FFWarn("I-RDB076008", "Failed to migrate old database: %s",
           error ? error->localizedDescription().c_str() : "");
    return;
  }
  // The entries are copied out first, because the loop below removes keys from the same store.
  std::vector<std::pair<std::string, std::string>> entries;
  legacy->enumerateKeysAndValues([&](const std::string& key, const std::string& value, bool*) {
    entries.emplace_back(key, value);
  });
  const std::set<std::string> allowed{FPendingPut::kClassName, FPendingPutPriority::kClassName,
                                      FPendingUpdate::kClassName};
  unsigned long migrated = 0;
  unsigned long unstored = 0;
  for (const auto& [key, value] : entries) {
    const std::optional<int64_t> writeId = legacyWriteId(key);
    std::optional<os::ArchiveNode> root;
    if (writeId) {
      root = os::KeyedUnarchiver::unarchivedObject(os::Data(value.begin(), value.end()), "root",
                                                   allowed);
    }
    bool recognised = false;
    bool stored = false;
    // Stored data that no longer makes a valid node is reported like an
    // unknown record instead of stopping the start.
    try {
      // An entry whose key is not a number, or whose data does not unarchive, has no root. It
      // matches none of the three kinds and ends as unrecognised.
      if (!root) {
      } else if (auto put = FPendingPut::fromArchiveNode(*root)) {
        recognised = true;
        stored = saveUserOverwrite(FSnapshotUtilities::nodeFrom(put->data(), put->priority()),
                                   *put->path(), *writeId);
      } else if (auto priority = FPendingPutPriority::fromArchiveNode(*root)) {
        // Only a value a priority may hold is written as one.
        if (FValueValidation::validatePriorityValue(priority->priority())) {
          recognised = true;
          // A change of priority alone becomes an overwrite of the ".priority" child, so the new
          // store needs no third kind of record beside overwrite and merge.
          stored = saveUserOverwrite(FSnapshotUtilities::nodeFrom(priority->priority()),
                                     *priority->path()->childFromString(".priority"), *writeId);
        }
      } else if (auto update = FPendingUpdate::fromArchiveNode(*root)) {
        if (const os::Dictionary* data = update->data().getDictionary()) {
          recognised = true;
          stored = saveUserMerge(*FCompoundWrite::compoundWriteWithValueDictionary(*data),
                                 *update->path(), *writeId);
        }
      }
    } catch (const std::exception&) {
      recognised = false;
    }
    // Unrecognised entries are logged and passed over. They are not counted as unstored, so they
    // do not keep the old folder from being deleted at the end.
    if (!recognised) {
      FFWarn("I-RDB076003", "Failed to migrate legacy write, meh!");
      continue;
    }
    if (!stored) {
      ++unstored;
      continue;
    }
    ++migrated;
    // The caller hears of a write only once it is on disk here, under the id it was stored with.
    if (writeStored) writeStored(*writeId);
    // Once stored here the old entry goes, so that a migration stopped
    // halfway never brings a write back after it was sent.
    legacy->removeKey(key);
  }
  FFWarn("I-RDB076004", "Migrated %lu writes", migrated);
  // Closed before the folder is deleted, as the store still has files open inside it.
  legacy->close();
  legacy.reset();
  // One failed save keeps the old folder, so a later call can try again. Entries that were moved
  // have left the old store and are not read a second time.
  if (unstored > 0) {
    FFWarn("I-RDB076008", "Failed to migrate old database: %lu writes could not be stored",
           unstored);
    return;
  }
  FFWarn("I-RDB076005", "Deleting legacy database...");
  if (!os::FileManager::remove(folder, &error)) {
    FFWarn("I-RDB076006", "Failed to delete legacy database: %s",
           error ? error->localizedDescription().c_str() : "");
    return;
  }
  FFWarn("I-RDB076007", "Finished migrating legacy database.");
}

// May be called more than once, as the destructor and purgeEverything() do it too. The pointers
// are reset because the other methods take a null one to mean closed.
void FLevelDBStorageEngine::close() {
  if (serverCacheDB_) serverCacheDB_->close();
  serverCacheDB_.reset();
  if (writesDB_) writesDB_->close();
  writesDB_.reset();
}

// Keeps one record under its id; saving the same id again replaces it. The answer is false when
// the store is closed, the record cannot be turned into JSON or the write fails, and in each case
// the record was not saved.
bool FLevelDBStorageEngine::saveUserWrite(const os::Value& record, int64_t writeId) {
  if (!writesDB_) return false;
  os::ErrorPtr error;
  std::string json = os::JSON::write(record, {}, &error);
  if (error || !writesDB_->setData(json, writeRecordKey(writeId))) {
    FFWarn("I-RDB076039", "Failed to save user write %ld on disk!", static_cast<long>(writeId));
    return false;
  }
  return true;
}

// The field "o" marks an overwrite, where saveUserMerge() uses "m". userWrites() tells the two
// kinds apart by which field is present, so a record must carry one of them.
bool FLevelDBStorageEngine::saveUserOverwrite(const FNodePtr& node, const FPath& path,
                                              int64_t writeId) {
  os::Dictionary record{{"id", static_cast<long long>(writeId)},
                        {"path", path.toStringWithTrailingSlash()},
                        {"o", node->valForExport(true)}};
  return saveUserWrite(record, writeId);
}

bool FLevelDBStorageEngine::saveUserMerge(const FCompoundWrite& merge, const FPath& path,
                                          int64_t writeId) {
  os::Dictionary record{{"id", static_cast<long long>(writeId)},
                        {"path", path.toStringWithTrailingSlash()},
                        {"m", merge.valForExport(true)}};
  return saveUserWrite(record, writeId);
}

bool FLevelDBStorageEngine::removeUserWrite(int64_t writeId) {
  if (!writesDB_) return false;
  if (!writesDB_->removeKey(writeRecordKey(writeId))) {
    FFWarn("I-RDB076040", "Failed to remove user write %ld on disk!", static_cast<long>(writeId));
    return false;
  }
  return true;
}

// The removals are gathered in one batch, which LevelDB applies as a whole: a failed commit leaves
// every write in place.
bool FLevelDBStorageEngine::removeAllUserWrites() {
  if (!writesDB_) return false;
  Stopwatch watch;
  auto batch = writesDB_->beginWriteBatch();
  uint64_t count = 0;
  writesDB_->enumerateKeys([&](const std::string& key, bool*) {
    batch->removeKey(key);
    ++count;
  });
  if (!batch->commit()) {
    FFWarn("I-RDB076010", "Failed to remove all users writes on disk!");
    return false;
  }
  FFDebug("I-RDB076011", "Removed %lu writes in %fms", static_cast<unsigned long>(count),
          watch.milliseconds());
  return true;
}

std::vector<FWriteRecordPtr> FLevelDBStorageEngine::userWrites() {
  std::vector<FWriteRecordPtr> writes;
  if (!writesDB_) return writes;
  Stopwatch watch;
  // Keys of bad records are only noted while the store is being walked and are removed once the
  // walk is over.
  std::vector<std::string> unreadable;
  writesDB_->enumerateKeysAndValues([&](const std::string& key, const std::string& data, bool*) {
    os::ErrorPtr error;
    os::Value record = os::JSON::parse(data, {}, &error);
    try {
      // Defects found here are raised as exceptions, so that they and those raised while building
      // the path or the node end in the same handler below. Only os::Exception is caught there.
      if (error) os::raise("UnreadableWrite", "%s", error->localizedDescription().c_str());
      const os::Value* id = record.find("id");
      const os::Value* path = record.find("path");
      if (!id || !id->isNumber() || !path || !path->isString()) {
        os::raise("UnreadableWrite", "missing id or path");
      }
      FPathPtr writePath = FPath::pathWithString(*path->getString());
      if (const os::Value* merge = record.find("m")) {
        if (!merge->isDictionary()) os::raise("UnreadableWrite", "merge is not an object");
        writes.push_back(std::make_shared<const FWriteRecord>(
            writePath, FCompoundWrite::compoundWriteWithValueDictionary(*merge->getDictionary()),
            id->asInt64()));
      } else if (const os::Value* overwrite = record.find("o")) {
        writes.push_back(std::make_shared<const FWriteRecord>(
            writePath, FSnapshotUtilities::nodeFrom(*overwrite), id->asInt64(), true));
      } else {
        os::raise("UnreadableWrite", "neither overwrite nor merge");
      }
    } catch (const os::Exception& e) {
      // A record that cannot be read cannot be replayed; dropping it lets
      // the others load instead of failing every start.
      FFWarn("I-RDB076012",
             "Failed to deserialize write (%s), likely because of out of range doubles (Error: %s)",
             data.c_str(), e.reason().c_str());
      FFWarn("I-RDB076013", "Removing failed write with key %s", key.c_str());
      unreadable.push_back(key);
    }
  });
  // A removal that fails here is not reported; the record then comes up again at the next load.
  for (const std::string& key : unreadable) writesDB_->removeKey(key);
  std::stable_sort(writes.begin(), writes.end(),
                   [](const FWriteRecordPtr& a, const FWriteRecordPtr& b) {
                     return a->writeId() < b->writeId();
                   });
  FFDebug("I-RDB076014", "Loaded %lu writes in %fms", static_cast<unsigned long>(writes.size()),
          watch.milliseconds());
  return writes;
}

FNodePtr FLevelDBStorageEngine::internalNodeForPath(const FPath& path) {
  if (!serverCacheDB_) return FEmptyNode::emptyNode();
  std::string prefix = serverCacheKey(path);
  std::unique_ptr<APLevelDBIterator> it = APLevelDBIterator::iteratorWithLevelDB(serverCacheDB_);
  if (!it) return FEmptyNode::emptyNode();
  // The seek stops at the first key at or after the prefix, which may belong to a sibling or to a
  // tracked query. Testing the prefix again is what makes a path with nothing stored give an empty
  // node.
  it->seekToKey(prefix);
  if (it->isValid() && startsWith(it->keyView(), prefix)) return nodeFromIterator(*it, prefix);
  return FEmptyNode::emptyNode();
}

FNodePtr FLevelDBStorageEngine::serverCacheAtPath(const FPath& path) {
  Stopwatch watch;
  FNodePtr node = internalNodeForPath(path);
  FFDebug("I-RDB076015", "Loaded node with %d children at %s in %fms", node->numChildren(),
          path.toString().c_str(), watch.milliseconds());
  return node;
}

// Builds a node from just the children asked for, with one scan for each, so that large siblings
// are not read. A key with nothing stored contributes an empty child, and an empty set gives an
// empty node.
FNodePtr FLevelDBStorageEngine::serverCacheForKeys(const std::set<std::string>& keys,
                                                   const FPath& path) {
  Stopwatch watch;
  FNodePtr node = FEmptyNode::emptyNode();
  for (const std::string& key : keys) {
    FNodePtr child = internalNodeForPath(*path.childFromString(key));
    node = node->updateImmediateChild(key, child);
  }
  FFDebug("I-RDB076016", "Loaded node with %d children for %lu keys at %s in %fms",
          node->numChildren(), static_cast<unsigned long>(keys.size()), path.toString().c_str(),
          watch.milliseconds());
  return node;
}

// Only adds entries. What was stored under the path must already be marked for removal in the same
// batch, or leaves of the old value would later be read as part of the new one.
void FLevelDBStorageEngine::saveNodeInternal(const FNodePtr& node, const FPath& path,
                                             APLevelDBWriteBatch& batch, uint64_t* counter) {
  std::string key = serverCacheKey(path);
  std::string value;
  storeNode(*node, key, value, batch, counter);
}

// Drops the entry stored directly at the path and at each ancestor up to the root. A plain value
// left at a would make nodeFromIterator() answer a leaf there, and a new value at a/b would not be
// read as its child.
void FLevelDBStorageEngine::removeAllLeafNodesOnPath(const FPath& path,
                                                     APLevelDBWriteBatch& batch) {
  FPathPtr current = std::make_shared<const FPath>(path);
  while (current && !current->isEmpty()) {
    batch.removeKey(serverCacheKey(*current));
    current = current->parent();
  }
  batch.removeKey(serverCacheKey(*FPath::empty()));
}

// The keys come from the store and not from the batch, so additions still waiting in the batch are
// not seen. LevelDB applies a batch in order, so removals must be added before new values, or they
// would wipe out those stored under the same key.
void FLevelDBStorageEngine::removeAllWithPrefix(const std::string& prefix,
                                                APLevelDBWriteBatch& batch, APLevelDB& db) {
  db.enumerateKeysWithPrefix(prefix, [&](const std::string& key, bool*) { batch.removeKey(key); });
}

// Replaces the cache at the path, or with merge only the children the node names. If {a:1, b:2} is
// stored and {b:3} given, the first way leaves {b:3} and the second {a:1, b:3}. Removals and
// additions share one batch, so a failed commit keeps the old cache.
bool FLevelDBStorageEngine::updateServerCache(const FNodePtr& node, const FPath& path, bool merge) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  removeAllLeafNodesOnPath(path, *batch);
  uint64_t counter = 0;
  if (!merge) {
    removeAllWithPrefix(serverCacheKey(path), *batch, *serverCacheDB_);
    saveNodeInternal(node, path, *batch, &counter);
  } else {
    node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      FPathPtr childPath = path.childFromString(key);
      removeAllWithPrefix(serverCacheKey(*childPath), *batch, *serverCacheDB_);
      saveNodeInternal(child, *childPath, *batch, &counter);
    });
  }
  if (!batch->commit()) {
    FFWarn("I-RDB076017", "Failed to update server cache on disk!");
    return false;
  }
  FFDebug("I-RDB076018", "Saved %lu leaf nodes for overwrite in %fms",
          static_cast<unsigned long>(counter), watch.milliseconds());
  return true;
}

// Like the merge in updateServerCache(), except that each write may lie several levels down. Under
// path a, a write at b/c replaces what is stored under a/b/c and leaves a/b/d alone.
bool FLevelDBStorageEngine::updateServerCacheWithMerge(const FCompoundWrite& merge,
                                                       const FPath& path) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  removeAllLeafNodesOnPath(path, *batch);
  uint64_t counter = 0;
  merge.enumerateWrites([&](const FPathPtr& relative, const FNodePtr& node, bool*) {
    FPathPtr writePath = path.child(*relative);
    removeAllWithPrefix(serverCacheKey(*writePath), *batch, *serverCacheDB_);
    saveNodeInternal(node, *writePath, *batch, &counter);
  });
  if (!batch->commit()) {
    FFWarn("I-RDB076019", "Failed to update server cache on disk!");
    return false;
  }
  FFDebug("I-RDB076020", "Saved %lu leaf nodes for merge in %fms",
          static_cast<unsigned long>(counter), watch.milliseconds());
  return true;
}

uint64_t FLevelDBStorageEngine::serverCacheEstimatedSizeInBytes() {
  if (!serverCacheDB_) return 0;
  // The range covers the cached data but not the tracked queries in the same store: "/" sorts
  // before "~", so every "/server_cache/" key lies between the two bounds, while "/tracked" sorts
  // after both.
  return serverCacheDB_->exactSizeFrom(kServerCachePrefix, "/server_cache~");
}

bool FLevelDBStorageEngine::pruneCache(const FPruneForest& forest, const FPath& path) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  uint64_t pruned = 0, kept = 0;
  const std::string prefix = serverCacheKey(path);
  serverCacheDB_->enumerateKeysWithPrefix(prefix, [&](const std::string& key, bool*) {
    // The forest is asked about paths relative to the given one, so the prefix is cut off first:
    // under a, the entry for a/b/c is tested as b/c. The two counts are of stored entries, not of
    // whole nodes.
    FPath relative(std::string_view(key).substr(prefix.size()));
    if (forest.shouldPruneUnkeptDescendantsAtPath(relative)) {
      batch->removeKey(key);
      ++pruned;
    } else {
      ++kept;
    }
  });
  if (!batch->commit()) {
    FFWarn("I-RDB076021", "Failed to prune cache on disk!");
    return false;
  }
  FFDebug("I-RDB076022", "Pruned %lu paths, kept %lu paths in %fms",
          static_cast<unsigned long>(pruned), static_cast<unsigned long>(kept),
          watch.milliseconds());
  return true;
}

std::vector<FTrackedQueryPtr> FLevelDBStorageEngine::loadTrackedQueries() {
  std::vector<FTrackedQueryPtr> queries;
  if (!serverCacheDB_) return queries;
  Stopwatch watch;
  // The query id is noted beside the key when it could be read. With it the cleanup can remove the
  // query's child keys as well; without it only the record itself can go.
  std::vector<std::pair<std::string, std::optional<uint64_t>>> unreadable;
  serverCacheDB_->enumerateKeysAndValuesWithPrefix(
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
          // Set before the remaining steps, which may still raise, so that the handler below
          // already knows the id.
          id = idValue->asUInt64();
          FQueryParamsPtr params = FQueryParams::fromQueryObject(record["p"]);
          auto query =
              std::make_shared<const FQuerySpec>(FPath::pathWithString(*path->getString()), params);
          queries.push_back(std::make_shared<const FTrackedQuery>(
              *id, query, record["lu"].asDouble(), record["a"].asBool(), record["c"].asBool()));
        } catch (const os::Exception& e) {
          FFWarn("I-RDB076023",
                 "Failed to deserialize tracked query (%s), likely because of out of range doubles "
                 "(Error: %s)",
                 data.c_str(), e.reason().c_str());
          FFWarn("I-RDB076024", "Removing failed tracked query with key %s", key.c_str());
          unreadable.emplace_back(key, id);
        }
      });
  for (const auto& [key, id] : unreadable) {
    if (id) {
      removeTrackedQuery(*id);
    } else {
      serverCacheDB_->removeKey(key);
    }
  }
  FFDebug("I-RDB076025", "Loaded %lu tracked queries in %fms",
          static_cast<unsigned long>(queries.size()), watch.milliseconds());
  return queries;
}

// The record is kept under the query id, so saving again replaces it. The query's child keys are
// separate entries and are not touched here; setTrackedQueryKeys() and updateTrackedQueryKeys()
// look after those.
bool FLevelDBStorageEngine::saveTrackedQuery(const FTrackedQuery& query) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  os::Dictionary record{{"id", static_cast<unsigned long long>(query.queryId())},
                        {"path", query.query()->path()->toStringWithTrailingSlash()},
                        {"p", query.query()->params()->wireProtocolParams()},
                        {"lu", query.lastUse()},
                        {"c", query.isComplete()},
                        {"a", query.isActive()}};
  if (!serverCacheDB_->setData(os::JSON::write(record), trackedQueryKey(query.queryId()))) {
    FFWarn("I-RDB076041", "Failed to save tracked query on disk!");
    return false;
  }
  FFDebug("I-RDB076028", "Saved tracked query %lu in %fms",
          static_cast<unsigned long>(query.queryId()), watch.milliseconds());
  return true;
}

// The record and its child keys leave in one batch, so a failure cannot keep the keys of a query
// that is gone. An id with nothing stored commits harmless removals and still answers true.
bool FLevelDBStorageEngine::removeTrackedQuery(uint64_t queryId) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  batch->removeKey(trackedQueryKey(queryId));
  uint64_t keys = 0;
  serverCacheDB_->enumerateKeysWithPrefix(trackedQueryKeysPrefix(queryId),
                                          [&](const std::string& key, bool*) {
                                            batch->removeKey(key);
                                            ++keys;
                                          });
  if (!batch->commit()) {
    FFWarn("I-RDB076026", "Failed to remove tracked query on disk!");
    return false;
  }
  FFDebug("I-RDB076027", "Removed query with id %lu (and removed %lu keys) in %fms",
          static_cast<unsigned long>(queryId), static_cast<unsigned long>(keys),
          watch.milliseconds());
  return true;
}

// Makes the stored set equal to the given one by writing only the difference. With a and b stored
// and b and c given, a is removed, b is left alone and c is added. An empty set removes them all.
bool FLevelDBStorageEngine::setTrackedQueryKeys(const std::set<std::string>& keys,
                                                uint64_t queryId) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  const std::string prefix = trackedQueryKeysPrefix(queryId);
  std::set<std::string> present;
  uint64_t removed = 0, added = 0;
  serverCacheDB_->enumerateKeysAndValuesWithPrefix(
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
      // The child key is stored as the value too, so readers can take it from there without
      // cutting the prefix off the key.
      batch->setString(key, prefix + key);
      ++added;
    }
  }
  if (!batch->commit()) {
    FFWarn("I-RDB076029", "Failed to set tracked queries on disk!");
    return false;
  }
  FFDebug("I-RDB076030", "Set %lu tracked keys (%lu added, %lu removed) for query %lu in %fms",
          static_cast<unsigned long>(keys.size()), static_cast<unsigned long>(added),
          static_cast<unsigned long>(removed), static_cast<unsigned long>(queryId),
          watch.milliseconds());
  return true;
}

// Applies a known change without reading what is stored. Removals enter the batch before
// additions, so a key named in both sets ends up tracked. Adding a key already there or removing a
// missing one makes no difference to the result.
bool FLevelDBStorageEngine::updateTrackedQueryKeys(const std::set<std::string>& added,
                                                   const std::set<std::string>& removed,
                                                   uint64_t queryId) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  const std::string prefix = trackedQueryKeysPrefix(queryId);
  for (const std::string& key : removed) batch->removeKey(prefix + key);
  for (const std::string& key : added) batch->setString(key, prefix + key);
  if (!batch->commit()) {
    FFWarn("I-RDB076031", "Failed to update tracked queries on disk!");
    return false;
  }
  FFDebug("I-RDB076032", "Added %lu tracked keys, removed %lu for query %lu in %fms",
          static_cast<unsigned long>(added.size()), static_cast<unsigned long>(removed.size()),
          static_cast<unsigned long>(queryId), watch.milliseconds());
  return true;
}

// Reads the child keys from the entries' values. An empty set means either that the query has none
// or that the store is closed; the caller cannot tell which from the result.
std::set<std::string> FLevelDBStorageEngine::trackedQueryKeysForQuery(uint64_t queryId) {
  std::set<std::string> keys;
  if (!serverCacheDB_) return keys;
  Stopwatch watch;
  serverCacheDB_->enumerateKeysAndValuesWithPrefix(
      trackedQueryKeysPrefix(queryId),
      [&](const std::string&, const std::string& value, bool*) { keys.insert(value); });
  FFDebug("I-RDB076033", "Loaded %lu tracked keys for query %lu in %fms",
          static_cast<unsigned long>(keys.size()), static_cast<unsigned long>(queryId),
          watch.milliseconds());
  return keys;
}
