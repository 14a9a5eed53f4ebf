// The engine's handling of one event on the worker queue: the engine-wide
// gates, then the per-event rules, the raw row and the metadata it is
// stored with.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>

#include "measurement/engine/APMEventMessageUtil.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMScreenViewReporter.h"
#include "measurement/engine/APMSessionReporter.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMEnvironmentInfo.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMKeychainWrapper.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMConditionalUserPropertyController.h"
#include "measurement/store/APMErrorEvents.h"
#include "measurement/store/APMLifetimeValueRecorder.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "measurement/store/APMNameTables.h"
#include "platform/nano/NanoRuntime.h"

namespace {

// Takes events from the scheduler, decides whether each may be kept and writes the survivors to
// the database. An event passes the engine-wide gates and the session upkeep, then either a short
// path for when no conditional user properties exist or the full path that can yield further
// events. Both paths count the event against the daily limits in one transaction and store its row
// in a second one. When the file stops taking writes, the unfinished part is held and run again
// later. The methods share the database, remote config and session reporter, and the writing steps
// belong on the worker queue.
APMMonitor& eventMonitor() {
  return *APMMonitor::shared();
}

}  // namespace

void APMMeasurementEngine::logInternalEventWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const APMObjectMap& parameters) {
  facade_->logInternalEvent(origin, name, parameters);
}

bool APMMeasurementEngine::isAppActive() const {
  return APMScreenViewReporter::sharedInstance()->isAppActive();
}

// Returns before the event is handled. The same object is shared with the worker queue, which may
// later change its conversion, realtime and debug marks, so the caller should not go on using it
// as its own.
void APMMeasurementEngine::logEvent(std::shared_ptr<APMEvent> event) {
  if (!event) {
    eventMonitor().logWithLevel(4, 23048, "Attempted to log nil event");
    return;
  }
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2123", [weak, event] {
    if (auto self = weak.lock()) self->handleEventOnWorkerQueue(event);
  });
}

