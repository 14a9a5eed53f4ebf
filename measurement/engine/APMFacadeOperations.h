// APMFacadeOperations: what the measurement engine asks of the facade in
// front of it (APMAnalytics). The facade implements it and hands its one
// instance to the engine when it creates the engine; the engine reaches the
// facade through nothing else.
//
// What a caller may rely on:
//  - logInternalEvent(): the facade's entry for internal (not public)
//    events: the event gets the current screen's parameters when it has
//    none, is checked and stored later on the worker queue; returns at once.
//  - notifyEventListeners(): hands an event to the app's log-event
//    listeners through the facade's queues, in call order; returns at once.
//  - dispatchAsyncOnSerialQueue(): runs a block on the facade's serial
//    queue; returns at once.
//  - loadTimestamp(): seconds since 1970 when the facade was first used, or
//    when its data was last reset.
//  - Every operation may be called from any thread; none waits for the
//    engine's worker queue.
#pragma once

#include <memory>
#include <string>

#include "measurement/store/APMEvent.h"
#include "os/dispatch/Dispatch.h"

class APMFacadeOperations {
 public:
  virtual ~APMFacadeOperations() = default;

  virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                const APMObjectMap& parameters) = 0;
  virtual void notifyEventListeners(std::shared_ptr<APMEvent> event) = 0;
  virtual void dispatchAsyncOnSerialQueue(os::dispatch::Block block) = 0;
  virtual double loadTimestamp() const = 0;
};
