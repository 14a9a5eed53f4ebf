/*
 * Connects events with the registrations that receive them. A registration creates an event that
 * holds a shared pointer back to it; firing the event calls that registration's fireEvent, which
 * queues the fitting block. The queued work captures its own copies of the block and its data, so
 * it does not depend on the event or the registration still being there when it runs.
 */
#include "Rudivoze/Database/sync/FEventRegistration.h"

#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/dispatch/Dispatch.h"

void FDataEvent::fireEventOnQueue(const std::shared_ptr<os::dispatch::Queue>& queue) const {
  registration_->fireEvent(*this, queue);
}

FPathPtr FDataEvent::path() const {
  if (eventType_ == FIRDataEventTypeValue) return snapshot_.path;
  // A child event's snapshot points at the child, so the query's location is one level up: a child
  // at "a/b" reports "a", as a value event of the same query does.
  FPathPtr parent = snapshot_.path->parent();
  return parent ? parent : FPath::empty();
}

std::string FDataEvent::description() const {
  return "event " + std::to_string(eventType_) + ", data: " + snapshot_.node()->val().description();
}

void FCancelEvent::fireEventOnQueue(const std::shared_ptr<os::dispatch::Queue>& queue) const {
  registration_->fireEvent(*this, queue);
}

namespace {
// Returns null when there is no block to tell, so callers of createCancelEventFromError must
// expect null. shared_from_this needs the registration to be owned by a shared_ptr already.
FEventPtr cancelEventFor(FEventRegistration& registration, bool hasCancelBlock,
                         const os::ErrorPtr& error, const FPathPtr& path) {
  if (!hasCancelBlock) return nullptr;
  return std::make_shared<const FCancelEvent>(registration.shared_from_this(), error, path);
}

// The wildcard counts on either side: 5 matches kFAllObserversHandle and the reverse, while 5 and
// 6 do not match.
bool matchesHandle(uint64_t a, uint64_t b) {
  return a == kFAllObserversHandle || b == kFAllObserversHandle || a == b;
}
}  // namespace

FEventPtr FChildEventRegistration::createEventFrom(const FChange& change, const FQuerySpec& query) {
  // A value change (a child registration may ask for the value type) names no
  // child: its snapshot is the query's own location.
  const auto& childKey = change.childKey();
  // For a query at "rooms" and the child key "r1", the snapshot points at "rooms/r1".
  FEventSnapshot snapshot{childKey ? query.path()->childFromString(*childKey) : query.path(),
                          change.indexedNode()};
  return std::make_shared<const FDataEvent>(change.type(), shared_from_this(), std::move(snapshot),
                                            change.prevKey());
}

void FChildEventRegistration::fireEvent(const FEvent& event,
                                        const std::shared_ptr<os::dispatch::Queue>& queue) const {
  if (event.isCancelEvent()) {
    // The cast relies on isCancelEvent() returning true for FCancelEvent and false for FDataEvent;
    // a new event class must keep to that split.
    const auto& cancel = static_cast<const FCancelEvent&>(event);
    FFDebug("I-RDB061001", "Raising cancel value event on %s", cancel.path()->toString().c_str());
    if (cancelCallback_) {
      queue->async([block = cancelCallback_, error = cancel.error()] { block(error); });
    }
    return;
  }
  const auto& data = static_cast<const FDataEvent&>(event);
  FFDebug("I-RDB061002", "Raising event callback (%ld) on %s", static_cast<long>(data.eventType()),
          data.path()->toString().c_str());
  auto it = callbacks_.find(data.eventType());
  // responseTo() looks only for the key in the map, so an entry with an empty block can get this
  // far. Calling an empty std::function would throw on the queue.
  if (it == callbacks_.end() || !it->second) return;
  queue->async([block = it->second, snapshot = data.snapshot(), prev = data.prevName()] {
    block(snapshot, prev);
  });
}

FEventPtr FChildEventRegistration::createCancelEventFromError(const os::ErrorPtr& error,
                                                              const FPathPtr& path) {
  return cancelEventFor(*this, static_cast<bool>(cancelCallback_), error, path);
}

bool FChildEventRegistration::matches(const FEventRegistration& other) const {
  return matchesHandle(handle_, other.handle());
}

FEventPtr FValueEventRegistration::createEventFrom(const FChange& change, const FQuerySpec& query) {
  // The type is fixed to value whatever the change says, and no previous name is given, since the
  // snapshot is the query's whole location.
  return std::make_shared<const FDataEvent>(FIRDataEventTypeValue, shared_from_this(),
                                            FEventSnapshot{query.path(), change.indexedNode()});
}

void FValueEventRegistration::fireEvent(const FEvent& event,
                                        const std::shared_ptr<os::dispatch::Queue>& queue) const {
  if (event.isCancelEvent()) {
    const auto& cancel = static_cast<const FCancelEvent&>(event);
    FFDebug("I-RDB065001", "Raising cancel value event on %s", cancel.path()->toString().c_str());
    if (cancelCallback_) {
      queue->async([block = cancelCallback_, error = cancel.error()] { block(error); });
    }
    return;
  }
  // This check comes after the cancel branch, so a registration without a value block can still be
  // told of a cancel.
  if (!callback_) return;
  const auto& data = static_cast<const FDataEvent&>(event);
  FFDebug("I-RDB065002", "Raising value event on %s",
          data.snapshot().key().value_or("(null)").c_str());
  queue->async([block = callback_, snapshot = data.snapshot()] { block(snapshot); });
}

FEventPtr FValueEventRegistration::createCancelEventFromError(const os::ErrorPtr& error,
                                                              const FPathPtr& path) {
  return cancelEventFor(*this, static_cast<bool>(cancelCallback_), error, path);
}

bool FValueEventRegistration::matches(const FEventRegistration& other) const {
  return matchesHandle(handle_, other.handle());
}

// matches() compares addresses for this class, so adding and removing must both use this one
// shared object.
const std::shared_ptr<FKeepSyncedEventRegistration>& FKeepSyncedEventRegistration::instance() {
  // Never destroyed: work still running at exit may use it.
  static const auto* registration = new std::shared_ptr<FKeepSyncedEventRegistration>(
      std::make_shared<FKeepSyncedEventRegistration>());
  return *registration;
}

// responseTo() returns false for every type, and FEventGenerator skips such registrations before
// it asks for an event.
FEventPtr FKeepSyncedEventRegistration::createEventFrom(const FChange&, const FQuerySpec&) {
  os::raise(os::kInternalInconsistencyException,
            "Should never create event for FKeepSyncedEventRegistration");
}

// Its createCancelEventFromError returns null and createEventFrom raises, so this registration
// makes no event that could be fired.
void FKeepSyncedEventRegistration::fireEvent(const FEvent&,
                                             const std::shared_ptr<os::dispatch::Queue>&) const {
  os::raise(os::kInternalInconsistencyException,
            "Should never raise event for FKeepSyncedEventRegistration");
}