// Order matters here: the gates come first, then session changes, then writing. A held event
// starts again from the top, so it meets the enabled flag and the safelist as they stand at that
// later time.
void APMMeasurementEngine::handleEventOnWorkerQueue(std::shared_ptr<APMEvent> event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  APMMonitor& monitor = eventMonitor();
  if (!event) return;
  if (!enabled_) {
    monitor.logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  // The block captures the event by value because it can run after this call has returned.
  if (holdUntilStoreOpens(true, [this, event] { handleEventOnWorkerQueue(event); })) return;
  // A missing or empty list lets every name through. With a list, the name must match an entry
  // exactly. Handling a held event again sets the mark to 1 once more, which changes nothing.
  if (safelistedEvents_ && !safelistedEvents_->empty()) {
    const auto& list = *safelistedEvents_;
    if (std::find(list.begin(), list.end(), event->name()) == list.end()) {
      monitor.logWithLevel(4, 23174, "Event dropped. Reason: not whitelisted. Event name, origin",
                           APMEventNameDescription(event->name()), event->origin());
      return;
    }
    APMObjectMap parameters = APMObjectMapFromParameters(event->parameters());
    parameters["ga_safelisted"] = APMObject(APMValue::initWithInt64(1));
    // The marked event is a copy, so the caller's object keeps its own parameters. If no copy can
    // be made, the unmarked event goes on.
    if (auto copy = event->copyWithParameters(parameters)) event = copy;
  }

  const bool appActive = APMIsAppActive();
  // In the background only the integer 1 extends or starts a session; any other value is logged
  // and ignored, and the event still goes on. This runs before the expiry cleanup below, so a
  // session started here is no longer expired there and keeps its properties.
  if (remoteConfig_ && remoteConfig_->sessionBackgroundEnabled() && !appActive) {
    auto it = event->parameters().find("extend_session");
    if (it != event->parameters().end()) {
      const APMValuePtr& value = it->second;
      if (value && value->isInt64() && value->int64Value() == 1) {
        if (sessionReporter_ && sessionReporter_->isSessionExpired()) {
          // This handles the "_s" event in a nested call, ahead of the event that caused it.
          reportSessionStartOnWorkerQueueWithTimestamp(os::dispatch::now());
        } else if (sessionReporter_) {
          sessionReporter_->extendSession();
        }
      } else {
        monitor.logWithLevel(4, 23179,
                             "extend_session is a reserved parameter. To extend or start a "
                             "session in the background, set an event parameter "
                             "{@'extend_session': @1}");
      }
    }
  }

  // Nothing of the event is stored until its daily counts are: when the
  // file is found taking no writes up to then (held by another connection,
  // or refused by its disk), the whole event is held and handled again once
  // the file takes writes.
  const uint64_t faultMark = storeFaultMark();
  // Holds only when the file has stopped since the mark was taken. Other database errors give
  // false, and handling continues.
  auto holdEvent = [&] {
    return storeStoppedSince(faultMark) &&
           holdUntilStoreOpens(true, [this, event] { handleEventOnWorkerQueue(event); });
  };
  // Every stored row refers to the user properties of its moment. An expired session's ID and
  // number are therefore removed first, or a background event would be stored as part of a session
  // that is over.
  if (sessionReporter_ && sessionReporter_->isSessionExpired() && !appActive && database_) {
    database_->performTransaction([&] {
      os::ErrorPtr error;
      if (!database_->deleteUserAttributeWithName("_sid", &error)) {
        monitor.logWithLevel(1, 23177,
                             "Failed to remove session ID user property on session expiration. "
                             "Error",
                             error);
        return false;
      }
      if (!database_->deleteUserAttributeWithName("_sno", &error)) {
        monitor.logWithLevel(1, 23178,
                             "Failed to remove session number user property on session "
                             "expiration. Error",
                             error);
        return false;
      }
      return true;
    });
    if (holdEvent()) return;
  }

  std::optional<ScheduleReading> reading;
  // True means the event is finished with, whether stored, dropped or failed; false means the full
  // path below must take it.
  if (writeEventWithoutConditionalUserProperties(event, &reading)) {
    updateSchedule(reading);
    return;
  }
  // The short path also returns false when the file stopped under it. Holding here keeps the
  // conditional properties from being processed now and again on the retry.
  if (holdEvent()) return;
  // An empty optional means failure and an empty list means no further events. In both cases the
  // triggering event is still written.
  auto further = processConditionalUserProperties(event);
  if (!further) {
    monitor.logWithLevel(4, 23050,
                         "Unable to process conditional user property. Event name, origin",
                         APMEventNameDescription(event->name()), event->origin());
  }
  // The last event written takes the schedule's reading inside the
  // transaction that stores it, which saves a lock of the file per event;
  // when that event is not stored, the schedule reads afresh.
  const size_t furtherCount = further ? further->size() : 0;
  writeEvent(event, furtherCount == 0 ? &reading : nullptr);
  // With two further events, the triggering event and index 0 get no reading, and index 1 gets it.
  for (size_t i = 0; i < furtherCount; ++i) {
    writeEvent((*further)[i], i + 1 == furtherCount ? &reading : nullptr);
  }
  updateSchedule(reading);
}

// A session started while an event is handled or by the engine's start:
// its properties, then its "_s" event, handled like any other.
void APMMeasurementEngine::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueue");
  if (!sessionReporter_ || !database_) return;
  // Checked and counted in one step: a start on the main queue (activation,
  // session timer) may be opening the same session right now.
  const std::optional<int64_t> started = sessionReporter_->startSessionIfExpired();
  if (!started) return;
  APMMonitor& monitor = eventMonitor();
  const auto& settings = remoteConfig_;
  // When a setting is off, the property left by an earlier session is deleted, so it does not end
  // up in the metadata of later rows. A failed deletion is logged and the session start continues.
  auto deleteProperty = [&](const char* name, int64_t code, const char* message) {
    database_->performTransaction([&] {
      os::ErrorPtr error;
      if (database_->deleteUserAttributeWithName(name, &error)) return true;
      monitor.logWithLevel(1, code, message, error);
      return false;
    });
  };
  // The properties are settled before the "_s" event is handled, because storing that event reads
  // the user attributes into its metadata.
  if (settings->sessionIDEnabled()) {
    setUserAttributeOnWorkerQueue(sessionReporter_->sessionIDPropertyWithTimestamp(timestamp));
  } else {
    deleteProperty("_sid", 23175, "Failed to delete session ID user property. Error");
  }
  std::optional<int64_t> number;
  if (settings->sessionNumberEnabled()) {
    setUserAttributeOnWorkerQueue(sessionReporter_->sessionNumberProperty());
    number = *started;
  } else {
    deleteProperty("_sno", 23176, "Failed to delete session number user property. Error");
  }
  if (auto event = APMSessionStartEvent(number, timestamp)) {
    handleEventOnWorkerQueue(event);
    facade_->notifyEventListeners(event);
  }
}

