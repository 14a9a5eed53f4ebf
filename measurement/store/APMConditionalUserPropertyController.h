// APMConditionalUserPropertyController: runs the conditional user properties
// (see APMConditionalUserProperty): set, clear and query from any thread, and
// for every event the engine handles, on the worker queue, the removal of
// timed-out and expired properties and the activation of those the event
// triggers.
//
// What a caller may rely on:
//  - All reads and writes of the "conditional_properties" table and of the
//    user attributes happen on the engine's worker queue, each step in one
//    database transaction: a step that fails leaves both as they were and
//    writes none of its events.
//  - processEventOnWorkerQueue() writes the timed-out and then the expired
//    events at once (through the engine, before the handled event) and
//    answers the triggered events, which the engine writes after it; nothing
//    on failure (the engine then goes on with its event).
//  - While an active property lives its value is also a user attribute of
//    the same name; setting an active property again keeps its first
//    activation time, creation time, trigger fields and stored origin.
//  - Time-outs and expiries are noticed only when an event is handled; no
//    timer runs for them. Times come from the dispatch clock.
//  - The engine is reached through APMEngineOperations::shared(); while none
//    is installed, the entries do nothing and the query answers nothing.
//  - The query waits for the worker queue at most 30 seconds (real time); an
//    answer that comes later is dropped. Called from the worker queue itself
//    it runs in place.
// The controller keeps no state of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/store/APMConditionalUserProperty.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMErrorEvents.h"

// Origin, name and value as the validator accepts them, and both times
// within [0.001 s, 180 days] (11000 for the timeout, 11001 for the time to
// live), checked in that order.
bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property);

class APMConditionalUserPropertyController
    : public std::enable_shared_from_this<APMConditionalUserPropertyController> {
 public:
  static std::shared_ptr<APMConditionalUserPropertyController> sharedInstance();
  virtual ~APMConditionalUserPropertyController() = default;

  // Worker queue.
  std::optional<APMEvents> processEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  bool removeTimedOutCUPWithTimedOutEvents(APMEvents& timedOutEvents);
  bool removeExpiredCUPWithExpiredEvents(APMEvents& expiredEvents);
  std::optional<APMEvents> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
      const std::string& eventName);

  // Any thread.
  void setConditionalUserProperty(const std::shared_ptr<const APMConditionalUserProperty>& property,
                                  const std::string& name);
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<APMEvent>& clearEvent,
                                                  const APMObject& name);
  // Any thread but the worker queue's own blocks (there it runs in place).
  std::optional<APMDatabase::ConditionalUserProperties> conditionalUserPropertiesWithNamePrefix(
      const APMObject& namePrefix, const APMObject& origin);

  // Worker queue.
  void setConditionalUserPropertyOnWorkerQueue(
      const std::shared_ptr<APMConditionalUserProperty>& property);
  void removeConditionalUserPropertyOnWorkerQueue(
      const std::shared_ptr<APMConditionalUserProperty>& property);

 protected:
  APMConditionalUserPropertyController() = default;
};

// The names the controller and its record are also known by.
class DIDUConditionalUserPropertyController : public APMConditionalUserPropertyController {};
class DIDUConditionalUserProperty : public APMConditionalUserProperty {};
