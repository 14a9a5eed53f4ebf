/*
 * Holds user writes in memory while the disk cache cannot be opened, and moves them into it once
 * it can. save() puts a write in waiting_ and calls tryOpen(), which opens the engine if needed
 * and passes what waits to store(); after a failure for now, a timer repeats the call.
 * removeWrite() looks in waiting_ first and then in stored_. Once done_ is set, new writes are
 * ignored.
 */
#include "Rudivoze/Database/core/FLateCache.h"

#include <algorithm>
#include <exception>

#include "Rudivoze/Database/persistence/FRemovalRetry.h"
#include "Rudivoze/Database/persistence/FStorageEngine.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/Error.h"

FLateCache::FLateCache(Open open, os::dispatch::QueuePtr queue)
    : open_(std::move(open)), queue_(std::move(queue)) {}

FLateCache::~FLateCache() {
  close();
}

void FLateCache::saveOverwrite(const FNodePtr& node, const FPathPtr& path, int64_t writeId) {
  save(std::make_shared<const FWriteRecord>(path, node, writeId, true));
}

void FLateCache::saveMerge(const FCompoundWritePtr& merge, const FPathPtr& path,
                           int64_t writeId) {
  save(std::make_shared<const FWriteRecord>(path, merge, writeId));
}

void FLateCache::save(FWriteRecordPtr write) {
  if (done_) return;
  // Goes through waiting_ even when the engine is open, since tryOpen() stores it from there.
  waiting_[write->writeId()] = std::move(write);
  // Tried again at each write, and every second while writes wait.
  if (tryOpen()) {
    if (retry_) retry_->stop();
    return;
  }
  if (!retry_) {
    // Weak, so that the timer does not keep this object alive. The step reports true when the
    // object is gone, nothing waits or tryOpen() has settled the matter.
    std::weak_ptr<FLateCache> weak = weak_from_this();
    retry_ = std::make_unique<FRemovalRetry>(queue_, [weak] {
      std::shared_ptr<FLateCache> self = weak.lock();
      return !self || self->waiting_.empty() || self->tryOpen();
    });
  }
  retry_->start();
}

bool FLateCache::tryOpen() {
  if (done_) return true;
  if (engine_) {
    for (const auto& [writeId, write] : waiting_) store(*write);
    waiting_.clear();
    return true;
  }
  ++tries_;
  std::shared_ptr<FStorageEngine> engine;
  std::vector<FWriteRecordPtr> before;
  try {
    engine = open_();
    if (!engine) {
      // Refused for a lasting reason, said by the open itself.
      done_ = true;
      FFLog("I-RDB038027",
            "Could not open the disk cache, running without it: the %lu writes this launch made "
            "meanwhile live in memory only",
            static_cast<unsigned long>(waiting_.size()));
      waiting_.clear();
      return true;
    }
    // Read only to keep this run's ids above theirs: they are not sent now.
    before = engine->userWrites();
  } catch (const std::exception& e) {
    // The open worked but reading its writes failed. engine_ is not set yet, so close() could not
    // reach this engine later.
    if (engine) engine->close();
    const auto* failure = dynamic_cast<const os::Exception*>(&e);
    if (failure && failure->name() == kCacheClosedForNowException) {
      FFDebug("I-RDB038029", "The disk cache cannot be opened yet (try %lu): %s", tries_,
              failure->reason().c_str());
      return false;
    }
    done_ = true;
    FFLog("I-RDB038027",
          "Could not open the disk cache, running without it: %s; the %lu writes this launch "
          "made meanwhile live in memory only",
          e.what(), static_cast<unsigned long>(waiting_.size()));
    waiting_.clear();
    return true;
  }
  int64_t next = std::max<int64_t>(0, engine->lowestUnusedWriteId());
  // With a lowest unused id of 6 and held writes 4 and 7, next becomes 8; this run's write 3 is
  // then stored as 11.
  for (const FWriteRecordPtr& write : before) next = std::max(next, write->writeId() + 1);
  offset_ = next;
  engine_ = std::move(engine);
  const size_t count = waiting_.size();
  // The map runs by ascending id, so the shifted ids keep the order of this run.
  for (const auto& [writeId, write] : waiting_) store(*write);
  waiting_.clear();
  FFWarn("I-RDB038030",
         "Opened the disk cache after %lu tries: stored the %lu writes of this launch that wait "
         "for the server, and stores those that follow; the %lu pending writes it held before "
         "are sent at the next start",
         tries_, static_cast<unsigned long>(count), static_cast<unsigned long>(before.size()));
  return true;
}

void FLateCache::store(const FWriteRecord& write) {
  const int64_t id = write.writeId() + offset_;
  // A write the disk refuses is kept by the cache and stored with its next
  // write that succeeds (said by the cache).
  if (write.isOverwrite()) {
    engine_->saveUserOverwrite(write.overwrite(), *write.path(), id);
  } else {
    engine_->saveUserMerge(*write.merge(), *write.path(), id);
  }
  // Recorded under this run's id; removal adds the offset again.
  stored_.insert(write.writeId());
}

void FLateCache::removeWrite(int64_t writeId) {
  if (waiting_.erase(writeId) > 0) return;
  if (engine_ && stored_.erase(writeId) > 0) engine_->removeUserWrite(writeId + offset_);
}

void FLateCache::removeAllWrites() {
  waiting_.clear();
  if (engine_) {
    for (int64_t writeId : stored_) engine_->removeUserWrite(writeId + offset_);
  }
  stored_.clear();
}

void FLateCache::close() {
  if (retry_) retry_->stop();
  retry_.reset();
  if (engine_) engine_->close();
  engine_.reset();
  // Keeps a later save() or tryOpen() from opening the cache again.
  done_ = true;
}
