/*
 * Runs the life of conditional user properties: validating and storing them, activating them on a
 * trigger event, and removing them on timeout, expiry or request. The set and clear calls check
 * their input on the caller's thread and queue a block, and the OnWorkerQueue methods do the
 * database work. Each incoming event goes through processEventOnWorkerQueue, which runs the
 * timeout, expiry and trigger steps in one transaction. Events that result from a change are
 * collected inside the transaction and written or returned only after it has committed. The
 * controller keeps no records of its own; the state is in the engine's database.
 */
#include "measurement/store/APMConditionalUserPropertyController.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMEngineOperations.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMUserAttribute.h"
#include "os/dispatch/Dispatch.h"

namespace {

// Both limits are inclusive and apply to the trigger timeout and the time to live alike.
constexpr double kCupMinimumSeconds = 0.001;
constexpr double kCupMaximumSeconds = 15552000;  // 180 days
// The longest that conditionalUserPropertiesWithNamePrefix blocks its caller for an answer from
// the worker queue.
constexpr double kCupQueryWaitSeconds = 30;

// The worker-queue steps of handling an event, by the names their thread
// checks report.
constexpr std::string_view kCupTimedOutStep = "removeTimedOutCUPWithTimedOutEvents:";
constexpr std::string_view kCupExpiredStep = "removeExpiredCUPWithExpiredEvents:";
constexpr std::string_view kCupTriggeredStep =
    "updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:";

void cupLogLine(int level, int64_t code, std::string_view message,
                const APMMonitorContexts& contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, contexts);
}

APMMonitorContext cupNameContext(const std::string& name) {
  return APMMonitorContext(APMUserPropertyNameDescription(name));
}

APMMonitorContext cupEventContext(const std::shared_ptr<APMEvent>& event) {
  // A missing event still yields a context, so the log line keeps its full number of arguments.
  if (!event) return APMMonitorContext();
  return APMMonitorContext(APMEventNameDescription(event->name()));
}

// The event logged for a step: the supplied event's name and parameters under
// the record's origin, not public, at the step's time.
std::shared_ptr<APMEvent> cupEventFromSupplied(const std::shared_ptr<APMEvent>& supplied,
                                               const std::string& origin, double timestamp) {
  // A record need not carry an event for every step. Null here means there is nothing to log, and
  // the callers skip it.
  if (!supplied) return nullptr;
  return APMEvent::initWithOrigin(origin, false, supplied->name(), timestamp, 0,
                                  APMObjectMapFromParameters(supplied->parameters()));
}

// A database answer of false (or nothing) is a failure; the store always
// fills the error then.
bool cupFailed(bool ok) {
  return !ok;
}

void cupWriteEvents(const std::shared_ptr<APMEngineOperations>& engine, const APMEvents& events) {
  for (const auto& event : events) {
    if (event) engine->writeEventOnWorkerQueue(event);
  }
}

// Stores the record's value as an ordinary user attribute. If the attribute cannot be built, the
// answer is false with the error left unset, so a caller may log a failure that has no error.
bool cupStoreUserAttribute(APMDatabase& database, const APMConditionalUserProperty& property,
                           double setTime, os::ErrorPtr* error) {
  auto attribute = APMUserAttribute::initWithOrigin(property.origin(), property.name(),
                                                    property.value(), setTime);
  if (!attribute) return false;
  return database.updateUserAttribute(attribute.get(), error);
}

}  // namespace

// Checks origin, name, value and both durations, stopping at the first that fails. The durations
// are checked even when there is no value, so a removal requested through
// setConditionalUserProperty needs them in range too.
bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property) {
  if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(APMObject(property.origin()))) {
    return false;
  }
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(APMObject(property.name()))) {
    return false;
  }
  // A null value is accepted because setConditionalUserProperty takes it as a request to remove
  // the property.
  if (property.value() &&
      !APMDataTypeValidator::isValidConditionalUserPropertyValue(APMObject(property.value()))) {
    return false;
  }
  // Accepts 0.001 and 15552000 themselves but not 0, which is what a new record holds, so both
  // durations must be set explicitly. NaN fails too, since its comparisons are false.
  auto inRange = [](double seconds) {
    return seconds >= kCupMinimumSeconds && seconds <= kCupMaximumSeconds;
  };
  if (!inRange(property.triggerTimeout())) {
    cupLogLine(1, 11000, "Invalid conditional user property timeout. Trigger timeout",
               {property.triggerTimeout()});
    return false;
  }
  if (!inRange(property.timeToLive())) {
    cupLogLine(1, 11001, "Invalid conditional user property time to live. Time to live",
               {property.timeToLive()});
    return false;
  }
  return true;
}

