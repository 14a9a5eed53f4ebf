/*
 * Gets the device's check-in credentials, keeps them in memory and lets many callers share one
 * request. fetchCheckinInfoWithHandler() queues the handler, then answers from memory, from the
 * store or through a request whose result goes through finishCheckin() to be saved.
 * scheduleCheckin() and performScheduledCheckin() drive the same path, from a timer or at once,
 * and go round again after an error. Callbacks into the service hold it weakly, so it must be
 * owned by a shared_ptr; otherwise their answers are dropped.
 */
#include "instanceid/FIRInstanceIDAuthService.h"

#include "instanceid/FIRInstanceIDLogger.h"
#include "os/foundation/NotificationCenter.h"

FIRInstanceIDAuthService::FIRInstanceIDAuthService(
    std::shared_ptr<FIRInstanceIDCheckinService> checkinService,
    std::shared_ptr<FIRInstanceIDStore> store)
    : store_(std::move(store)), checkinService_(std::move(checkinService)) {
  os::ErrorPtr error;
  checkinPreferences_ = store_->cachedCheckinPreferences(&error);
  // An error means the store could not be read, which differs from a read that finds nothing;
  // fetchCheckinInfoWithHandler() uses the flag to read again before it makes a request.
  storeUnread_ = error != nullptr;
}

FIRInstanceIDAuthService::FIRInstanceIDAuthService(std::shared_ptr<FIRInstanceIDStore> store)
    : FIRInstanceIDAuthService(std::make_shared<FIRInstanceIDCheckinService>(), std::move(store)) {}

FIRInstanceIDAuthService::~FIRInstanceIDAuthService() {
  if (scheduledCheckinTimer_) scheduledCheckinTimer_->invalidate();
}

void FIRInstanceIDAuthService::scheduleCheckin(bool immediately) {
  if (hasValidCheckinInfo()) return;
  // An immediate check-in goes ahead even with a timer pending, because performScheduledCheckin()
  // cancels that timer first.
  if (immediately) {
    performScheduledCheckin();
    return;
  }
  auto timer = scheduledCheckinTimer();
  if (timer && timer->isValid()) {
    FIRInstanceIDLoggerDebug(5000, "Checkin sync already scheduled. Will not schedule.");
    return;
  }
  startCheckinTimerWithDuration(double(calculateNextCheckinRetryIntervalInSeconds()));
}

void FIRInstanceIDAuthService::startCheckinTimerWithDuration(double seconds) {
  std::weak_ptr<FIRInstanceIDAuthService> weakSelf = weak_from_this();
  auto timer = os::dispatch::Timer::scheduled(seconds, false, [weakSelf](os::dispatch::Timer&) {
    if (auto self = weakSelf.lock()) self->performScheduledCheckin();
  });
  std::lock_guard lock(mu_);
  scheduledCheckinTimer_ = timer;
}

void FIRInstanceIDAuthService::clearScheduledCheckinTimer() {
  os::dispatch::TimerPtr timer;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out leaves the member null under the lock, so the timer can be
    // invalidated without holding it.
    timer = std::move(scheduledCheckinTimer_);
  }
  if (timer) timer->invalidate();
}

void FIRInstanceIDAuthService::performScheduledCheckin() {
  clearScheduledCheckinTimer();
  if (hasValidCheckinInfo()) return;
  std::weak_ptr<FIRInstanceIDAuthService> weakSelf = weak_from_this();
  fetchCheckinInfoWithHandler([weakSelf](FIRInstanceIDCheckinPreferencesPtr, os::ErrorPtr error) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (error) {
      {
        std::lock_guard lock(self->mu_);
        // Counted before the retry is scheduled, so the first failure leads to a pause of 2
        // seconds, not 1.
        ++self->checkinRetryCount_;
      }
      FIRInstanceIDLoggerDebug(5001, "Checkin error %s.", error->localizedDescription().c_str());
      os::dispatch::asyncMain([weakSelf] {
        if (auto again = weakSelf.lock()) again->scheduleCheckin(false);
      });
    } else {
      FIRInstanceIDLoggerDebug(5002, "Checkin success.");
    }
  });
}

