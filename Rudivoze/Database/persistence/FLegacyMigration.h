// FLegacyMigration: moves the pending writes of the old single-file cache
// (<rudivozeDir>/1/<host>_<namespace>/v1, "outstanding_puts") into the
// disk cache's writes database under their write ids.
//
// What a caller may rely on:
//  - run() moves each old entry, removed once its write is stored here,
//    and removes the old folder once every write is stored. Stopped at any
//    point (a crash), it resumes at the next start and stores each write
//    once. An old write never replaces a record the cache holds under its
//    id (a newer write has it: the old one is dropped, logged).
//  - A write that could not be stored stays in the old folder and is
//    answered from memory (keptWrites()), under its id; once it (or a moved
//    write whose old entry could not be deleted) is acknowledged, a mark in
//    the writes database keeps any later start from sending it again, and
//    its old entry goes (landed()). The old folder goes with the last one.
//  - No locking: one caller (the cache's queue) at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"

class FOwedRemovals;
class FWritesAccess;

class FLegacyMigration {
 public:
  // Called after a migrated write is stored here, before its old entry goes.
  using WriteStored = std::function<void(int64_t writeId)>;

  FLegacyMigration(FWritesAccess& writes, FOwedRemovals& owed);

  // The old single-file cache's folder of a database below `rudivozeDir`.
  static std::string folder(const std::string& rudivozeDir, const std::string& host,
                            const std::string& ns);
  void run(const std::string& folder, const WriteStored& writeStored = {});

  // Owed records (by id) and marks landed in the writes database: the old
  // entries they stand for go.
  void landed(const std::vector<int64_t>& stored, const std::set<int64_t>& marked);
  // The old cache is still there (entries of it are left).
  bool isRunning() const { return !legacyFolder_.empty(); }
  // Removes the old cache: every entry of it is answered.
  void finish();
  bool isLeft(int64_t writeId) const { return legacyLeft_.count(writeId) > 0; }
  // The write id and key of each old entry left.
  const std::map<int64_t, std::string>& left() const { return legacyLeft_; }
  // The old writes that could not be stored here, by id.
  const std::map<int64_t, FWriteRecordPtr>& keptWrites() const { return keptLegacy_; }
  void forgetKept(int64_t writeId) { keptLegacy_.erase(writeId); }
  void forgetAllKept() { keptLegacy_.clear(); }
  void close();

 private:
  // The old cache's entry of `writeId`, still there after its migration.
  void dropEntry(int64_t writeId);
  void removeMarks();

  FWritesAccess& writes_;
  FOwedRemovals& owed_;
  bool migrating_ = false;
  // The old cache while entries of it are left: its folder, its database,
  // the write id and key of each entry left, and the writes of those that
  // could not be stored here.
  std::string legacyFolder_;
  std::shared_ptr<APLevelDB> legacyDB_;
  std::map<int64_t, std::string> legacyLeft_;
  std::map<int64_t, FWriteRecordPtr> keptLegacy_;
};