std::shared_ptr<APMConditionalUserPropertyController>
APMConditionalUserPropertyController::sharedInstance() {
  struct Made : APMConditionalUserPropertyController {};
  // The pointer is allocated once and never deleted, so the controller is not destroyed at exit
  // while queued blocks may still refer to it. Initialization of a local static is thread-safe.
  // Shared ownership is also what shared_from_this needs.
  static auto* instance =
      new std::shared_ptr<APMConditionalUserPropertyController>(std::make_shared<Made>());
  return *instance;
}

// Handles one event against the stored records. The events of timed-out and expired records are
// written here, while the triggered ones are returned for the caller to deal with. An empty list
// means nothing was triggered; nullopt means the event was null, no database was available or the
// transaction failed.
std::optional<APMEvents> APMConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::shared_ptr<APMEvent>& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
  if (!event) {
    cupLogLine(1, 10000, "Unable to process event for conditional user property. Event is nil");
    return std::nullopt;
  }
  auto engine = APMEngineOperations::shared();
  auto database = engine ? engine->database() : nullptr;
  if (!database) return std::nullopt;
  // With no conditional user property stored, none can have timed out,
  // expired or been triggered: the answer is known without the transaction
  // (and its lock of the file). The steps' thread checks report as they
  // would have.
  if (database->hasNoConditionalUserPropertiesForSure()) {
    for (auto step : {kCupTimedOutStep, kCupExpiredStep, kCupTriggeredStep}) {
      APMScheduler::checkOnBackgroundThreadWithMethodName(step);
    }
    return APMEvents{};
  }
  APMEvents timedOut, expired;
  std::optional<APMEvents> triggered;
  // The three steps succeed or fail together: the block reports false at the first step that
  // fails, and nothing is then written or returned.
  bool committed = database->performTransaction([&] {
    // Learnt here, under the transaction's lock, for the events to come.
    database->learnConditionalUserPropertyCount();
    // Starting from empty lists keeps events from being collected twice should the block run
    // again.
    timedOut.clear();
    expired.clear();
    // The order matters. Records past their timeout are deleted before the trigger lookup, so the
    // current event cannot activate a property that came too late for it.
    if (!removeTimedOutCUPWithTimedOutEvents(timedOut)) return false;
    if (!removeExpiredCUPWithExpiredEvents(expired)) return false;
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    return triggered.has_value();
  });
  if (!committed || !triggered) return std::nullopt;
  // Written only after the commit, so no event reports a removal that did not take place.
  cupWriteEvents(engine, timedOut);
  cupWriteEvents(engine, expired);
  return triggered;
}

// Deletes each timed-out record and collects its timed-out event, if it has one. User attributes
// are left alone, unlike on expiry, because a property that timed out was not triggered and has
// set none. It is meant to run inside the transaction of processEventOnWorkerQueue.
bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(
    APMEvents& timedOutEvents) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(kCupTimedOutStep);
  auto engine = APMEngineOperations::shared();
  auto database = engine ? engine->database() : nullptr;
  if (!database) return false;
  os::ErrorPtr error;
  auto records = database->timedOutConditionalUserPropertiesWithError(&error);
  // No list and no error counts as nothing found, and the loop then runs over an empty list.
  if (!records && error) {
    cupLogLine(1, 10001, "Unable to fetch timed out conditional user properties. Error", {error});
    return false;
  }
  for (const auto& record : records.value_or(APMDatabase::ConditionalUserProperties{})) {
    cupLogLine(7, 10002, "Conditional user property has timed out. Name",
               {cupNameContext(record->name())});
    os::ErrorPtr deleteError;
    if (cupFailed(database->deleteConditionalUserPropertyWithName(record->name(), &deleteError))) {
      cupLogLine(7, 10003, "Unable to delete timed out condition user property. Name, error",
                 {cupNameContext(record->name()), deleteError});
      return false;
    }
    // The event carries the time of removal, not the moment at which the timeout passed.
    if (auto made =
            cupEventFromSupplied(record->timedOutEvent(), record->origin(), os::dispatch::now())) {
      timedOutEvents.push_back(std::move(made));
    }
  }
  return true;
}

