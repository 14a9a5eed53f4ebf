#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FCacheLayout.h"
#include "Rudivoze/Database/persistence/FCacheOpener.h"
#include "Rudivoze/Database/persistence/FFolderLocks.h"
#include "Rudivoze/Database/persistence/FLegacyMigration.h"
#include "Rudivoze/Database/persistence/FOwedRemovals.h"
#include "Rudivoze/Database/persistence/FRemovalRetry.h"
#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

using namespace cachelayout;

namespace {

// The operation a stored write that fails a check is refused for.
constexpr std::string_view kRestoreOp = "restoreWrites";

std::string serverCacheKey(const FPath& path) {
  return kServerCachePrefix + path.toStringWithTrailingSlash();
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
  return cachelayout::fixDoubleParsing(value);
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

namespace {

std::string moveReason(const os::ErrorPtr& error) {
  const int code = os::posixCode(error);
  if (code != 0) return std::strerror(code);
  return error ? error->localizedDescription() : std::string("unknown error");
}

// A look at the cache's folders that failed: nothing is known of what is
// there, so nothing is moved or made, and the cache opens later.
template <typename T>
void closedForNowIfFailed(const os::Found<T>& found) {
  if (!found.hasFailed()) return;
  throw os::Exception(kCacheClosedForNowException,
                      "Error initializing persistence: " + found.reason());
}

// Whether the earlier build's folder <session>_<repoKey> is there to move
// and <session>/<repoKey> holds no cache yet, each looked at from the
// cache root held open, no link followed. A look that fails throws
// kCacheClosedForNowException.
bool earlierFolderToMove(const std::string& session, const std::string& repoKey) {
  const os::Found<os::HeldFolder> root = os::HeldFolder::open(FLevelDBStorageEngine::rudivozeDir());
  closedForNowIfFailed(root);
  if (!root.isHere()) return false;
  const os::Found<os::FileKind> earlier = root->kindOf(session + "_" + repoKey);
  closedForNowIfFailed(earlier);
  if (!earlier.isHere() || !earlier->isFolder()) return false;
  // Anything but a folder at <session> is left to the move to name.
  const os::Found<os::HeldFolder> sessionFolder = root->openFolder(session);
  closedForNowIfFailed(sessionFolder);
  if (!sessionFolder.isHere()) return true;
  const os::Found<os::FileKind> there = sessionFolder->kindOf(repoKey);
  closedForNowIfFailed(there);
  return there.isAbsent();
}

// The earlier build's folder, held open by the cache, renamed to
// <session>/<repoKey> within the folder that holds it: only while its name
// still leads to the folder held, never over anything there, no link
// followed at any step. Empty when moved, else the reason. A look at its
// name that fails throws kCacheClosedForNowException: nothing is moved or
// made, and the move is tried again when the cache opens.
std::string moveEarlierFolder(const std::string& legacyPath, const std::string& session,
                              const std::string& repoKey) {
  std::string legacyName;
  const int parentFd = ffolderlocks::openParent(legacyPath, &legacyName);
  if (parentFd < 0) return std::strerror(errno);
  os::ErrorPtr error;
  const std::optional<os::HeldFolder> parent = os::HeldFolder::adopt(
      parentFd, legacyPath.substr(0, legacyPath.size() - legacyName.size() - 1), &error);
  ::close(parentFd);
  if (!parent) return moveReason(error);
  const os::Found<struct stat> atName = os::lookAt(parent->fd(), legacyName, legacyPath);
  closedForNowIfFailed(atName);
  const int held = ffolderlocks::heldFolder(legacyPath);
  std::string why;
  struct stat heldSt {};
  if (held < 0 || ::fstat(held, &heldSt) != 0 || !atName.isHere() ||
      atName->st_dev != heldSt.st_dev || atName->st_ino != heldSt.st_ino) {
    why = "its name no longer leads to the folder the cache holds";
  } else if (const std::optional<os::HeldFolder> sessionFolder =
                 parent->makeFolder(session, &error, 0755);
             !sessionFolder) {
    const os::FileKind kind = os::fileKind(error);
    why = kind.empty() ? moveReason(error) : kind + " stands at " + session;
  } else if (!parent->rename(legacyName, *sessionFolder, repoKey, os::HeldFolder::Onto::Nothing,
                             &error)) {
    why = moveReason(error);
  }
  if (held >= 0) ::close(held);
  return why;
}

}  // namespace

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
  if (earlierFolderToMove(session, repoKey)) {
    // Moved only while its database folders are locked, as every other
    // step of the cache: a process that has it open keeps it where it is,
    // and this client runs without its disk cache (one line, I-RDB076072,
    // names the folder in use). The locks go just before the cache takes
    // them again at the new place.
    FCacheOpener earlier(legacyPath);
    if (!earlier.lockFolders()) return nullptr;
    const std::string why = moveEarlierFolder(legacyPath, session, repoKey);
    if (!why.empty()) {
      FFLog("I-RDB076042", "Could not move the disk cache from %s to %s: %s", legacyPath.c_str(),
            basePath.c_str(), why.c_str());
    } else {
      FFDebug("I-RDB076043", "Moved the disk cache from %s to %s", legacyPath.c_str(),
              basePath.c_str());
    }
  }
  return openAt(basePath);
}

std::shared_ptr<FLevelDBStorageEngine> FLevelDBStorageEngine::openAt(const std::string& basePath) {
  FCacheOpener::ensureDir(basePath, true);
  std::shared_ptr<FLevelDBStorageEngine> engine(new FLevelDBStorageEngine(basePath));
  // Nothing in a database folder is read before its lock is held.
  if (!engine->opener_->lockFolders()) return nullptr;
  const std::optional<std::string> unreadable = engine->opener_->readVersion();
  if (!unreadable) return nullptr;
  engine->openDatabases();
  if (!unreadable->empty() && !engine->opener_->adoptUnreadableVersion(
                                  *unreadable, *engine->writesDB_, *engine->serverCacheDB_)) {
    engine->close();
    return nullptr;
  }
  std::weak_ptr<FLevelDBStorageEngine> weak = engine;
  engine->owed_->open([weak] {
    std::shared_ptr<FLevelDBStorageEngine> self = weak.lock();
    return !self || self->owed_->retry();
  });
  if (os::dispatch::QueuePtr queue = os::dispatch::Queue::current()) {
    engine->reopenRetry_ = std::make_unique<FRemovalRetry>(queue, [weak] {
      std::shared_ptr<FLevelDBStorageEngine> self = weak.lock();
      return !self || self->reopenRefused();
    });
  }
  return engine;
}

FLevelDBStorageEngine::FLevelDBStorageEngine(std::string basePath)
    : basePath_(std::move(basePath)), opener_(std::make_unique<FCacheOpener>(basePath_)) {
  FWritesAccess& writes = *this;
  owed_ = std::make_unique<FOwedRemovals>(
      basePath_, writes,
      [this](const std::vector<int64_t>& stored, const std::set<int64_t>& marked) {
        legacy_->landed(stored, marked);
      });
  legacy_ = std::make_unique<FLegacyMigration>(writes, *owed_);
}

FLevelDBStorageEngine::~FLevelDBStorageEngine() {
  close();
}

void FLevelDBStorageEngine::openDatabases() {
  serverCacheDB_ = opener_->open("server_data");
  writesDB_ = opener_->open("writes");
  closed_ = false;
  writesRepaired_ = false;
  serverDataRepaired_ = false;
  refusals_[0] = Refusal();
  refusals_[1] = Refusal();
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
  try {
    db = opener_->openRepaired(name, readError);
  } catch (const std::exception& e) {
    FFWarn("I-RDB076045", "Failed to open database persistence file '%s' again: %s", name.c_str(),
           e.what());
    return false;
  }
  endRefusal(store);
  return true;
}

void FLevelDBStorageEngine::purgeEverything() {
  // Nothing is owed to databases that go: close() must not try.
  owed_->forgetAll();
  close();
  opener_->purge("server_data");
  opener_->purge("writes");
  // No record is left for an id to stand for.
  owed_->removalsLanded();
  openDatabases();
}

std::shared_ptr<APLevelDB>& FLevelDBStorageEngine::field(Store store) {
  return store == Store::kWrites ? writesDB_ : serverCacheDB_;
}

const char* FLevelDBStorageEngine::storeName(Store store) {
  return store == Store::kWrites ? "writes" : "server_data";
}

std::shared_ptr<APLevelDB> FLevelDBStorageEngine::writable(Store store, std::string* why) {
  if (closed_) {
    *why = "the cache is closed";
    return nullptr;
  }
  std::shared_ptr<APLevelDB>& db = field(store);
  Refusal& refusal = refusalOf(store);
  if (db && !refusal.refused) return db;
  // A database that refused a write is opened again by the retry, on its
  // timer, not once per write: a write opens it only once the disk has
  // gained room since the last failure.
  if (refusal.refused && !reopenDue(store, kReopenRoom)) {
    *why = refusal.reason;
    return nullptr;
  }
  return reopen(store, why);
}

bool FLevelDBStorageEngine::reopenDue(Store store, uint64_t gained) {
  Refusal& refusal = refusalOf(store);
  const double now = os::dispatch::uptime();
  // A refusal for another reason than room is tried again at once, then
  // on the retry's timer, each wait longer than the one before: never once
  // per write.
  if (!refusal.forRoom) {
    if (refusal.tried && now < refusal.nextTry) return false;
    refusal.tried = true;
    double& wait = waits_[store == Store::kWrites ? 0 : 1];
    refusal.nextTry = now + wait;
    wait = std::min(wait * 2, kLongestWait);
    return true;
  }
  const uint64_t free = opener_->freeBytes();
  if (free <= refusal.freeAtFailure + gained && now < refusal.nextTry) return false;
  // A try now; while they fail, each waits longer than the one before.
  double& wait = waits_[store == Store::kWrites ? 0 : 1];
  refusal.nextTry = now + wait;
  wait = std::min(wait * 2, kLongestWait);
  // The room the record of acknowledged writes keeps in reserve is taken
  // back first: what the disk gained goes to it, not to LevelDB, and while
  // it cannot be taken the disk has no room for LevelDB either.
  if (owed_->keepRoom()) return true;
  refusal.freeAtFailure = free;
  return false;
}

std::shared_ptr<APLevelDB> FLevelDBStorageEngine::reopen(Store store, std::string* why) {
  std::shared_ptr<APLevelDB>& db = field(store);
  const char* name = storeName(store);
  if (db) db->close();
  db.reset();
  os::ErrorPtr error;
  db = opener_->reopen(name, &error);
  if (!db) {
    *why = error ? error->localizedDescription() : "unknown error";
    if (!quiet(store, "I-RDB076045", *why))
      FFWarn("I-RDB076045", "Failed to open database persistence file '%s' again: %s", name,
             why->c_str());
    // Damage met since the open (a table a compaction read): repaired once,
    // as when a read meets it.
    Refusal& refusal = refusalOf(store);
    if (refusal.refused) refusal.freeAtFailure = opener_->freeBytes();
    if (!FCacheOpener::isCorruption(error) || !repairStore(store, *why) || !field(store))
      return nullptr;
  }
  endRefusal(store);
  FFDebug("I-RDB076046", "Opened database persistence file '%s' again", name);
  if (store == Store::kWrites && owed_->hasOwedWrites()) {
    // There is room again, it seems: what earlier failures owe goes now.
    owed_->settle();
    if (refusalOf(Store::kWrites).refused) {
      *why = db->lastErrorText();
      return nullptr;
    }
  }
  return db;
}

bool FLevelDBStorageEngine::reopenRefused() {
  if (closed_) return true;
  for (Store store : {Store::kServerData, Store::kWrites}) {
    if (!refusalOf(store).refused || !reopenDue(store, 0)) continue;
    std::string why;
    reopen(store, &why);
  }
  return !refusalOf(Store::kWrites).refused && !refusalOf(Store::kServerData).refused;
}

FLevelDBStorageEngine::Refusal& FLevelDBStorageEngine::refusalOf(Store store) {
  return refusals_[store == Store::kWrites ? 0 : 1];
}

bool FLevelDBStorageEngine::quiet(Store store, const char* code, const std::string& why) {
  Refusal& refusal = refusalOf(store);
  if (!refusal.refused) return false;
  // The first line of each kind says why; the rest of the refusal is
  // counted for the line that ends it.
  if (refusal.named.insert(code).second) return false;
  ++refusal.quieted;
  if (refusal.reason.empty()) refusal.reason = why;
  return true;
}

void FLevelDBStorageEngine::endRefusal(Store store, bool closing) {
  Refusal& refusal = refusalOf(store);
  if (refusal.quieted > 0) {
    const std::string path = os::FileManager::join(basePath_, storeName(store));
    FFWarn("I-RDB076070",
           "%lu more writes to the database persistence file '%s' at %s failed while the disk "
           "refused them (%s)%s",
           refusal.quieted, storeName(store), path.c_str(), refusal.reason.c_str(),
           closing ? "; it is closed while it still refuses them" : "; it takes writes again now");
  }
  refusal = Refusal();
}

void FLevelDBStorageEngine::leaveRoomToTheRecord() {
  if (!owed_->gaveUpRoom()) return;
  for (Store store : {Store::kServerData, Store::kWrites}) {
    Refusal& refusal = refusalOf(store);
    if (refusal.refused) continue;
    refusal.refused = true;
    refusal.forRoom = true;
    refusal.reason =
        "the disk has no room but what the cache keeps for its record of acknowledged writes";
    refusal.freeAtFailure = opener_->freeBytes();
    refusal.nextTry = os::dispatch::uptime() + waits_[store == Store::kWrites ? 0 : 1];
  }
  if (reopenRetry_) reopenRetry_->start();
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
  const bool sync = store == Store::kWrites && owed_->needsSync();
  return succeeded(store, db, batch.commit(sync), why);
}

bool FLevelDBStorageEngine::succeeded(Store store, APLevelDB& db, bool ok, std::string* why) {
  if (ok) {
    waits_[store == Store::kWrites ? 0 : 1] = kFirstTry;
    opener_->notePlaces();
    return true;
  }
  *why = db.lastErrorText();
  // LevelDB's log may now end in half a record: nothing more is written
  // through this handle. The retry opens it again once the disk has room.
  Refusal& refusal = refusalOf(store);
  if (!refusal.refused) {
    refusal.refused = true;
    refusal.reason = *why;
    refusal.forRoom = APLevelDB::isLackOfRoom(*why);
    refusal.nextTry = os::dispatch::uptime() + waits_[store == Store::kWrites ? 0 : 1];
  }
  refusal.freeAtFailure = opener_->freeBytes();
  if (reopenRetry_) reopenRetry_->start();
  return false;
}

void FLevelDBStorageEngine::close() {
  if (!closed_) {
    owed_->settleAtClose();
    for (Store store : {Store::kServerData, Store::kWrites}) endRefusal(store, true);
  }
  if (reopenRetry_) reopenRetry_->stop();
  closed_ = true;
  owed_->stopRetry();
  legacy_->close();
  if (serverCacheDB_) serverCacheDB_->close();
  serverCacheDB_.reset();
  if (writesDB_) writesDB_->close();
  writesDB_.reset();
  opener_->unlockFolders();
}

bool FLevelDBStorageEngine::storeWriteRecord(const std::string& json, int64_t writeId,
                                             std::string* why) {
  lastStoreReachedLog_ = false;
  std::shared_ptr<APLevelDB> db = writable(Store::kWrites, why);
  if (!db) return false;
  // Nothing owed: one put, as LevelDB makes it (not synced: a refused one
  // never stands whole in the log).
  if (!owed_->hasOwedWrites())
    return succeeded(Store::kWrites, *db, db->setData(json, writeRecordKey(writeId)), why);
  auto batch = owed_->writesBatch(*db);
  batch->setData(json, writeRecordKey(writeId));
  // A synced batch may fail at its sync, with the record in LevelDB's log.
  const bool synced = owed_->needsSync();
  if (!commit(Store::kWrites, *db, *batch, why)) {
    lastStoreReachedLog_ = synced;
    return false;
  }
  owed_->landed();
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
    owed_->oweRecord(writeId, std::move(json), lastStoreReachedLog_);
  }
  if (error || !quiet(Store::kWrites, "I-RDB076039", why))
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
  legacy_->forgetKept(writeId);
  const bool neverStored = owed_->forgetRecord(writeId);
  const bool fromLegacy = legacy_->isLeft(writeId);
  // Its record never reached the disk: nothing of it can come back, and
  // nothing is to be removed, kept or named.
  if (neverStored && !fromLegacy) return true;
  std::string why;
  if (std::shared_ptr<APLevelDB> db = writable(Store::kWrites, &why)) {
    if (!fromLegacy && !owed_->hasOwedWrites()) {
      if (succeeded(Store::kWrites, *db, db->removeKey(writeRecordKey(writeId)), &why)) return true;
    } else {
      auto batch = owed_->writesBatch(*db);
      batch->removeKey(writeRecordKey(writeId));
      if (fromLegacy) batch->setData("", legacyMarkKey(writeId));
      if (commit(Store::kWrites, *db, *batch, &why)) {
        owed_->landed(fromLegacy ? std::optional<int64_t>(writeId) : std::nullopt);
        return true;
      }
    }
  }
  owed_->oweRemoval(writeRecordKey(writeId));
  if (fromLegacy) owed_->oweMark(writeId);
  if (!quiet(Store::kWrites, "I-RDB076040", why))
    FFWarn("I-RDB076040", "Failed to remove user write %ld on disk: %s", static_cast<long>(writeId),
           why.c_str());
  const bool kept = owed_->removalRefused({writeId}, why);
  leaveRoomToTheRecord();
  return kept;
}

