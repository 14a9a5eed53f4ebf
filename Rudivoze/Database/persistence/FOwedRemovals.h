// FOwedRemovals: what the disk refused the cache's writes database and is
// owed to it: removals of acknowledged writes, records of pending writes,
// the marks of old-cache writes; with the record of acknowledged writes
// (FAcknowledgedWrites) that keeps refused removals across a restart and
// the retry (FRemovalRetry) that tries them again while the disk gains
// room.
//
// What a caller may rely on:
//  - A pending write whose removal failed is no pending write any more
//    (isUnremoved()), so that a write acknowledged once is never restored.
//    Its id is kept in the record of acknowledged writes; where it cannot
//    be (the record is full or could not be made or written), the writes
//    that may be sent again after a restart are named together, in
//    ranges, in one line (I-RDB076061) at the next retry or at close,
//    unless their removals land first. Where the record refuses the write
//    even after giving up the room it keeps in reserve (or could not be
//    made), they are named at once, before the removal is answered; a
//    write whose record never reached the disk has nothing to remove and is
//    neither kept nor named.
//  - open() removes the writes the record names (or, while the disk
//    refuses, skips them) before anything is read, and the record is
//    emptied once LevelDB holds the removals (a synced batch: see
//    needsSync()). lowestUnusedWriteId() keeps new writes off those ids.
//    Where the record is missing while LevelDB holds writes, damaged, or
//    full, one line (I-RDB076064) says that the cache cannot tell whether
//    the writes it restores were acknowledged, and counts them.
//  - writesBatch() carries what is owed with the next write to the writes
//    database; landed() says it succeeded. settle() makes what is owed now
//    when the disk takes it; retry() does so on the retry's timer, as
//    often as the writes database is opened again to try (FWritesAccess).
//  - keepRoom() takes the room the record keeps in reserve again, if it
//    went: true when it is held (or there is no record to keep it for).
//  - The hook given is told which records and marks landed, so that the
//    old cache's entries they stand for can go.
//  - No locking: one caller (the cache's queue) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FRemovalRetry.h"

class FAcknowledgedWrites;
class FWritesAccess;

class FOwedRemovals {
 public:
  // Records (by write id) and marks of old-cache writes that landed.
  using Landed =
      std::function<void(const std::vector<int64_t>& stored, const std::set<int64_t>& marked)>;

  FOwedRemovals(std::string basePath, FWritesAccess& writes, Landed landed);
  ~FOwedRemovals();
  FOwedRemovals(const FOwedRemovals&) = delete;
  FOwedRemovals& operator=(const FOwedRemovals&) = delete;

  // Opens the record of acknowledged writes and removes what it names;
  // sets up the retry, which runs `attempt` on the caller's queue. Throws
  // kCacheClosedForNowException, leaving the record as it is, when it could
  // not be read for now.
  void open(FRemovalRetry::Attempt attempt);

  bool hasOwedWrites() const {
    return !unsavedRecords_.empty() || !unremovedKeys_.empty() || !legacyMarksOwed_.empty();
  }
  size_t owedWrites() const {
    return unsavedRecords_.size() + unremovedKeys_.size() + legacyMarksOwed_.size();
  }
  // A batch on the writes database that carries the deletions and marks
  // owed from writes that failed before.
  std::shared_ptr<APLevelDBWriteBatch> writesBatch(APLevelDB& db) const;
  // Makes the owed deletions and marks now, when the disk takes them.
  void settle();
  // A batch that carried the owed work (and the mark of `alsoMarked`) is
  // committed.
  void landed(std::optional<int64_t> alsoMarked = std::nullopt);
  // Removals the disk refused for `why`: their ids go into the record of
  // acknowledged writes. Answers whether every one of them is kept there.
  bool removalRefused(const std::vector<int64_t>& writeIds, const std::string& why);
  // The owed removals are in LevelDB now (a synced batch): the record of
  // acknowledged writes is emptied.
  void removalsLanded();
  // One retry of what is owed; true when nothing is left.
  bool retry();
  bool keepRoom();
  // Whether the last refused removal took the room the record kept in
  // reserve: what the disk has is the record's now.
  bool gaveUpRoom() const;
  // Settles what it can; a close that leaves some owed says so in one line.
  void settleAtClose();
  void stopRetry();

  // A batch on the writes database must be synced: ids wait in the record.
  bool needsSync() const;
  int64_t lowestUnusedWriteId() const;
  bool isRecorded(int64_t writeId) const;
  bool isUnremoved(const std::string& key) const { return unremovedKeys_.count(key) > 0; }

  // A pending write's record the disk refused. `mayHaveLanded`: the
  // refusal came from a sync, after LevelDB wrote it to its log, so it may
  // be there after a restart all the same.
  void oweRecord(int64_t writeId, std::string json, bool mayHaveLanded = true) {
    unsavedRecords_[writeId] = std::move(json);
    if (mayHaveLanded) mayHaveLanded_.insert(writeId);
  }
  // Forgets the owed record of `writeId`; true when that write surely never
  // reached the disk (nothing of it to remove).
  bool forgetRecord(int64_t writeId) {
    const bool owed = unsavedRecords_.erase(writeId) > 0;
    const bool perhaps = mayHaveLanded_.erase(writeId) > 0;
    return owed && !perhaps;
  }
  void forgetRecords() {
    unsavedRecords_.clear();
    mayHaveLanded_.clear();
  }
  void oweRemoval(const std::string& key) { unremovedKeys_.insert(key); }
  void oweMark(int64_t writeId) { legacyMarksOwed_.insert(writeId); }
  void forgetMarks() { legacyMarksOwed_.clear(); }
  // The databases go: nothing is owed to them.
  void forgetAll();

 private:
  // Free bytes on the disk that holds the cache (0 when unknown).
  uint64_t freeBytes() const;
  // How many records of pending writes the cache restores: those in the
  // writes database that no owed removal stands for.
  unsigned long restoredWrites();
  // The line that names the writes the record could not keep.
  void nameUnrecorded();

  std::string basePath_;
  FWritesAccess& writes_;
  Landed landed_;
  std::unique_ptr<FAcknowledgedWrites> acknowledged_;
  std::unique_ptr<FRemovalRetry> retry_;
  // Records of pending writes that could not be stored yet (JSON by id).
  std::map<int64_t, std::string> unsavedRecords_;
  // Those among them whose refusal may have left them on the disk.
  std::set<int64_t> mayHaveLanded_;
  // Records of acknowledged writes that could not be deleted yet.
  std::set<std::string> unremovedKeys_;
  // Ids whose acknowledgement mark could not be written yet.
  std::set<int64_t> legacyMarksOwed_;
  // Acknowledged writes the record could not keep, not named yet; why the
  // record could not, and the disk's reason.
  std::set<int64_t> unnamed_;
  std::string unnamedReason_;
  std::string unnamedWhy_;
};