// Works like the timeout step, but an expired property had taken effect, so the user attribute it
// set is deleted along with the record. Either deletion failing gives false, which fails the
// caller's whole transaction.
bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(
    APMEvents& expiredEvents) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(kCupExpiredStep);
  auto engine = APMEngineOperations::shared();
  auto database = engine ? engine->database() : nullptr;
  if (!database) return false;
  os::ErrorPtr error;
  auto records = database->expiredConditionalUserPropertiesWithError(&error);
  if (!records && error) {
    cupLogLine(1, 10004, "Unable to fetch expired conditional user properties. Error", {error});
    return false;
  }
  for (const auto& record : records.value_or(APMDatabase::ConditionalUserProperties{})) {
    cupLogLine(7, 10005, "Conditional user property has expired. Name, expired event",
               {cupNameContext(record->name()), cupEventContext(record->expiredEvent())});
    os::ErrorPtr deleteError;
    if (cupFailed(database->deleteUserAttributeWithName(record->name(), &deleteError))) {
      cupLogLine(1, 10006,
                 "Unable to remove conditional user property. Failed to delete the user property. "
                 "Name, origin, error",
                 {cupNameContext(record->name()), record->origin(), deleteError});
      return false;
    }
    if (cupFailed(database->deleteConditionalUserPropertyWithName(record->name(), &deleteError))) {
      cupLogLine(7, 10007, "Unable to delete expired condition user property. Name, error",
                 {cupNameContext(record->name()), deleteError});
      return false;
    }
    // Collected only after both deletions have succeeded for this record.
    if (auto made =
            cupEventFromSupplied(record->expiredEvent(), record->origin(), os::dispatch::now())) {
      expiredEvents.push_back(std::move(made));
    }
  }
  return true;
}

// Activates the records waiting for this event name: stores the value as a user attribute,
// collects the triggered event and saves the record as active. Returns nullopt when the lookup or
// the saving of a record fails, and an empty list when no record matched.
std::optional<APMEvents>
APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(kCupTriggeredStep);
  auto engine = APMEngineOperations::shared();
  auto database = engine ? engine->database() : nullptr;
  if (!database) return std::nullopt;
  os::ErrorPtr error;
  auto records = database->triggeredConditionalUserPropertiesWithEventName(eventName, &error);
  if (!records && error) {
    cupLogLine(1, 10008,
               "Unable to fetch triggering conditional user properties. Event name, error",
               {APMEventNameDescription(eventName), error});
    return std::nullopt;
  }
  APMEvents triggered;
  for (const auto& record : records.value_or(APMDatabase::ConditionalUserProperties{})) {
    // One reading of the clock per record, so that the attribute's set time, the event's timestamp
    // and the record's triggered timestamp agree.
    const double now = os::dispatch::now();
    os::ErrorPtr attributeError;
    if (cupStoreUserAttribute(*database, *record, now, &attributeError)) {
      cupLogLine(7, 10010, "User property updated. Name, origin, value",
                 {cupNameContext(record->name()), record->origin(),
                  record->value() ? APMMonitorContext(record->value()->description())
                                  : APMMonitorContext()});
    } else {
      // A failed attribute is logged and the record still goes on to be activated. Failing to save
      // the record, below, is what ends the step.
      cupLogLine(
          1, 10009,
          "Unable to update user property from conditional user property. Name, origin, error",
          {cupNameContext(record->name()), record->origin(), attributeError});
    }
    if (auto made = cupEventFromSupplied(record->triggeredEvent(), record->origin(), now)) {
      triggered.push_back(std::move(made));
    }
    // Must be set before the record is saved, as this is how later calls learn that the property
    // is in effect and since when.
    record->setActive(true);
    record->setTriggeredTimestamp(now);
    os::ErrorPtr storeError;
    if (cupFailed(database->updateConditionalUserProperty(record.get(), &storeError))) {
      cupLogLine(1, 10011, "Unable to update conditional user property. Name, origin, error",
                 {cupNameContext(record->name()), record->origin(), storeError});
      return std::nullopt;
    }
  }
  return triggered;
}

