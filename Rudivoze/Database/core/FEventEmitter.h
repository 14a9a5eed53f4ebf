// FEventEmitter: base of objects that publish a fixed set of named event
// types. A listener registered for a type gets the emitter's current data for
// it at once, then every later trigger, until it is removed by its handle.
// Listener bookkeeping runs on the worker queue; listener blocks run on the
// emitter's queue, in trigger order. A subclass supplies the initial data.
//
// Misuse raises on the caller's thread: "AllowedEventsValidation" (no event
// types), "InvalidEventType" (a type outside the list).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

class FEventEmitter : public std::enable_shared_from_this<FEventEmitter> {
 public:
  using Listener = std::function<void(const os::Value& data)>;

  FEventEmitter(std::vector<std::string> allowedEvents, os::dispatch::QueuePtr queue);
  virtual ~FEventEmitter() = default;

  uint64_t observeEventType(const std::string& type, Listener block);
  void removeObserverForEventType(const std::string& type, uint64_t handle);
  // Worker queue only.
  void triggerEventType(const std::string& type, const os::Value& data);

 protected:
  // The data a new listener of `type` receives; subclasses override.
  virtual os::Value getInitialEventForType(const std::string& type);
  void validateEventType(const std::string& type) const;

 private:
  struct Entry {
    Listener block;
    uint64_t handle;
  };
  void triggerListener(const Entry& entry, const os::Value& data) const;

  std::vector<std::string> allowedEvents_;
  std::map<std::string, std::vector<Entry>> listeners_;
  os::dispatch::QueuePtr queue_;
};