int64_t FIRInstanceIDAuthService::calculateNextCheckinRetryIntervalInSeconds() const {
  int32_t count = checkinRetryCount();
  // Counts 0 to 4 give 1, 2, 4, 8 and 16 seconds, and 5 to 9 are capped at 32 below. Returning
  // early for larger counts keeps the shift from overflowing as failures add up.
  if (count > 9) return 32;
  int64_t power = int64_t(1) << count;
  return power > 31 ? 32 : power;
}

bool FIRInstanceIDAuthService::hasValidCheckinInfo() {
  auto preferences = checkinPreferences();
  return preferences && preferences->hasValidCheckinInfo();
}

void FIRInstanceIDAuthService::fetchCheckinInfoWithHandler(FIRInstanceIDCheckinCompletion handler) {
  bool inProgress;
  {
    std::lock_guard lock(mu_);
    // Queued before any check, so whichever path produces the next answer, here or on another
    // thread, also reaches this handler.
    checkinHandlers_.push_back(std::move(handler));
    inProgress = isCheckinInProgress_;
  }
  if (inProgress) {
    FIRInstanceIDLoggerDebug(5004, "Checkin is in progress\n");
    return;
  }
  // Credentials that could not be read at the start are read again before
  // a check-in: one without them would make a new device identity in place
  // of the stored one. While they still cannot be read, no check-in is made
  // and the callers see why.
  bool unread;
  {
    std::lock_guard lock(mu_);
    unread = storeUnread_;
  }
  if (unread) {
    os::ErrorPtr readError;
    auto stored = store_->cachedCheckinPreferences(&readError);
    if (readError) {
      // The flag stays set, so the next call tries the store again.
      notifyCheckinHandlersWithCheckin(nullptr, readError);
      return;
    }
    std::lock_guard lock(mu_);
    storeUnread_ = false;
    // Credentials obtained since the start are newer than the stored ones and are kept.
    if (!checkinPreferences_) checkinPreferences_ = stored;
  }
  if (hasValidCheckinInfo()) {
    // Answers every queued handler, not just this caller's, before this call returns.
    notifyCheckinHandlersWithCheckin(checkinPreferences(), nullptr);
    return;
  }
  FIRInstanceIDCheckinPreferencesPtr existing;
  {
    std::lock_guard lock(mu_);
    // Another caller may have started the request between the two locks (its
    // answer reaches this handler), or one may already have answered it.
    if (isCheckinInProgress_ || checkinHandlers_.empty()) return;
    // Set under the same lock as the check above, so only one caller gets through to the request.
    // Existing preferences that are no longer valid still go along, so that the device can keep
    // its identity.
    isCheckinInProgress_ = true;
    existing = checkinPreferences_;
  }
  std::weak_ptr<FIRInstanceIDAuthService> weakSelf = weak_from_this();
  checkinService_->checkinWithExistingCheckin(
      existing, [weakSelf](FIRInstanceIDCheckinPreferencesPtr checkin, os::ErrorPtr error) {
        if (auto self = weakSelf.lock()) self->finishCheckin(std::move(checkin), std::move(error));
      });
}