// Takes a request on the caller's thread and finishes it on the worker queue. A record with a
// value is stored; one without a value removes the property of that name. A record that fails
// validation is dropped and nothing is queued.
void APMConditionalUserPropertyController::setConditionalUserProperty(
    const std::shared_ptr<const APMConditionalUserProperty>& property, const std::string& name) {
  if (!property) {
    cupLogLine(1, 11002,
               "Unable to set conditional user property. Conditional user property is nil");
    return;
  }
  // A private copy is taken before anything is changed, so the caller may go on using its record
  // while the block waits. The name argument replaces the one in the record and is the one
  // validated.
  auto copy = property->copy();
  copy->setName(name);
  if (!APMIsValidConditionalUserProperty(*copy)) return;
  // Taken at the time of the call, so waiting in the queue does not shift the creation time.
  copy->setCreationTimestamp(os::dispatch::now());
  auto engine = APMEngineOperations::shared();
  auto scheduler = engine ? engine->scheduler() : nullptr;
  if (!scheduler) return;
  // Holding the controller weakly means a queued block does not keep it alive; the block does
  // nothing if the controller is gone.
  std::weak_ptr<APMConditionalUserPropertyController> weak = shared_from_this();
  scheduler->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:93", [weak, copy] {
    auto self = weak.lock();
    if (!self) return;
    if (copy->value()) {
      self->setConditionalUserPropertyOnWorkerQueue(copy);
    } else {
      self->removeConditionalUserPropertyOnWorkerQueue(copy);
    }
  });
}

// Queues the removal of a property by name. The removal method expects a record, so one is made
// with just the name and the clear event. It skips APMIsValidConditionalUserProperty, whose range
// checks its zero durations would fail.
void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::shared_ptr<APMEvent>& clearEvent, const APMObject& name) {
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(name)) return;
  auto record = std::make_shared<APMConditionalUserProperty>();
  // Relies on the validation above admitting only strings, as the pointer is dereferenced
  // unchecked.
  record->setName(*name.value.getString());
  // The clear event travels in the expired event's place, where
  // removeConditionalUserPropertyOnWorkerQueue looks for it. The setter copies it, so later
  // changes by the caller have no effect.
  record->setExpiredEvent(clearEvent);
  auto engine = APMEngineOperations::shared();
  auto scheduler = engine ? engine->scheduler() : nullptr;
  if (!scheduler) return;
  std::weak_ptr<APMConditionalUserPropertyController> weak = shared_from_this();
  scheduler->scheduleOnWorkerQueueBlockID(
      "APMConditionalUserPropertyController:118", [weak, record] {
        if (auto self = weak.lock()) {
          self->removeConditionalUserPropertyOnWorkerQueue(record);
        }
      });
}

