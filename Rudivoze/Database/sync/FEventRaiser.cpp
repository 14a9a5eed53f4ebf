/*
 * Passes events and plain callbacks to a dispatch queue. An event queues its own work through
 * fireEventOnQueue, while callbacks are queued here one at a time in the order given.
 */
#include "Rudivoze/Database/sync/FEventRaiser.h"

#include "os/dispatch/Dispatch.h"

FEventRaiser::FEventRaiser(std::shared_ptr<os::dispatch::Queue> queue) : queue_(std::move(queue)) {
  // A missing queue is refused on construction, since the other members use it unchecked.
  if (!queue_) os::raise(os::kInternalInconsistencyException, "Can't use default constructor");
}

void FEventRaiser::raiseEvents(const std::vector<FEventPtr>& events) const {
  for (const FEventPtr& event : events) event->fireEventOnQueue(queue_);
}

void FEventRaiser::raiseCallback(std::function<void()> callback) const {
  queue_->async(std::move(callback));
}

void FEventRaiser::raiseCallbacks(const std::vector<std::function<void()>>& callbacks) const {
  raiseCallbacks(callbacks, queue_);
}

// The static form serves callers that have a queue but no raiser.
void FEventRaiser::raiseCallbacks(const std::vector<std::function<void()>>& callbacks,
                                  const std::shared_ptr<os::dispatch::Queue>& queue) {
  for (const auto& callback : callbacks) queue->async(callback);
}