void FIRInstanceIDAuthService::finishCheckin(FIRInstanceIDCheckinPreferencesPtr checkin,
                                             os::ErrorPtr error) {
  {
    std::lock_guard lock(mu_);
    // Cleared before the handlers run, so one that asks again can start a new request instead of
    // joining the finished one.
    isCheckinInProgress_ = false;
  }
  if (error) {
    FIRInstanceIDLoggerDebug(5003, "Failed to checkin device %s",
                             error->localizedDescription().c_str());
    notifyCheckinHandlersWithCheckin(nullptr, error);
    return;
  }
  FIRInstanceIDLoggerDebug(5004, "Successfully got checkin credentials");
  // Must come before the new check-in is stored below; afterwards it would be compared with itself
  // and always match.
  bool matched = cachedCheckinMatchesCheckin(checkin);
  checkin->setHasPreCachedAuthCredentials(matched);
  {
    std::lock_guard lock(mu_);
    checkinPreferences_ = checkin;
  }
  std::weak_ptr<FIRInstanceIDAuthService> weakSelf = weak_from_this();
  store_->saveCheckinPreferences(checkin, [weakSelf, checkin, matched](os::ErrorPtr saveError) {
    auto self = weakSelf.lock();
    if (!self) return;
    // A failed save matters only for new credentials. If device ID and secret equal those already
    // held, the callers still get the check-in as a success.
    if (saveError && !matched) {
      FIRInstanceIDLoggerError(7004,
                               "Unable to save checkin info, resetting checkin preferences in "
                               "memory.");
      {
        std::lock_guard lock(self->mu_);
        // This is the object that was put into checkinPreferences_, so resetting it also clears
        // the service's copy, unless that has been replaced meanwhile.
        checkin->reset();
      }
      self->notifyCheckinHandlersWithCheckin(nullptr, saveError);
      return;
    }
    self->notifyCheckinHandlersWithCheckin(checkin, nullptr);
    // The notification announces changed credentials only: a check-in that returns the same device
    // ID and secret posts nothing.
    if (!matched) {
      os::dispatch::asyncMain([] {
        os::NotificationCenter::defaultCenter().post(kFIRInstanceIDCheckinFetchedNotification,
                                                     nullptr);
      });
    }
  });
}

FIRInstanceIDCheckinPreferencesPtr FIRInstanceIDAuthService::checkinPreferences() {
  std::lock_guard lock(mu_);
  return checkinPreferences_;
}

void FIRInstanceIDAuthService::stopCheckinRequest() {
  checkinService_->stopFetching();
}

void FIRInstanceIDAuthService::resetCheckinWithHandler(FIRInstanceIDKeychainHandler handler) {
  std::weak_ptr<FIRInstanceIDAuthService> weakSelf = weak_from_this();
  store_->removeCheckinPreferencesWithHandler([weakSelf, handler](os::ErrorPtr error) {
    // Memory is cleared only once the store has removed its copy; after an error the current
    // check-in stays in use. The handler hears the outcome either way, even if the service is
    // gone.
    if (!error) {
      if (auto self = weakSelf.lock()) {
        std::lock_guard lock(self->mu_);
        self->checkinPreferences_ = nullptr;
      }
    }
    if (handler) handler(error);
  });
}

void FIRInstanceIDAuthService::notifyCheckinHandlersWithCheckin(
    const FIRInstanceIDCheckinPreferencesPtr& checkin, const os::ErrorPtr& error) {
  std::vector<FIRInstanceIDCheckinCompletion> handlers;
  {
    std::lock_guard lock(mu_);
    // Handlers added while these run (from inside one) wait for the next
    // answer.
    handlers = std::move(checkinHandlers_);
    checkinHandlers_.clear();
  }
  // Run without the lock: mu_ is not recursive, so a handler calling back into the service would
  // otherwise deadlock.
  for (const auto& handler : handlers) {
    // An empty handler is allowed, for a caller who wants the check-in but not the answer.
    if (handler) handler(checkin, error);
  }
}

bool FIRInstanceIDAuthService::cachedCheckinMatchesCheckin(
    const FIRInstanceIDCheckinPreferencesPtr& checkin) {
  auto current = checkinPreferences();
  // Only the device ID and the secret decide; check-ins that differ in other fields still match.
  return current && checkin && current->deviceID() == checkin->deviceID() &&
         current->secretToken() == checkin->secretToken();
}

bool FIRInstanceIDAuthService::isCheckinInProgress() {
  std::lock_guard lock(mu_);
  return isCheckinInProgress_;
}

int32_t FIRInstanceIDAuthService::checkinRetryCount() const {
  std::lock_guard lock(mu_);
  return checkinRetryCount_;
}

os::dispatch::TimerPtr FIRInstanceIDAuthService::scheduledCheckinTimer() const {
  std::lock_guard lock(mu_);
  return scheduledCheckinTimer_;
}