std::optional<std::vector<std::shared_ptr<APMEvent>>>
APMMeasurementEngine::processConditionalUserProperties(const std::shared_ptr<APMEvent>& event) {
  return APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(event);
}

// Called after the realtime limit has been applied, so in debug mode an event stays realtime even
// when the limit had just cleared its mark.
void APMMeasurementEngine::maybeAddDebugAndRealtimeParameters(APMEvent& event) {
  APMMonitor& monitor = eventMonitor();
  if (!monitor.isDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  monitor.logWithLevel(7, 23073,
                       "Debug mode is enabled. Marking event as debug and real-time. Event name, "
                       "parameters",
                       APMEventNameDescription(event.name()),
                       APMParametersDescription(event.parameters()));
}

// For callers that look after the schedule themselves: unless the event is held, nothing here
// refreshes it.
void APMMeasurementEngine::writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  writeEvent(event, nullptr);
}

// The full path for one event: blacklist, conversion mark, lifetime value, daily limits, then the
// row. Each step can end the write, and a later step relies on the ones before it.
void APMMeasurementEngine::writeEvent(const std::shared_ptr<APMEvent>& event,
                                      std::optional<ScheduleReading>* reading) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  APMMonitor& monitor = eventMonitor();
  if (!event || !database_ || !remoteConfig_) return;
  // Behind an event held for the file, or held itself when it meets the
  // file held before its daily counts are stored.
  auto holdEvent = [this, event] {
    // The retry passes no reading pointer, since the caller's variable is gone by then. It
    // refreshes the schedule itself instead.
    return holdUntilStoreOpens(true, [this, event] {
      writeEvent(event, nullptr);
      updateSchedule();
    });
  };
  if (holdEvent()) return;
  const uint64_t faultMark = storeFaultMark();
  logEventBeingWritten(*event);
  const std::string& name = event->name();
  const bool isError = APMIsErrorEvent(*event);
  if (remoteConfig_->isEventBlacklisted(name)) {
    monitor.logWithLevel(4, 23052, "Rejected event. Event name", APMEventNameDescription(name));
    // A rejected error event does not raise an error event of its own, which would otherwise feed
    // on itself.
    if (!remoteConfig_->blacklistInternal() && !remoteConfig_->blacklistPublic() && !isError) {
      APMLogErrorEventWithValue(11, APMObject(name), 40, APMObject());
    }
    return;
  }
  markConversion(*event);

  // The value is recorded in its own transaction ahead of the limits. A purchase whose value
  // cannot be recorded is not stored as an event either.
  if (APMLifetimeValueRecorder::isPurchaseEvent(*event)) {
    const bool committed = database_->performTransaction([&] {
      if (APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, *event)) return true;
      auto param = [&](const char* key) -> std::string {
        auto it = event->parameters().find(key);
        return it != event->parameters().end() && it->second ? it->second->description() : "";
      };
      monitor.logWithLevel(1, 23053,
                           "Cannot record lifetime value of event. Name, currency code, "
                           "transaction value",
                           APMEventNameDescription(name), param("currency"), param("value"));
      return false;
    });
    if (!committed) {
      if (storeStoppedSince(faultMark)) holdEvent();
      return;
    }
  }

  bool dropped = false;
  bool realtime = false;
  // A dropped event still returns true from the callback, so that its raised counts are committed.
  // False is left for database failures.
  if (!database_->performTransaction([&] { return applyDailyLimits(*event, dropped, realtime); })) {
    if (storeStoppedSince(faultMark)) holdEvent();
    return;
  }
  storeEventWithinDailyLimits(event, dropped, realtime, reading);
}