bool FLevelDBStorageEngine::removeAllUserWrites() {
  Stopwatch watch;
  legacy_->forgetAllKept();
  owed_->forgetRecords();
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
    auto batch = owed_->writesBatch(*db);
    for (const std::string& key : keys) batch->removeKey(key);
    for (const auto& [writeId, key] : legacy_->left()) batch->setData("", legacyMarkKey(writeId));
    if (commit(Store::kWrites, *db, *batch, &why)) {
      // Every old entry is answered (each has its mark now): the old cache
      // goes.
      owed_->removalsLanded();
      owed_->forgetMarks();
      if (legacy_->isRunning()) legacy_->finish();
      FFDebug("I-RDB076011", "Removed %lu writes in %fms", static_cast<unsigned long>(keys.size()),
              watch.milliseconds());
      return true;
    }
  }
  std::vector<int64_t> ids;
  for (const std::string& key : keys) {
    owed_->oweRemoval(key);
    if (std::optional<int64_t> id = writeIdOfKey(key)) ids.push_back(*id);
  }
  for (const auto& [writeId, key] : legacy_->left()) {
    owed_->oweMark(writeId);
    ids.push_back(writeId);
  }
  if (!quiet(Store::kWrites, "I-RDB076010", why))
    FFWarn("I-RDB076010", "Failed to remove all users writes on disk: %s", why.c_str());
  const bool kept = owed_->removalRefused(ids, why);
  leaveRoomToTheRecord();
  return kept;
}

