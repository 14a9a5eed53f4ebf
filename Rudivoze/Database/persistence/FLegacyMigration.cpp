#include "Rudivoze/Database/persistence/FLegacyMigration.h"

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "Rudivoze/Database/persistence/FCacheLayout.h"
#include "Rudivoze/Database/persistence/FOwedRemovals.h"
#include "Rudivoze/Database/persistence/FPendingPut.h"
#include "Rudivoze/Database/persistence/FPendingPutPriority.h"
#include "Rudivoze/Database/persistence/FPendingUpdate.h"
#include "Rudivoze/Database/persistence/FWritesAccess.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"

using namespace cachelayout;

FLegacyMigration::FLegacyMigration(FWritesAccess& writes, FOwedRemovals& owed)
    : writes_(writes), owed_(owed) {}

std::string FLegacyMigration::folder(const std::string& rudivozeDir, const std::string& host,
                                     const std::string& ns) {
  return rudivozeDir + "/1/" + host + "_" + ns + "/v1";
}

namespace {

// An old entry as a pending write of this cache: the write and its record.
struct LegacyWrite {
  FWriteRecordPtr write;
  os::Dictionary record;
};

std::optional<LegacyWrite> legacyWriteFrom(const std::string& value, int64_t writeId) {
  const std::set<std::string> allowed{FPendingPut::kClassName, FPendingPutPriority::kClassName,
                                      FPendingUpdate::kClassName};
  std::optional<os::ArchiveNode> root =
      os::KeyedUnarchiver::unarchivedObject(os::Data(value.begin(), value.end()), "root", allowed);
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

// Every step of `path` below the container's root looked at itself, a link
// not followed: here (true) when each is a folder. Otherwise what the
// first step that is not (`where`) gave: absent when nothing is there, not
// ours with what it is, failed when it could not be looked at (nothing is
// known of it then).
os::Found<bool> foldersAllTheWay(const std::string& path, std::string* where) {
  std::string root;
  try {
    root = os::Container::root();
  } catch (const std::exception&) {
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string at = root;
  std::string rest = path;
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    rest = path.substr(root.size() + 1);
  } else {
    at.clear();
  }
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") {
      if (at.empty() && end == 0) at = "/";
      continue;
    }
    at = at.empty() ? part : (at == "/" ? "/" + part : at + "/" + part);
    os::Found<bool> step = os::OwnFolder::check(at);
    if (step.isHere()) continue;
    *where = at;
    return step;
  }
  return os::Found<bool>::here(true);
}

std::string legacyReason(const os::ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string("unknown error");
}

// The line for a step of the old cache's folder that could not be looked
// at: nothing is migrated or removed now, a later start looks again.
void lookFailed(const std::string& where, const os::Found<bool>& look) {
  FFWarn("I-RDB076008",
         "Failed to migrate old database: %s could not be looked at for now (%s); it is looked "
         "at again at the next start",
         where.c_str(), legacyReason(look.error()).c_str());
}

// Removes every file of the app's own in `folder` and every folder in it
// that empties so, each reached through the folder that holds it, no link
// followed. What is not the app's own (a link, a FIFO, a file another name
// shares, ...) is neither followed nor removed: it stays where it is, and
// so do the folders that hold it, each named in `left` with its kind ("<path>
// is a symbolic link"), as is what could not be removed, with the reason.
void removeOwnEntries(const os::HeldFolder& folder, std::vector<std::string>* left) {
  os::ErrorPtr error;
  const os::Found<std::vector<os::OwnEntry>> entries = folder.list();
  if (!entries.isHere()) {
    left->push_back(legacyReason(entries.error()));
    return;
  }
  for (const os::OwnEntry& entry : *entries) {
    const std::string at = folder.pathOf(entry.name);
    if (entry.isFolder()) {
      const os::Found<os::HeldFolder> inner = folder.openFolder(entry.name);
      if (!inner.isHere()) {
        const std::string kind = inner.kind();
        left->push_back(kind.empty() ? legacyReason(inner.error()) : at + " is " + kind);
        continue;
      }
      const size_t before = left->size();
      removeOwnEntries(*inner, left);
      if (left->size() == before && !folder.removeFolder(entry.name, &error))
        left->push_back(legacyReason(error));
    } else if (entry.isOwnFile()) {
      std::string movedTo;
      if (folder.removeOwnFile(entry.name, os::NotOursThere::Leave, &movedTo, &error) ||
          os::posixCode(error) == ENOENT)
        continue;
      // Swapped since it was listed: what stands there now stays.
      const os::FileKind kind = os::fileKind(error);
      if (kind.empty()) {
        left->push_back(legacyReason(error));
      } else {
        left->push_back(at + " is " + kind +
                        (movedTo.empty() ? std::string() : ", moved aside to " + movedTo));
      }
    } else {
      left->push_back(at + " is " + entry.kind);
    }
  }
}

}  // namespace