// Saves the conditional property processing when there is nothing to process. It returns false
// without having written anything whenever the full path has to decide. Blacklisted events and
// purchases are sent there because their extra steps exist only in writeEvent.
bool APMMeasurementEngine::writeEventWithoutConditionalUserProperties(
    const std::shared_ptr<APMEvent>& event, std::optional<ScheduleReading>* reading) {
  if (!event || !database_ || !remoteConfig_ || os::dispatch::isMainThread()) return false;
  // This is a cheap early answer from what was last known; the check inside the transaction below
  // is the one that counts.
  if (!database_->conditionalUserPropertiesLastKnownEmpty()) return false;
  if (remoteConfig_->isEventBlacklisted(event->name()) ||
      APMLifetimeValueRecorder::isPurchaseEvent(*event)) {
    return false;
  }
  bool checked = false;
  bool dropped = false;
  bool realtime = false;
  const uint64_t faultMark = storeFaultMark();
  // The check and the daily counts share one transaction, so the counts are raised only on the
  // strength of a check made within it.
  const bool committed = database_->performTransaction([&] {
    // When the check fails, nothing is done and the transaction ends empty.
    if (!database_->hasNoConditionalUserPropertiesForSure()) return true;
    checked = true;
    logEventBeingWritten(*event);
    markConversion(*event);
    return applyDailyLimits(*event, dropped, realtime);
  });
  if (!checked) return false;
  // A file that stopped taking writes within the transaction undid all of
  // it: the caller holds the event, as for one met before the check.
  if (!committed && database_->passingFailureCount() != faultMark) return false;
  if (committed) storeEventWithinDailyLimits(event, dropped, realtime, reading);
  // Also true when the commit failed for a reason other than a stopped file. The event is then
  // lost rather than handled twice.
  return true;
}

void APMMeasurementEngine::logEventBeingWritten(const APMEvent& event) {
  eventMonitor().logWithLevel(7, 23051, "Logging event: origin, name, params", event.origin(),
                              APMEventNameDescription(event.name()),
                              APMParametersDescription(event.parameters()));
}

// Must run before the daily limits, which read this mark to decide whether the event is realtime.
void APMMeasurementEngine::markConversion(APMEvent& event) {
  const std::string& name = event.name();
  if (name == "ecommerce_purchase" || name == "_f" || name == "_iap") event.setConversion(true);
}

// Expects the daily counts to be committed already. Dropping is decided there and only logged
// here.
void APMMeasurementEngine::storeEventWithinDailyLimits(const std::shared_ptr<APMEvent>& event,
                                                       bool dropped, bool realtime,
                                                       std::optional<ScheduleReading>* reading) {
  const std::string& name = event->name();
  if (dropped) {
    APMMonitor& monitor = eventMonitor();
    monitor.logWithLevel(7, 23062, "Event dropped. Event name, event params",
                         APMEventNameDescription(name),
                         APMParametersDescription(event->parameters()));
    return;
  }
  // The reading is kept in a local and handed out only after a commit, so the caller never gets a
  // schedule based on a row that was undone.
  std::optional<ScheduleReading> read;
  const uint64_t faultMark = storeFaultMark();
  const bool stored = database_->performTransaction([&] {
    if (!storeRawEvent(*event, realtime)) return false;
    if (reading) read = readSchedule();
    return true;
  });
  if (reading && stored) *reading = read;
  // Its daily counts are stored: only the row waits for the file.
  if (!stored && storeStoppedSince(faultMark)) {
    // The retry starts at this step and not at writeEvent, so the event is not counted twice
    // against the day. The realtime decision made earlier is carried along.
    holdUntilStoreOpens(true, [this, event, realtime] {
      storeEventWithinDailyLimits(event, false, realtime, nullptr);
      updateSchedule();
    });
  }
}

