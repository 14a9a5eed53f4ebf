// APMEngineOperations: what the store's event-side code (error events,
// conditional user properties) asks of the running measurement engine and its
// facade. The engine, which sits above the store, implements it and installs
// its one instance with setShared() once its creation has completed; tests
// install a fake.
//
// What a caller may rely on:
//  - shared() answers the installed instance, or null while none is (then
//    the store's callers do nothing). Any thread.
//  - database(), scheduler(): the engine's own, null until it has made them.
//  - writeEventOnWorkerQueue(): stores an accepted event as the engine does
//    every event (lifetime value, daily limits, aggregates, raw row); call it
//    on the worker queue only.
//  - logInternalEventWithOrigin(): the facade's entry for internal events
//    (not public): the event is normalised and stored later on the worker
//    queue; returns at once, from any thread.
//  - isAppActive(): the screen reporter's answer (false while there is none).
#pragma once

#include <memory>
#include <string>

#include "measurement/store/APMEvent.h"

class APMDatabase;
class APMScheduler;

class APMEngineOperations {
 public:
  virtual ~APMEngineOperations() = default;

  virtual bool isEnabled() const = 0;
  virtual std::shared_ptr<APMDatabase> database() const = 0;
  virtual std::shared_ptr<APMScheduler> scheduler() const = 0;
  virtual void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) = 0;
  virtual void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                          const APMObjectMap& parameters) = 0;
  virtual bool isAppActive() const = 0;

  static std::shared_ptr<APMEngineOperations> shared();
  // Null removes the installed instance.
  static void setShared(std::shared_ptr<APMEngineOperations> operations);
};
