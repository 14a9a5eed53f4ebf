// FLateCache: the disk cache of a repo whose open failed for now when the
// repo started: one of its files could not be read, looked at or opened
// (an I/O error, no memory, no descriptors, an interrupted call), and
// nothing in it was touched. The repo runs without it, and this keeps the
// writes the repo makes meanwhile until the cache opens.
//
// What a caller may rely on:
//  - The open is the repo's own (the function given), tried again at each
//    user write and every second on the given queue's clock while writes
//    wait, until it opens or fails for a lasting reason (said in one line,
//    I-RDB038027; the writes then live in memory only).
//  - Once it opens, every write made since the start that was neither
//    acknowledged nor reverted is stored there, in the order made, and each
//    later one as it is made; one line (I-RDB038030) says so. Stored writes
//    are removed from it when acknowledged or reverted.
//  - The writes the cache held from before are neither restored nor sent by
//    this run (their order before this run's writes could not be kept):
//    they stay on disk for the next start. This run's writes are stored
//    under ids above every id the cache holds or names as acknowledged, in
//    their order, so that the next start restores them after those.
//  - Only the pending writes go to the cache: the server data it holds is
//    neither read nor written by this run.
//  - Everything is called on the repo's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/dispatch/Dispatch.h"

class FRemovalRetry;
class FStorageEngine;

class FLateCache : public std::enable_shared_from_this<FLateCache> {
 public:
  // Opens the cache as the repo's start does: nullptr when it refuses for
  // a lasting reason it has said itself; throws as that open throws.
  using Open = std::function<std::shared_ptr<FStorageEngine>()>;

  FLateCache(Open open, os::dispatch::QueuePtr queue);
  ~FLateCache();
  FLateCache(const FLateCache&) = delete;
  FLateCache& operator=(const FLateCache&) = delete;

  // A user write the repo made under `writeId`.
  void saveOverwrite(const FNodePtr& node, const FPathPtr& path, int64_t writeId);
  void saveMerge(const FCompoundWritePtr& merge, const FPathPtr& path, int64_t writeId);
  // The write `writeId` was acknowledged or reverted.
  void removeWrite(int64_t writeId);
  // Every write of this run was purged.
  void removeAllWrites();
  void close();
  bool isOpen() const { return engine_ != nullptr; }

 private:
  void save(FWriteRecordPtr write);
  // One try of the open; true when nothing is left to try (open, or given
  // up).
  bool tryOpen();
  void store(const FWriteRecord& write);

  Open open_;
  os::dispatch::QueuePtr queue_;
  std::unique_ptr<FRemovalRetry> retry_;
  std::shared_ptr<FStorageEngine> engine_;
  // A write of this run is stored under its id plus this.
  int64_t offset_ = 0;
  // Writes made while the cache could not be opened, by id.
  std::map<int64_t, FWriteRecordPtr> waiting_;
  // Writes of this run stored in the cache, by their id in this run.
  std::set<int64_t> stored_;
  // Given up (a lasting failure) or closed.
  bool done_ = false;
  unsigned long tries_ = 0;
};