void FLegacyMigration::run(const std::string& folder, const WriteStored& writeStored) {
  std::string where;
  const os::Found<bool> folders = foldersAllTheWay(folder, &where);
  if (folders.hasFailed()) {
    // Not looked at: whether an old database is there is not known, so
    // neither it nor the marks of writes moved from it are touched.
    lookFailed(where, folders);
    return;
  }
  if (!folders.isHere()) {
    // Only a link leads elsewhere; anything else in a folder's place holds
    // no old database, as when nothing is there.
    const std::string kind = folders.kind();
    if (kind != "a symbolic link") {
      removeMarks();
      return;
    }
    // Not an earlier build's folder of this app: what lies behind it is
    // neither read nor sent nor removed, and the marks of writes moved
    // from it stay as they are.
    FFWarn("I-RDB076049",
           "The legacy database folder %s is %s, not a folder of the app's own; it is not "
           "migrated and is left as it is",
           where.c_str(), kind.c_str());
    return;
  }
  {
    // The old database's own folder too, when it is there: LevelDB never
    // opens a database through a link.
    const std::string puts = os::FileManager::join(folder, "outstanding_puts");
    const os::Found<bool> putsFolders = foldersAllTheWay(puts, &where);
    if (putsFolders.hasFailed()) {
      lookFailed(where, putsFolders);
      return;
    }
    if (putsFolders.isNotOurs() && putsFolders.kind() == "a symbolic link") {
      FFWarn("I-RDB076049",
             "The legacy database folder %s is %s, not a folder of the app's own; it is not "
             "migrated and is left as it is",
             where.c_str(), putsFolders.kind().c_str());
      return;
    }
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
  const bool whole =
      legacy->enumerateKeysAndValues([&](const std::string& key, const std::string& value, bool*) {
        entries.emplace_back(key, value);
      });
  // Entries the system failed to read for now are not known: the old
  // folder, which holds them, stays for a later start.
  const bool unreadNow = !whole && legacy->lastReadFailedForNow();
  legacyFolder_ = folder;
  legacyDB_ = legacy;
  migrating_ = true;
  unsigned long migrated = 0;
  unsigned long unstored = 0;
  // Once this cache refuses a write, the rest waits in the old one too.
  bool storing = true;
  std::string why;
  for (const auto& [key, value] : entries) {
    const std::optional<int64_t> writeId = writeIdOfKey(key);
    std::optional<LegacyWrite> write;
    if (writeId) write = legacyWriteFrom(value, *writeId);
    if (!write) {
      FFWarn("I-RDB076003", "Failed to migrate legacy write, meh!");
      continue;
    }
    const int64_t id = *writeId;
    legacyLeft_[id] = key;
    std::shared_ptr<APLevelDB> writes = writes_.readableWrites();
    const bool recorded = owed_.isRecorded(id);
    if (recorded || (writes && writes->dataForKey(legacyMarkKey(id)))) {
      // Sent from the old cache by an earlier start and acknowledged. A
      // mark stands for it once the record of acknowledged writes is
      // emptied.
      if (recorded) owed_.oweMark(id);
      dropEntry(id);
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
      dropEntry(id);
      continue;
    }
    bool stored = false;
    if (jsonError) {
      why = jsonError->localizedDescription();
    } else if (!storing) {
      why = "a write before it could not be stored";
    } else {
      stored = storing = writes_.storeWriteRecord(json, id, &why);
    }
    if (stored) {
      ++migrated;
      if (writeStored) writeStored(id);
      // Once stored here the old entry goes, so that a migration stopped
      // halfway never brings a write back after it was sent.
      dropEntry(id);
      continue;
    }
    FFWarn("I-RDB076039", "Failed to save user write %ld on disk: %s", static_cast<long>(id),
           why.c_str());
    ++unstored;
    keptLegacy_[id] = write->write;
    if (!jsonError) owed_.oweRecord(id, json);
  }
  migrating_ = false;
  FFWarn("I-RDB076004", "Migrated %lu writes", migrated);
  if (unstored > 0) {
    FFWarn("I-RDB076008",
           "Failed to migrate old database: %lu writes could not be stored; they are sent from "
           "the old database until stored here or acknowledged",
           unstored);
  }
  if (unreadNow) {
    FFWarn("I-RDB076008",
           "Failed to migrate old database: %s could not be read to its end for now (%s); what "
           "was not read stays there for a later start",
           os::FileManager::join(folder, "outstanding_puts").c_str(),
           legacy->lastReadErrorText().c_str());
    return;
  }
  if (legacyLeft_.empty()) finish();
}

void FLegacyMigration::dropEntry(int64_t writeId) {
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

void FLegacyMigration::finish() {
  if (legacyDB_) legacyDB_->close();
  legacyDB_.reset();
  if (legacyFolder_.empty()) return;
  const std::string folder = std::move(legacyFolder_);
  legacyFolder_.clear();
  FFWarn("I-RDB076005", "Deleting legacy database...");
  // Reached from the container's root, each step entered without following
  // a link, and emptied through the folder held so.
  const size_t slash = folder.rfind('/');
  const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  os::ErrorPtr error;
  std::optional<os::HeldFolder> parent;
  std::optional<os::HeldFolder> legacy;
  if (os::Found<os::HeldFolder> opened =
          os::HeldFolder::open(slash == std::string::npos ? "." : folder.substr(0, slash));
      opened.isHere()) {
    parent = std::move(opened).value();
    os::Found<os::HeldFolder> inner = parent->openFolder(name);
    if (inner.isHere()) legacy = std::move(inner).value();
    error = inner.error();
  } else {
    error = opened.error();
  }
  if (!legacy) {
    const os::FileKind kind = os::fileKind(error);
    if (!kind.empty()) {
      // Swapped since it was read: what stands there now is not removed.
      FFWarn("I-RDB076006",
             "Failed to delete legacy database: %s is %s, not a folder of the app's "
             "own; it is left as it is",
             os::filePath(error).c_str(), kind.c_str());
      return;
    }
    if (os::posixCode(error) != ENOENT) {
      FFWarn("I-RDB076006", "Failed to delete legacy database: %s", legacyReason(error).c_str());
      return;
    }
  } else {
    std::vector<std::string> left;
    removeOwnEntries(*legacy, &left);
    if (left.empty() && !parent->removeFolder(name, &error)) left.push_back(legacyReason(error));
    if (!left.empty()) {
      std::string text;
      for (const std::string& entry : left) text += (text.empty() ? "" : "; ") + entry;
      FFWarn("I-RDB076006",
             "Failed to delete legacy database: %s; what is not the app's own is left as it is",
             text.c_str());
      return;
    }
  }
  FFWarn("I-RDB076007", "Finished migrating legacy database.");
  // No old entry is left for a mark to stand for.
  legacyLeft_.clear();
  keptLegacy_.clear();
  owed_.forgetMarks();
  removeMarks();
}

void FLegacyMigration::removeMarks() {
  std::shared_ptr<APLevelDB> db = writes_.readableWrites();
  if (!db) return;
  std::vector<std::string> marks;
  db->enumerateKeysWithPrefix(kLegacyMarkPrefix,
                              [&](const std::string& key, bool*) { marks.push_back(key); });
  if (marks.empty()) return;
  std::string why;
  db = writes_.writableWrites(&why);
  if (!db) return;
  auto batch = db->beginWriteBatch();
  for (const std::string& key : marks) batch->removeKey(key);
  // Left for a later start when the disk refuses: they harm nothing.
  if (!writes_.commitWrites(*db, *batch, &why))
    FFDebug("I-RDB076049", "Failed to remove the marks of legacy writes: %s", why.c_str());
}

void FLegacyMigration::landed(const std::vector<int64_t>& stored, const std::set<int64_t>& marked) {
  for (int64_t writeId : stored) {
    if (keptLegacy_.erase(writeId)) dropEntry(writeId);
  }
  for (int64_t writeId : marked) dropEntry(writeId);
  if (!migrating_ && !legacyFolder_.empty() && legacyLeft_.empty()) finish();
}

void FLegacyMigration::close() {
  if (legacyDB_) legacyDB_->close();
  legacyDB_.reset();
}