// Queries the store synchronously, blocking the caller until the worker queue has answered or the
// wait runs out. An empty list means no match. Nullopt covers arguments of the wrong type,
// analytics disabled, no scheduler or database, a failed query and a timeout.
std::optional<APMDatabase::ConditionalUserProperties>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    const APMObject& namePrefix, const APMObject& origin) {
  if (!namePrefix.isNil() && !namePrefix.isString()) {
    cupLogLine(
        1, 11003,
        "Unable to query for conditional user properties. Name prefix is not a string. Class",
        {namePrefix.className()});
    return std::nullopt;
  }
  if (!origin.isNil() && !origin.isString()) {
    cupLogLine(1, 11004,
               "Unable to query for conditional user properties. Origin is not a string. Class",
               {origin.className()});
    return std::nullopt;
  }
  const std::string prefix = namePrefix.isString() ? *namePrefix.value.getString() : "";
  const std::string from = origin.isString() ? *origin.value.getString() : "";
  auto engine = APMEngineOperations::shared();
  auto scheduler = engine ? engine->scheduler() : nullptr;
  if (!scheduler) return std::nullopt;

  // The answer is shared with the worker block, so an answer that comes
  // after the wait gave up lands in a state nobody reads.
  struct Answer {
    std::mutex mu;
    std::condition_variable ready;
    bool done = false;
    std::optional<APMDatabase::ConditionalUserProperties> records;
  };
  auto answer = std::make_shared<Answer>();
  // Everything is captured by value, because after a timeout the block may run when this call has
  // already returned.
  auto query = [engine, answer, prefix, from] {
    // Stays empty on every failing path, yet the block still goes on to report that it is done, so
    // a failure does not leave the caller waiting out the full time.
    std::optional<APMDatabase::ConditionalUserProperties> records;
    if (!engine->isEnabled()) {
      cupLogLine(3, 11005,
                 "Unable to query for conditional user properties. Analytics is disabled");
    } else if (auto database = engine->database()) {
      os::ErrorPtr error;
      records = database->conditionalUserPropertiesWithPrefix(prefix, from, &error);
      if (!records && error) {
        cupLogLine(1, 11006,
                   "Unable to query for conditional user properties. Name prefix, origin, error",
                   {prefix, from, error});
      } else if (!records) {
        // No list and no error becomes an empty list, so the caller can tell no match from a
        // failure.
        records.emplace();
      }
    }
    {
      // The flag is set under the mutex so that the waiting thread cannot miss it between testing
      // it and going to sleep. The inner scope releases the lock before the notification.
      std::lock_guard<std::mutex> lock(answer->mu);
      answer->records = std::move(records);
      answer->done = true;
    }
    answer->ready.notify_all();
  };
  // On the worker queue itself the query has to run directly. A queued block could not start while
  // this call holds the queue, and the wait would end in a timeout.
  if (scheduler->workerQueue()->isCurrent()) {
    query();
  } else {
    scheduler->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:168", query);
  }
  std::unique_lock<std::mutex> lock(answer->mu);
  // The predicate guards against spurious wake-ups and returns at once if the answer is already
  // there, as it is after a direct run.
  if (!answer->ready.wait_for(lock, std::chrono::duration<double>(kCupQueryWaitSeconds),
                              [&] { return answer->done; })) {
    return std::nullopt;
  }
  return answer->records;
}

// Merges a new record with a stored one of the same name and saves the result. If the stored
// record is not active, or there is none, an empty trigger event name activates the new one at
// once; with a trigger name it is stored to wait for that event.
void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<APMConditionalUserProperty>& property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
  auto engine = APMEngineOperations::shared();
  if (!engine) return;
  if (!engine->isEnabled()) {
    cupLogLine(3, 11007, "Unable to set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    cupLogLine(1, 11008,
               "Unable to set conditional user property on worker queue. Conditional user property "
               "is nil");
    return;
  }
  auto database = engine->database();
  if (!database) return;
  std::shared_ptr<APMEvent> triggeredEvent;
  auto record = property->copy();
  bool committed = database->performTransaction([&] {
    // The event and the working copy are both reset here, so a repeated run of the block starts
    // from the property as given and not from a half-merged record.
    triggeredEvent.reset();
    record = property->copy();
    os::ErrorPtr error;
    auto stored = database->conditionalUserPropertyWithName(record->name(), &error);
    if (!stored && error) {
      cupLogLine(1, 11009, "Unable to query conditional user property. Name, origin, error",
                 {cupNameContext(record->name()), record->origin(), error});
      return false;
    }
    // A different origin is logged but does not stop the update.
    if (stored && stored->origin() != record->origin()) {
      cupLogLine(4, 11010,
                 "Updating a conditional user property with different origin. Name, origin, saved "
                 "origin",
                 {cupNameContext(record->name()), record->origin(), stored->origin()});
    }
    const bool storedActive = stored && stored->isActive();
    bool newlyActivated = false;
    if (storedActive) {
      // Once active, a property keeps its stored origin, creation time and trigger settings. The
      // value, the time to live and the timed-out and expired events come from the new record.
      record->setOrigin(stored->origin());
      record->setCreationTimestamp(stored->creationTimestamp());
      record->setTriggerEventName(stored->triggerEventName());
      record->setTriggeredEvent(stored->triggeredEvent());
      record->setTriggerTimeout(stored->triggerTimeout());
    } else if (record->triggerEventName().empty()) {
      // With no event to wait for, the property counts as triggered at its creation: one created
      // at time 500 gets 500 as its triggered timestamp.
      record->setActive(true);
      record->setTriggeredTimestamp(record->creationTimestamp());
      newlyActivated = true;
    }
    if (record->isActive()) {
      os::ErrorPtr attributeError;
      if (cupStoreUserAttribute(*database, *record, record->triggeredTimestamp(),
                                &attributeError)) {
        cupLogLine(7, 11012, "User property updated. Name, origin",
                   {cupNameContext(record->name()), record->origin()});
      } else {
        cupLogLine(1, 11011,
                   "Unable to update user property from conditional user property. Name, origin, "
                   "error",
                   {cupNameContext(record->name()), record->origin(), attributeError});
      }
      // The triggered event belongs to an activation made by this call, so setting a property
      // again that is already active does not log it again.
      if (newlyActivated) {
        triggeredEvent = cupEventFromSupplied(record->triggeredEvent(), record->origin(),
                                              record->triggeredTimestamp());
      }
    }
    if (storedActive) {
      record->setActive(true);
      record->setTriggeredTimestamp(stored->triggeredTimestamp());
    }
    os::ErrorPtr storeError;
    if (database->updateConditionalUserProperty(record.get(), &storeError)) {
      cupLogLine(7, 11013, "Conditional user property added. Name, origin",
                 {cupNameContext(record->name()), record->origin()});
    } else {
      cupLogLine(
          1, 11014,
          "Unable to insert user property from conditional user property. Name, origin, error",
          {cupNameContext(record->name()), record->origin(), storeError});
    }
    return true;
  });
  // Written outside the transaction and only after it committed. A failed lookup of the stored
  // record therefore logs no event.
  if (committed && triggeredEvent) engine->writeEventOnWorkerQueue(triggeredEvent);
}

