#include "Rudivoze/Database/persistence/FOwedRemovals.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include "Rudivoze/Database/persistence/FAcknowledgedWrites.h"
#include "Rudivoze/Database/persistence/FCacheLayout.h"
#include "Rudivoze/Database/persistence/FFolderLocks.h"
#include "Rudivoze/Database/persistence/FOwnTree.h"
#include "Rudivoze/Database/persistence/FStorageEngine.h"
#include "Rudivoze/Database/persistence/FWritesAccess.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

using namespace cachelayout;

FOwedRemovals::FOwedRemovals(std::string basePath, FWritesAccess& writes, Landed landed)
    : basePath_(std::move(basePath)), writes_(writes), landed_(std::move(landed)) {}

FOwedRemovals::~FOwedRemovals() = default;

std::shared_ptr<APLevelDBWriteBatch> FOwedRemovals::writesBatch(APLevelDB& db) const {
  auto batch = db.beginWriteBatch();
  for (const auto& [writeId, json] : unsavedRecords_) batch->setData(json, writeRecordKey(writeId));
  for (const std::string& key : unremovedKeys_) batch->removeKey(key);
  for (int64_t writeId : legacyMarksOwed_) batch->setData("", legacyMarkKey(writeId));
  return batch;
}

void FOwedRemovals::settle() {
  if (!hasOwedWrites()) return;
  std::string why;
  std::shared_ptr<APLevelDB> db = writes_.writableWrites(&why);
  // Opening the database again may have settled them already.
  if (!db || !hasOwedWrites()) return;
  auto batch = writesBatch(*db);
  if (!writes_.commitWrites(*db, *batch, &why)) {
    FFWarn("I-RDB076040", "Failed to store or remove %lu user writes on disk: %s",
           static_cast<unsigned long>(owedWrites()), why.c_str());
    return;
  }
  FFDebug("I-RDB076047", "Stored or removed %lu user writes that earlier failed to",
          static_cast<unsigned long>(owedWrites()));
  landed();
}

void FOwedRemovals::landed(std::optional<int64_t> alsoMarked) {
  // Stored here now: old-cache writes among them leave the old cache.
  std::vector<int64_t> stored;
  for (const auto& [writeId, json] : unsavedRecords_) stored.push_back(writeId);
  unsavedRecords_.clear();
  mayHaveLanded_.clear();
  removalsLanded();
  std::set<int64_t> marked = std::move(legacyMarksOwed_);
  legacyMarksOwed_.clear();
  if (alsoMarked) marked.insert(*alsoMarked);
  if (landed_) landed_(stored, marked);
}

// ---- What the disk refused: the record of acknowledged writes and the retry

