// FIRInstanceIDAuthService: owns the current check-in and decides when the
// device checks in. At most one check-in request runs at a time: callers that
// ask meanwhile join it and each gets the one answer, in the order they
// asked. A still-valid check-in is answered at once without a request. A new
// check-in is saved through the store facade. Check-ins it schedules itself
// are retried after a pause that doubles up to 32 seconds.
//
// Thread-safe: the handler list, the in-progress flag and the current
// check-in are guarded by the service's recursive lock (handlers are called
// under it, so one may call back into fetchCheckinInfoWithHandler()).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "instanceid/FIRInstanceIDCheckinService.h"
#include "instanceid/FIRInstanceIDStore.h"
#include "os/dispatch/Dispatch.h"

inline constexpr const char* kFIRInstanceIDCheckinFetchedNotification =
    "com.rudivoze.iid.notif.checkin-fetched";

class FIRInstanceIDAuthService : public std::enable_shared_from_this<FIRInstanceIDAuthService> {
 public:
  FIRInstanceIDAuthService(std::shared_ptr<FIRInstanceIDCheckinService> checkinService,
                           std::shared_ptr<FIRInstanceIDStore> store);
  explicit FIRInstanceIDAuthService(std::shared_ptr<FIRInstanceIDStore> store);
  ~FIRInstanceIDAuthService();

  void scheduleCheckin(bool immediately);
  void startCheckinTimerWithDuration(double seconds);
  void clearScheduledCheckinTimer();
  void performScheduledCheckin();
  int64_t calculateNextCheckinRetryIntervalInSeconds() const;
  bool hasValidCheckinInfo();
  void fetchCheckinInfoWithHandler(FIRInstanceIDCheckinCompletion handler);
  FIRInstanceIDCheckinPreferencesPtr checkinPreferences();
  void stopCheckinRequest();
  void resetCheckinWithHandler(FIRInstanceIDKeychainHandler handler);
  void notifyCheckinHandlersWithCheckin(const FIRInstanceIDCheckinPreferencesPtr& checkin,
                                        const os::ErrorPtr& error);
  bool cachedCheckinMatchesCheckin(const FIRInstanceIDCheckinPreferencesPtr& checkin);

  bool isCheckinInProgress();
  int32_t checkinRetryCount() const;
  os::dispatch::TimerPtr scheduledCheckinTimer() const;
  const std::shared_ptr<FIRInstanceIDStore>& store() const { return store_; }
  const std::shared_ptr<FIRInstanceIDCheckinService>& checkinService() const {
    return checkinService_;
  }

 private:
  void finishCheckin(FIRInstanceIDCheckinPreferencesPtr checkin, os::ErrorPtr error);

  // Guards the fields below; never held while a handler, the store, the
  // check-in service or the log is called.
  mutable std::mutex mu_;
  bool isCheckinInProgress_ = false;
  int32_t checkinRetryCount_ = 0;
  std::shared_ptr<FIRInstanceIDStore> store_;
  std::shared_ptr<FIRInstanceIDCheckinService> checkinService_;
  FIRInstanceIDCheckinPreferencesPtr checkinPreferences_;
  // The stored credentials could not be read yet (not "none stored").
  bool storeUnread_ = false;
  std::vector<FIRInstanceIDCheckinCompletion> checkinHandlers_;
  os::dispatch::TimerPtr scheduledCheckinTimer_;
};
