// FIRAuthDispatcher: runs a task on a queue after a delay, through the
// dispatch clock (so virtual time governs it in tests). The whole delay
// mechanism can be replaced: with a dispatchAfterImplementation set, every
// delayed task goes to it instead, and nothing else is scheduled.
#pragma once

#include <functional>
#include <mutex>

#include "os/dispatch/Dispatch.h"

using FIRAuthDispatchAfterImplementation =
    std::function<void(double delay, os::dispatch::QueuePtr queue, os::dispatch::Block task)>;

class FIRAuthDispatcher {
 public:
  static FIRAuthDispatcher& sharedInstance();

  void setDispatchAfterImplementation(FIRAuthDispatchAfterImplementation implementation);
  FIRAuthDispatchAfterImplementation dispatchAfterImplementation() const;
  // Delay in seconds; it is truncated to whole nanoseconds.
  void dispatchAfterDelay(double delay, const os::dispatch::QueuePtr& queue,
                          os::dispatch::Block task);

 private:
  mutable std::mutex mu_;
  FIRAuthDispatchAfterImplementation implementation_;
};