// Must run inside a transaction, because it reads the counts, changes them and writes them back.
// Both output flags are only ever set to true, so the caller has to start them at false. The
// result tells whether the counts were stored, not whether the event was accepted.
bool APMMeasurementEngine::applyDailyLimits(APMEvent& event, bool& dropped, bool& realtime) {
  APMMonitor& monitor = eventMonitor();
  const std::string& name = event.name();
  const bool isPublic = !name.empty() && name[0] != '_';
  const bool isError = name == "_err";
  os::ErrorPtr error;
  auto counts = database_->dailyCounts(&error);
  if (!counts) {
    monitor.logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error", error);
    return false;
  }
  const int32_t day = database_->currentDayNumber();
  // Counts kept from another day are cleared before any limit is compared.
  if (day != counts->day()) counts->resetWithNewDay(day);

  bool droppedByLimit = false;
  const int64_t maxEvents = remoteConfig_->maxEventsPerDay();
  // The count does not yet include this event. With a limit of 500, a count of 499 gives -1 and
  // passes, while 500 gives 0 and drops. The message appears at 0, 1000, 2000 and so on over the
  // limit, which keeps a flood of events from flooding the log.
  int64_t over = int64_t{counts->allEventsCount()} - maxEvents;
  if (over >= 0) {
    dropped = true;
    if (over % 1000 == 0) {
      monitor.logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit",
                           APMEventNameDescription(name), maxEvents);
    }
  }
  // The error and public limits are tried only if the overall limit let the event through. "_err"
  // begins with an underscore and so is not public, which means one event never meets both.
  if (!dropped && isError) {
    const int64_t limit = remoteConfig_->maxErrorEventsPerDay();
    over = int64_t{counts->errorEventsCount()} - limit;
    if (over >= 0) {
      dropped = droppedByLimit = true;
      if (over % 1000 == 0) {
        auto it = event.parameters().find("_err");
        // A missing or non-integer code is logged as 0.
        int64_t code = it != event.parameters().end() && it->second && it->second->isInt64()
                           ? it->second->int64Value()
                           : 0;
        monitor.logWithLevel(1, 23056, "Too many error events logged. Error code, limit", code,
                             limit);
      }
    }
  }
  if (!dropped && isPublic) {
    const int64_t limit = remoteConfig_->maxPublicEventsPerDay();
    over = int64_t{counts->publicEventsCount()} - limit;
    if (over >= 0) {
      dropped = droppedByLimit = true;
      if (over % 1000 == 0) {
        monitor.logWithLevel(1, 23057, "Data loss. Too many public events logged. Name, limit",
                             APMEventNameDescription(name), limit);
      }
      // Unlike the log line, this is called for each public event over the limit.
      APMLogErrorEvent(16);
    }
  }
  // Dropped events are counted too, so the distance over the limit keeps growing.
  if (isError) {
    counts->incrementErrorEventsCountForCurrentDay(day);
  } else {
    counts->incrementCountsForCurrentDay(day, isPublic, false);
  }
  // An event refused by its own class limit gives its place in the overall count back, so a flood
  // of errors or public events does not use up the room of other events. One refused by the
  // overall limit stays counted.
  if (droppedByLimit) counts->decrementAllEventsCount();

  const bool subject = APMIsSubjectToRealtimeLimit(event);
  const int32_t realtimeLimit = remoteConfig_->maxRealtimeEventCountPerDay();
  // A conversion becomes realtime if there is room under the limit or if the limit does not apply
  // to it. With a limit of 10 and a count of 10, a conversion that is subject to it gains nothing
  // here.
  if (event.isConversion() || remoteConfig_->isEventCustomConversion(name)) {
    if (counts->realtimeCount() < realtimeLimit) {
      realtime = true;
      monitor.logWithLevel(7, 23058,
                           "Conversion event is under real-time daily limit. Marking the event as "
                           "real-time. Event name, parameters",
                           APMEventNameDescription(name),
                           APMParametersDescription(event.parameters()));
    }
    if (!subject) {
      realtime = true;
      monitor.logWithLevel(7, 23059,
                           "Conversion event is not subject to real-time daily limit. Marking the "
                           "event as real-time. Event name, parameters",
                           APMEventNameDescription(name),
                           APMParametersDescription(event.parameters()));
    }
  }
  // This removes a realtime mark the event already carried. It does not touch the flag set above
  // for conversions.
  if (event.isRealtime() && subject && counts->realtimeCount() >= realtimeLimit) {
    event.setRealtime(false);
    monitor.logWithLevel(4, 23060,
                         "Too many real-time events. Event is no longer real-time. Event name, "
                         "parameters",
                         APMEventNameDescription(name),
                         APMParametersDescription(event.parameters()));
  }
  maybeAddDebugAndRealtimeParameters(event);
  realtime = realtime || event.isRealtime();
  error.reset();
  // Returning false ends the transaction without a commit, and the event is not stored on top of
  // counts that were not saved.
  if (!database_->updateDailyCounts(counts.get(), &error)) {
    monitor.logWithLevel(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
                         APMEventNameDescription(name), error);
    return false;
  }
  return true;
}