// Deletes the record of the given name, and its user attribute if it had taken effect, then writes
// the clear event. Of the record passed in, only the name and the expired event affect the
// outcome; its origin is used for logging.
void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<APMConditionalUserProperty>& property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "removeConditionalUserPropertyOnWorkerQueue:");
  auto engine = APMEngineOperations::shared();
  if (!engine) return;
  if (!engine->isEnabled()) {
    cupLogLine(3, 11015, "Unable to remove conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    cupLogLine(1, 11016,
               "Unable to remove conditional user property on worker queue. Conditional user "
               "property is nil");
    return;
  }
  auto database = engine->database();
  if (!database) return;
  std::shared_ptr<APMEvent> clearEvent;
  bool committed = database->performTransaction([&] {
    clearEvent.reset();
    os::ErrorPtr error;
    auto stored = database->conditionalUserPropertyWithName(property->name(), &error);
    if (!stored && error) {
      cupLogLine(1, 11017,
                 "Unable to remove conditional user property. Cannot query conditional user "
                 "property. Name, origin, error",
                 {cupNameContext(property->name()), property->origin(), error});
      return false;
    }
    // Removing a property that does not exist is not a failure: the transaction ends normally, and
    // no clear event is made.
    if (!stored) {
      cupLogLine(4, 11018,
                 "Unable to remove conditional user property. Conditional user property doesn't "
                 "exist. Name, origin",
                 {cupNameContext(property->name()), property->origin()});
      return true;
    }
    if (cupFailed(database->deleteConditionalUserPropertyWithName(property->name(), &error))) {
      cupLogLine(1, 11019,
                 "Unable to remove conditional user property. Failed to execute the delete "
                 "operation. Name, origin, error",
                 {cupNameContext(property->name()), property->origin(), error});
      return false;
    }
    // An inactive property has not set its attribute, so an attribute stored under the same name
    // did not come from it and is kept.
    if (stored->isActive() &&
        cupFailed(database->deleteUserAttributeWithName(property->name(), &error))) {
      cupLogLine(1, 11020,
                 "Unable to remove conditional user property. Failed to delete the user property. "
                 "Name, origin, error",
                 {cupNameContext(property->name()), property->origin(), error});
      return false;
    }
    // Uses the stored origin, since a record made by clearConditionalUserPropertyWithClearEvent
    // has none set. The event is made last, once the deletions have succeeded.
    clearEvent =
        cupEventFromSupplied(property->expiredEvent(), stored->origin(), os::dispatch::now());
    return true;
  });
  if (committed && clearEvent) engine->writeEventOnWorkerQueue(clearEvent);
}