void FOwedRemovals::open(FRemovalRetry::Attempt attempt) {
  // Earlier builds kept room for removals in a file of their own; the
  // record of acknowledged writes does that job now.
  // Only a file of the cache's own goes, through the folder the cache
  // holds; anything else there is left, named.
  const std::string oldReserve = os::FileManager::join(basePath_, "reserve");
  std::string kind;
  if (!fowntree::removeOwnFile(oldReserve, &kind) && !kind.empty())
    FFWarn("I-RDB076062",
           "%s is %s, not a file of the cache's own: left as it is, not removed with the room "
           "earlier builds kept there",
           oldReserve.c_str(), kind.c_str());
  acknowledged_ = std::make_unique<FAcknowledgedWrites>(basePath_);
  retry_ = std::make_unique<FRemovalRetry>(os::dispatch::Queue::current(), std::move(attempt));
  // Made by the retry once the disk has room for it.
  if (!acknowledged_->open()) {
    // A record that could not be read for now may name writes the server
    // took: none of the pending writes may be restored (or a new one given
    // an id it names) until it is read. It stays as it is.
    if (!acknowledged_->unreadableNow().empty())
      throw os::Exception(kCacheClosedForNowException,
                          "Error initializing persistence: the record of acknowledged writes " +
                              acknowledged_->unreadableNow());
    retry_->start();
  }
  // Acknowledged before the last run ended, while the disk refused their
  // removal: never sent, removed now when the disk takes it. The ids of a
  // damaged record that could not be made again count as well.
  const std::vector<int64_t> ids(acknowledged_->ids().begin(), acknowledged_->ids().end());
  const bool wasFull = acknowledged_->full();
  for (int64_t writeId : ids) unremovedKeys_.insert(writeRecordKey(writeId));
  if (!ids.empty()) settle();
  const bool removed = acknowledged_->empty();
  if (!removed) retry_->start();
  const std::string listed = FAcknowledgedWrites::describe(ids);
  using Found = FAcknowledgedWrites::Found;
  const Found found = acknowledged_->found();
  if (found == Found::kMissing || found == Found::kDamaged || wasFull) {
    // Writes acknowledged in the last run may be among those restored:
    // the record that would name them is gone, damaged or was full.
    const unsigned long restored = restoredWrites();
    if (found == Found::kMissing && restored == 0) return;
    std::string state = "is missing";
    if (found == Found::kDamaged) {
      state = "is damaged (" + acknowledged_->damage() + ") and " +
              (acknowledged_->isOpen() ? "made again" : "cannot be made again yet");
    } else if (found != Found::kMissing) {
      state = "was full (" + std::to_string(FAcknowledgedWrites::kCapacity) + " ids)";
    }
    std::string named;
    if (!ids.empty()) {
      named = "; the " + std::to_string(ids.size()) + " acknowledged writes it names (" + listed +
              (removed ? ") are removed"
                       : ") are not sent, and are removed once the disk takes their removal");
    }
    const std::string shown = acknowledged_->path();
    if (restored == 0) {
      FFWarn("I-RDB076064", "The record of acknowledged writes %s %s: no write is restored%s",
             shown.c_str(), state.c_str(), named.c_str());
    } else {
      FFWarn("I-RDB076064",
             "The record of acknowledged writes %s %s: the cache cannot tell whether the %lu "
             "writes it restores were acknowledged, and any of them may be sent again%s",
             shown.c_str(), state.c_str(), restored, named.c_str());
    }
    return;
  }
  if (ids.empty()) return;
  if (removed) {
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
}

unsigned long FOwedRemovals::restoredWrites() {
  unsigned long restored = 0;
  if (std::shared_ptr<APLevelDB> db = writes_.readableWrites()) {
    db->enumerateKeys([&](const std::string& key, bool*) {
      if (isWriteRecordKey(key) && !unremovedKeys_.count(key)) ++restored;
    });
  }
  return restored;
}

bool FOwedRemovals::removalRefused(const std::vector<int64_t>& writeIds, const std::string& why) {
  const bool first = !acknowledged_ || acknowledged_->empty();
  const std::vector<int64_t> unrecorded =
      acknowledged_ ? acknowledged_->record(writeIds) : writeIds;
  if (!unrecorded.empty()) {
    unnamed_.insert(unrecorded.begin(), unrecorded.end());
    unnamedReason_ = "it could not be made";
    const bool full = acknowledged_ && acknowledged_->isOpen() && acknowledged_->full();
    if (acknowledged_ && acknowledged_->isOpen()) {
      unnamedReason_ =
          full ? "it is full, at " + std::to_string(FAcknowledgedWrites::kCapacity) + " ids"
          : acknowledged_->gaveUpRoom()
              ? "it could not be written, even after giving up the room kept in reserve for it"
              : "it could not be written";
    }
    unnamedWhy_ = why;
    // A record the disk refuses names them now, before their
    // acknowledgement is reported: a kill that follows leaves none of them
    // unnamed. A full record refuses every removal that follows; those
    // are named together in one line by the next retry (or the close).
    if (!full) nameUnrecorded();
  } else if (first && acknowledged_ && !acknowledged_->empty()) {
    FFWarn("I-RDB076060",
           "The disk refused to remove acknowledged writes (%s): their ids are kept in %s, so "
           "that they are never sent again, until the disk takes the removals",
           why.c_str(), acknowledged_->path().c_str());
  }
  if (retry_) retry_->start();
  return unrecorded.empty();
}

void FOwedRemovals::nameUnrecorded() {
  if (unnamed_.empty()) return;
  const std::vector<int64_t> ids(unnamed_.begin(), unnamed_.end());
  FFWarn("I-RDB076061",
         "Could not keep the %lu acknowledged writes %s in the record of acknowledged writes %s "
         "(%s): they may be sent again after a restart unless the disk takes their removal "
         "first (%s)",
         static_cast<unsigned long>(ids.size()), FAcknowledgedWrites::describe(ids).c_str(),
         acknowledged_ ? acknowledged_->path().c_str() : "", unnamedReason_.c_str(),
         unnamedWhy_.c_str());
  unnamed_.clear();
}

void FOwedRemovals::removalsLanded() {
  unremovedKeys_.clear();
  // In LevelDB now: none of them comes back.
  unnamed_.clear();
  if (acknowledged_ && !acknowledged_->empty()) acknowledged_->clear();
  // The disk took writes: the room kept in reserve is taken again, if it went.
  if (acknowledged_ && acknowledged_->isOpen()) acknowledged_->keepRoom();
}

bool FOwedRemovals::retry() {
  if (writes_.isClosed() || !acknowledged_) return true;
  nameUnrecorded();
  if (!acknowledged_->isOpen() && freeBytes() > 2 * FAcknowledgedWrites::kFileBytes) {
    acknowledged_->open();
  }
  // What the disk refused goes once the writes database takes writes
  // again: whether (and how often) it is opened again to find out is the
  // writes database's to tell, so that a lifted quota, which frees no
  // byte, is noticed too.
  if (hasOwedWrites()) settle();
  if (hasOwedWrites()) return false;
  return acknowledged_->isOpen();
}

bool FOwedRemovals::gaveUpRoom() const {
  return acknowledged_ && acknowledged_->gaveUpRoom();
}

bool FOwedRemovals::keepRoom() {
  return !acknowledged_ || !acknowledged_->isOpen() || acknowledged_->keepRoom();
}

uint64_t FOwedRemovals::freeBytes() const {
  // Asked of the folder the cache holds, not of whatever its path names now.
  const int held = ffolderlocks::heldFolder(basePath_);
  if (held < 0) return 0;
  struct statvfs fs {};
  const bool known = ::fstatvfs(held, &fs) == 0;
  ::close(held);
  return known ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
}

int64_t FOwedRemovals::lowestUnusedWriteId() const {
  if (!acknowledged_ || acknowledged_->empty()) return 0;
  return *acknowledged_->ids().rbegin() + 1;
}

bool FOwedRemovals::needsSync() const {
  return acknowledged_ && !acknowledged_->empty();
}

bool FOwedRemovals::isRecorded(int64_t writeId) const {
  return acknowledged_ && acknowledged_->ids().count(writeId) > 0;
}

void FOwedRemovals::forgetAll() {
  unnamed_.clear();
  unsavedRecords_.clear();
  mayHaveLanded_.clear();
  legacyMarksOwed_.clear();
  unremovedKeys_.clear();
}

void FOwedRemovals::settleAtClose() {
  settle();
  nameUnrecorded();
  if (!hasOwedWrites()) return;
  const size_t kept = acknowledged_ ? acknowledged_->ids().size() : 0;
  FFWarn("I-RDB076065",
         "Closing the disk cache %s with work the disk refused: %lu acknowledged writes not "
         "removed (%lu of them kept in %s, not to be sent again), %lu pending writes not "
         "stored (sent only while this process lives)",
         basePath_.c_str(), static_cast<unsigned long>(unremovedKeys_.size()),
         static_cast<unsigned long>(kept),
         acknowledged_ ? acknowledged_->path().c_str() : "no record",
         static_cast<unsigned long>(unsavedRecords_.size()));
}

void FOwedRemovals::stopRetry() {
  if (retry_) retry_->stop();
}