// Runs inside the caller's transaction; false from any step abandons the whole row. The order is
// aggregates, metadata, trimming, then the row, so that the row is added last.
bool APMMeasurementEngine::storeRawEvent(APMEvent& event, bool realtime) {
  APMMonitor& monitor = eventMonitor();
  const std::string& name = event.name();
  const bool isPublic = !name.empty() && name[0] != '_';
  os::ErrorPtr error;
  auto aggregates = database_->eventAggregatesWithName(name, &error);
  // No aggregates and no error means a name not seen before; only an error stops the write.
  if (!aggregates && error) {
    monitor.logWithLevel(1, 23063, "Unable to query event aggregates. Name, error",
                         APMEventNameDescription(name), error);
    return false;
  }
  if (!aggregates) {
    if (isPublic) {
      auto count = database_->publicEventCount(&error);
      if (!count) {
        monitor.logWithLevel(1, 23064, "Unable to query event count. Error", error);
        return false;
      }
      // The limit is on distinct public names, not on events. With 499 names known a new one is
      // accepted, with 500 it is refused, and names already known are still stored.
      if (*count >= 500) {
        monitor.logWithLevel(1, 23065, "Unable to set event. Reached limit on set events. Name",
                             APMEventNameDescription(name));
        APMLogErrorEvent(8);
        return false;
      }
    }
    auto fresh = APMEventAggregates::initWithName(name, 0, 0, 0, 0);
    if (!fresh || !database_->updateEventAggregates(fresh.get(), &error)) {
      monitor.logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error", error);
      return false;
    }
  }
  // The attribute query reports failure only through the error, so one left from an earlier step
  // would be taken for its own.
  error.reset();
  auto attributes = database_->userAttributesIncludingInternal(true, &error);
  if (error) {
    monitor.logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error", error);
    return false;
  }
  auto metadata = createRawEventMetadataWithUserAttributes(attributes);
  // Inserted only if not there yet, so events logged under unchanged conditions share one metadata
  // record.
  if (!metadata || !database_->insertIfNotExistsRawEventMetadata(*metadata, &error)) {
    monitor.logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error", error);
    return false;
  }
  // Old rows are trimmed before the insert, so the new row is not among those counted or deleted.
  // An empty result is a failure; zero means there was nothing to delete.
  auto deleted = database_->deleteRawEventsOverAbsoluteLimit(&error);
  if (!deleted) {
    monitor.logWithLevel(1, 23069, "Data loss. Unable to check raw event storage limit. Error",
                         error);
    return false;
  }
  if (*deleted != 0) {
    monitor.logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count",
                         *deleted);
  }
  // The row is tied to its metadata by this hash of the serialized bundle, so any change in the
  // bundle's bytes gives later rows another fingerprint.
  const int64_t fingerprint = apm_64LSBMD5(metadata->protoBuffer().value_or(os::Data{}));
  if (!database_->insertRawEvent(&event, fingerprint, realtime, &error)) {
    monitor.logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", error);
    return false;
  }
  // Starts as absent, so events other than "_f" pass the failure branch below. The keychain is
  // reached only after the row was inserted, so a failed insert does not raise the count.
  APMKeychainRead pfoRead = APMKeychainRead::absent;
  std::string pfoFailure;
  std::optional<std::string> stored;
  if (name == "_f" && identity_) {
    stored = APMKeychainWrapper::keychainValueWithIdentifier("_pfo", identity_->appID(), &pfoRead,
                                                             &pfoFailure);
  }
  if (pfoRead == APMKeychainRead::failed) {
    // The count kept there is not known now: it is left as it is.
    monitor.logWithLevel(1, 23186,
                         "Previous first open count not raised: the keychain cannot be read",
                         pfoFailure);
  } else if (name == "_f" && identity_) {
    long long count = 0;
    if (stored) {
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so an old value would
      // make a good number look bad.
      errno = 0;
      long long parsed = std::strtoll(stored->c_str(), &end, 10);
      // "3" is stored back as "4". A missing value, "abc" or "-2" leaves the count at 0 and stores
      // "1".
      if (errno == 0 && end != stored->c_str() && parsed >= 1) count = parsed;
    }
    // At the largest value the count stays put, since adding one would overflow a signed integer.
    if (count != LLONG_MAX) ++count;
    char text[32];
    std::snprintf(text, sizeof text, "%lld", count);
    APMKeychainWrapper::upsertKeychainValue(text, "_pfo", identity_->appID());
  }
  monitor.logWithLevel(7, 23072, "Event logged. Event name, event params",
                       APMEventNameDescription(name), APMParametersDescription(event.parameters()));
  return true;
}

// ---- Raw-event metadata: what every raw row of one fingerprint shares ----

