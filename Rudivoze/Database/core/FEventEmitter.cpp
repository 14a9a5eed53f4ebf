/*
 * Keeps a list of listeners per event type and delivers values to them across two queues.
 * Registering and removing check the type on the calling thread, then change the lists in a worker
 * queue block; triggering reads the lists directly, so it must already run there. The listener
 * blocks themselves are posted to the emitter's own queue.
 */
#include "Rudivoze/Database/core/FEventEmitter.h"

#include <algorithm>

#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/sync/FEventRegistration.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Error.h"

FEventEmitter::FEventEmitter(std::vector<std::string> allowedEvents, os::dispatch::QueuePtr queue)
    : allowedEvents_(std::move(allowedEvents)), queue_(std::move(queue)) {
  if (allowedEvents_.empty())
    throw os::Exception("AllowedEventsValidation",
                        "FEventEmitters must be initialized with at least one valid event.");
}

os::Value FEventEmitter::getInitialEventForType(const std::string&) {
  throw os::Exception("NSInternalInconsistencyException",
                      "You must override getInitialEvent: when subclassing FEventEmitter");
}

void FEventEmitter::validateEventType(const std::string& type) const {
  if (std::find(allowedEvents_.begin(), allowedEvents_.end(), type) != allowedEvents_.end()) return;
  std::string list = "(";
  for (size_t i = 0; i < allowedEvents_.size(); ++i) list += (i ? ", " : "") + allowedEvents_[i];
  list += ")";
  throw os::Exception("InvalidEventType", type + " is not a valid event type. " + list +
                                              " is the list of valid events.");
}

uint64_t FEventEmitter::observeEventType(const std::string& type, Listener block) {
  validateEventType(type);
  const uint64_t handle = FUtilities::LUIDGenerator();
  // A weak reference lets a pending registration lapse if the emitter dies first. It requires the
  // emitter to be owned by a shared_ptr; otherwise lock() yields null and nothing is registered.
  std::weak_ptr<FEventEmitter> weak = weak_from_this();
  FRepoManager::workerQueue()->async([weak, type, handle, block = std::move(block)] {
    auto self = weak.lock();
    if (!self) return;
    Entry entry{block, handle};
    // Adding the entry and queueing its initial value happen in one worker queue block, so no
    // trigger on that queue can slip in between them.
    self->listeners_[type].push_back(entry);
    self->triggerListener(entry, self->getInitialEventForType(type));
  });
  // The handle is returned before the entry is necessarily in the list; a removal posted
  // afterwards goes through the same worker queue.
  return handle;
}

void FEventEmitter::removeObserverForEventType(const std::string& type, uint64_t handle) {
  validateEventType(type);
  std::weak_ptr<FEventEmitter> weak = weak_from_this();
  FRepoManager::workerQueue()->async([weak, type, handle] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->listeners_.find(type);
    if (it == self->listeners_.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [handle](const Entry& e) {
                                // kFAllObserversHandle matches every entry, but only in this
                                // type's list; other types keep their listeners.
                                return handle == kFAllObserversHandle || e.handle == handle;
                              }),
               list.end());
  });
}

void FEventEmitter::triggerEventType(const std::string& type, const os::Value& data) {
  validateEventType(type);
  auto it = listeners_.find(type);
  if (it == listeners_.end()) return;
  for (const Entry& entry : it->second) triggerListener(entry, data);
}

void FEventEmitter::triggerListener(const Entry& entry, const os::Value& data) const {
  if (!entry.block) return;
  // The block and data are copied into the queued call, so a delivery already posted still runs
  // after its listener is removed.
  Listener block = entry.block;
  queue_->async([block, data] { block(data); });
}
