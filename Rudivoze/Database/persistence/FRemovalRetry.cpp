#include "Rudivoze/Database/persistence/FRemovalRetry.h"

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FCacheReserve.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/utilities/FLogging.h"

FRemovalRetry::FRemovalRetry(os::dispatch::QueuePtr queue, Attempt attempt,
                             double intervalSeconds)
    : queue_(std::move(queue)),
      attempt_(std::make_shared<const Attempt>(std::move(attempt))),
      intervalSeconds_(intervalSeconds) {}

FRemovalRetry::~FRemovalRetry() {
  stop();
}

void FRemovalRetry::start() {
  if (!queue_ || isRunning()) return;
  timer_ = os::dispatch::TimerSource::create(queue_);
  std::weak_ptr<os::dispatch::TimerSource> weakTimer = timer_;
  std::shared_ptr<const Attempt> attempt = attempt_;
  timer_->setHandler([weakTimer, attempt] {
    std::shared_ptr<os::dispatch::TimerSource> timer = weakTimer.lock();
    // Stopped (or a newer timer took over) while this tick waited.
    if (!timer || timer->isCancelled()) return;
    if ((*attempt)()) timer->cancel();
  });
  timer_->schedule(intervalSeconds_, intervalSeconds_);
  timer_->resume();
}

void FRemovalRetry::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

bool FRemovalRetry::isRunning() const {
  return timer_ && !timer_->isCancelled();
}

// ---- The disk cache's side: what it owes after the disk refused it --------

void FLevelDBStorageEngine::keepReserve() {
  reserve_ = std::make_unique<FCacheReserve>(basePath_);
  std::weak_ptr<FLevelDBStorageEngine> weak = weak_from_this();
  retry_ = std::make_unique<FRemovalRetry>(os::dispatch::Queue::current(), [weak] {
    std::shared_ptr<FLevelDBStorageEngine> self = weak.lock();
    return !self || self->retryOwedWork();
  });
  // A disk without room for it: made by the retry once there is.
  if (!reserve_->make()) retry_->start();
}

bool FLevelDBStorageEngine::removalRefused(const std::string& why) {
  auto removalsOwed = [this] { return !unremovedKeys_.empty() || !legacyMarksOwed_.empty(); };
  if (reserve_ && FCacheReserve::isLackOfSpace(why) && reserve_->giveUp()) {
    // The reserve's room is for the removals (and their marks): the pending
    // writes the disk refused wait for room of their own. The writes
    // database is opened again first, as after any refused write.
    std::map<int64_t, std::string> unsaved = std::move(unsavedRecords_);
    unsavedRecords_.clear();
    settleOwedWrites();
    unsavedRecords_.merge(unsaved);
    if (!removalsOwed()) {
      FFWarn("I-RDB076060",
             "The disk is full: gave up the reserve %s to remove acknowledged writes; it is made "
             "again once there is room",
             reserve_->path().c_str());
    } else {
      FFWarn("I-RDB076061", "Failed to remove acknowledged writes in the room of the reserve %s",
             reserve_->path().c_str());
    }
  }
  if (retry_ && (hasOwedWrites() || !reserve_->isHeld())) retry_->start();
  return !removalsOwed();
}

bool FLevelDBStorageEngine::retryOwedWork() {
  if (closed_ || !reserve_) return true;
  if (hasOwedWrites()) {
    // A write refused for room is tried again once there is more of it
    // than when it last failed.
    const uint64_t room = reserve_->freeBytes();
    if (room > freeAtFailedRetry_) {
      settleOwedWrites();
      freeAtFailedRetry_ = hasOwedWrites() ? reserve_->freeBytes() : 0;
    }
    if (hasOwedWrites()) return false;
  }
  if (!reserve_->isHeld()) reserve_->make();
  return reserve_->isHeld();
}