std::vector<FWriteRecordPtr> FLevelDBStorageEngine::userWrites() {
  std::vector<FWriteRecordPtr> writes;
  std::shared_ptr<APLevelDB> db = readable(Store::kWrites);
  if (!db) return writes;
  Stopwatch watch;
  std::vector<std::string> unreadable;
  const bool whole = db->enumerateKeysAndValues([&](const std::string& key, const std::string& data,
                                                    bool*) {
    if (startsWith(key, kLegacyMarkPrefix) || owed_->isUnremoved(key)) return;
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
  if (!whole && db->lastReadFailedForNow()) {
    // Not all of them could be read for now: none is restored (a write
    // sent out of its order, or an id given twice, would follow), and
    // nothing is repaired.
    throw os::Exception(kCacheClosedForNowException,
                        "Error initializing persistence: the pending writes in " +
                            os::FileManager::join(basePath_, "writes") +
                            " cannot be read for now: " + db->lastReadErrorText());
  }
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
  for (const auto& [writeId, write] : legacy_->keptWrites()) writes.push_back(write);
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
  if (it->failedForNow()) {
    // Nothing is known to be damaged: nothing is repaired, and the next
    // read tries again.
    if (!serverDataReadFailed_)
      FFWarn("I-RDB076052",
             "Could not read all the cached values at %s in %s for now: %s; the cache keeps them, "
             "and they are read again at the next read",
             path.toString().c_str(), os::FileManager::join(basePath_, "server_data").c_str(),
             readError.c_str());
    serverDataReadFailed_ = true;
    return node;
  }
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

void FLevelDBStorageEngine::removeAllLeafNodesOnPath(const FPath& path, APLevelDBWriteBatch& batch,
                                                     APLevelDB& db) {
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
      owed_->settle();
      return true;
    }
  }
  if (!quiet(Store::kServerData, "I-RDB076017", why))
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
      owed_->settle();
      return true;
    }
  }
  if (!quiet(Store::kServerData, "I-RDB076019", why))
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
  if (!quiet(Store::kServerData, "I-RDB076021", why))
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
  if (!whole && db->lastReadFailedForNow()) {
    // Tracked queries not all read would be made again over the stored
    // ones: the cache is not used until they can be read.
    throw os::Exception(kCacheClosedForNowException,
                        "Error initializing persistence: the tracked queries in " +
                            os::FileManager::join(basePath_, "server_data") +
                            " cannot be read for now: " + db->lastReadErrorText());
  }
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
  if (!quiet(Store::kServerData, "I-RDB076041", why))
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
  if (!quiet(Store::kServerData, "I-RDB076026", why))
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
  if (!quiet(Store::kServerData, "I-RDB076029", why))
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
  if (!quiet(Store::kServerData, "I-RDB076031", why))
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

int64_t FLevelDBStorageEngine::lowestUnusedWriteId() {
  return owed_->lowestUnusedWriteId();
}

std::string FLevelDBStorageEngine::legacyFolder(const std::string& host, const std::string& ns) {
  return FLegacyMigration::folder(rudivozeDir(), host, ns);
}

void FLevelDBStorageEngine::runLegacyMigration(const std::string& host, const std::string& ns,
                                               const LegacyWriteStored& writeStored) {
  legacy_->run(legacyFolder(host, ns), writeStored);
}

std::shared_ptr<APLevelDB> FLevelDBStorageEngine::readableWrites() {
  return readable(Store::kWrites);
}

std::shared_ptr<APLevelDB> FLevelDBStorageEngine::writableWrites(std::string* why) {
  return writable(Store::kWrites, why);
}

bool FLevelDBStorageEngine::commitWrites(APLevelDB& db, APLevelDBWriteBatch& batch,
                                         std::string* why) {
  return commit(Store::kWrites, db, batch, why);
}

uint64_t FLevelDBStorageEngine::serverCacheRepairs() const {
  return opener_->serverCacheRepairs();
}