std::shared_ptr<APMPBMeasurementBundle>
APMMeasurementEngine::createRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<APMUserAttribute>>& userAttributes) {
  // The bundle holds the state of app, device and user but nothing of the event itself, neither
  // its name nor its time. Anything added here that differs from event to event would give each
  // row its own metadata record.
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
  auto* b = bundle.get();
  NanoSetInt32(b, APMPBMeasurementBundle::kProtocolVersion, 1);
  NanoSetString(b, APMPBMeasurementBundle::kPlatform, "ios");
  // Falls back to the shared identity when the engine has none; without either, the identity
  // fields stay unset.
  auto identity = identity_ ? identity_ : APMIdentity::sharedInstance();
  if (identity) {
    NanoSetString(b, APMPBMeasurementBundle::kAppId, identity->appID());
    // The install source is written only for apps that did not come from the App Store.
    if (!identity->isFromAppStore()) {
      NanoSetString(b, APMPBMeasurementBundle::kInstallSource, "manual_install");
    }
    NanoSetString(b, APMPBMeasurementBundle::kAppInstanceId, identity->appInstanceID());
    if (identity->appVersion()) {
      NanoSetString(b, APMPBMeasurementBundle::kAppVersion, *identity->appVersion());
    }
    const std::string viz = identity->appIDFromVIZ().value_or("");
    const std::string rudid = identity->appIDFromRuDid().value_or("");
    // At most one of the two IDs is sent, and the first wins when both are present.
    if (!viz.empty()) {
      NanoSetString(b, APMPBMeasurementBundle::kVizAppId, viz);
    } else if (!rudid.empty()) {
      NanoSetString(b, APMPBMeasurementBundle::kRudidAppId, rudid);
    }
    NanoSetInt64(b, APMPBMeasurementBundle::kLibraryVersion,
                 APMIdentity::rerOzeridazaduLibraryVersion());
    if (auto instanceID = identity->rudivozeInstanceID()) {
      NanoSetString(b, APMPBMeasurementBundle::kInstanceId, *instanceID);
    }
    if (auto v = identity->appVersionMajor()) {
      NanoSetInt32(b, APMPBMeasurementBundle::kAppVersionMajor, static_cast<int32_t>(*v));
    }
    if (auto v = identity->appVersionMinor()) {
      NanoSetInt32(b, APMPBMeasurementBundle::kAppVersionMinor, static_cast<int32_t>(*v));
    }
    if (auto v = identity->appVersionRelease()) {
      NanoSetInt32(b, APMPBMeasurementBundle::kAppVersionRelease, static_cast<int32_t>(*v));
    }
    // The resettable ID is asked for only when the ad tracking state is known. If either is
    // missing, the vendor ID is used instead and the tracking flag is left unset, so the two
    // device IDs never appear together.
    auto resettable = identity->hasLimitedAdTracking() ? identity->resettableDeviceID()
                                                       : std::optional<std::string>();
    if (resettable) {
      NanoSetBool(b, APMPBMeasurementBundle::kLimitedAdTracking, identity->limitedAdTracking());
      NanoSetString(b, APMPBMeasurementBundle::kResettableDeviceId, *resettable);
    } else if (auto vendor = identity->identifierForVendor()) {
      NanoSetString(b, APMPBMeasurementBundle::kVendorDeviceId, *vendor);
    }
  }
  auto environment = APMEnvironmentInfo::sharedInstance();
  if (environment) {
    if (auto model = environment->deviceModel()) {
      NanoSetString(b, APMPBMeasurementBundle::kDeviceModel, *model);
    }
    NanoSetString(b, APMPBMeasurementBundle::kOsVersion, environment->deviceOSVersion());
    // A change of time zone changes the bundle, so events after it get a new fingerprint.
    NanoSetInt32(b, APMPBMeasurementBundle::kTimeZoneOffsetMinutes,
                 environment->timeZoneOffsetMinutes());
    if (auto language = environment->userDefaultLanguage()) {
      NanoSetString(b, APMPBMeasurementBundle::kUserDefaultLanguage, *language);
    }
  }
  if (!userAttributes.empty()) {
    std::vector<NanoObject> properties;
    properties.reserve(userAttributes.size());
    for (const auto& attribute : userAttributes) {
      // Missing attributes and those that yield no message are skipped, so one bad entry does not
      // cost the event its metadata.
      if (!attribute) continue;
      if (auto proto = attribute->protoUserAttribute()) properties.emplace_back(proto);
    }
    NanoSetRepeated(b, APMPBMeasurementBundle::kUserAttributes, properties);
  }
  return bundle;
}
